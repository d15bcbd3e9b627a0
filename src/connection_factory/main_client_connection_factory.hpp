#pragma once

#include <chrono>
#include <memory>

#include "connection/blocking_connection_adapter.hpp"
#include "connection_factory/client_connection_factory.hpp"
#include "connection_factory/connection_makers.hpp"
#include "foundation/kj_asio/kj_io_context_thread.hpp"
#include "foundation/threading/runnable_owner.hpp"

namespace qvn {

// Makes the connections of sessions: automatic ones, plain binary-message
// ones, and broker ones that live on the "capnp_conn" event-loop thread
// behind a blocking adapter with the adapter time-out. The thread starts with
// the first automatic or broker connection and is shared by the factory, its
// clones made after that, and everything made on it; it stops when the last
// of them lets it go. Used by one thread at a time.
class MainClientConnectionFactory final : public ClientConnectionFactory {
 public:
  explicit MainClientConnectionFactory(
      ConnectionMakers makers,
      std::chrono::milliseconds adapterTimeout = BlockingConnectionAdapter::kDefaultTimeout);

  std::unique_ptr<ClientConnectionFactory> clone() const override;
  // Cap'n Proto connections are broker connections.
  std::unique_ptr<ClientConnection> makeClientConnection(
      qvn_capnp::ClientWireProtocol protocol) override;
  // An automatic connection owns a clone of this factory.
  std::unique_ptr<ClientConnection> makeClientConnection(ServerKind kind) override;

 private:
  using LoopThread = std::shared_ptr<threading::RunnableOwner<kj_asio::KjIoContextThread>>;

  std::unique_ptr<ClientConnection> makeBinmsgConnection();
  std::unique_ptr<ClientConnection> makeBrokerConnection();
  const LoopThread& loopThread();

  LoopThread thread_;
  std::shared_ptr<const ConnectionMakers> makers_;
  std::chrono::milliseconds adapterTimeout_;
};

}  // namespace qvn
