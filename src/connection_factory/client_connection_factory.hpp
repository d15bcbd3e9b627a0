#pragma once

#include <memory>

#include "connection/client_connection.hpp"
#include "foundation/utils/clonable.hpp"
#include "qvn/orchestrator/orchestrator.capnp.h"

namespace qvn {

// The kind of server a caller expects.
enum class ServerKind : int {
  // Try the binary message protocol, fall back to the broker.
  automatic = 0,
  binmsg = 1,
  // An orchestrator fronting data-server kernels.
  broker = 2,
};

// Makes the unconnected blocking connections of sessions. Copies made by
// clone make connections of the same configuration.
class ClientConnectionFactory : public utils::Clonable<ClientConnectionFactory> {
 public:
  virtual std::unique_ptr<ClientConnection> makeClientConnection(
      qvn_capnp::ClientWireProtocol protocol) = 0;
  virtual std::unique_ptr<ClientConnection> makeClientConnection(ServerKind kind) = 0;
};

}  // namespace qvn
