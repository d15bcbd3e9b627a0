#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection/async_client_connection.hpp"
#include "qvn/orchestrator/orchestrator.capnp.h"

namespace qvn {

// Makes the connected asynchronous connections of a broker to its kernels, on
// the event loop of the calling thread. A failed connect is the exception
// state of the result; the call itself does not throw for it.
class AsyncClientConnectionFactory {
 public:
  virtual ~AsyncClientConnectionFactory() = default;
  // Without a wire protocol, a broker connection.
  virtual kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> makeAsyncClientConnection(
      const std::string& host, std::uint16_t port, QVAPIVersion_enum level,
      std::optional<qvn_capnp::ClientWireProtocol> protocol) = 0;
};

}  // namespace qvn
