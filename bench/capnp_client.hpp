#pragma once

// The simulated server with its Cap'n Proto kernels, one per program, and a
// Cap'n Proto session connection to one kernel behind its blocking adapter,
// on its own event-loop thread, dropping every subscribed value.

#include <cstdint>
#include <memory>

#include "capnp_session/capn_proto_connection.hpp"
#include "connection/blocking_connection_adapter.hpp"
#include "foundation/kj_asio/executors.hpp"
#include "foundation/kj_asio/kj_io_context_thread.hpp"
#include "foundation/kj_asio/kj_terminating_exception_handler.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::bench {

inline simserver::SimServer& capnpSimServer() {
  static simserver::SimServer instance([] {
    simserver::SimServerOptions options;
    options.capnp = true;
    return options;
  }());
  return instance;
}

class NoSink final : public Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  void put(const qvn_capnp::AnnotatedValue::Reader&) override {}
};

struct CapnpKernelClient {
  explicit CapnpKernelClient(std::uint16_t kernelPort) {
    adapter->connect("127.0.0.1", kernelPort, QV_API_LEVEL_6);
  }

  std::shared_ptr<threading::RunnableOwner<kj_asio::KjIoContextThread>> thread =
      kj_asio::KjIoContextThread::create("capnp_conn",
                                         kj_asio::KjTerminatingExceptionHandler::instance());
  NoSink sink;
  std::unique_ptr<BlockingConnectionAdapter> adapter = [this] {
    auto executor = kj_asio::makeExecutor(thread);
    auto& io = executor.getIoProvider();
    auto connection =
        std::make_unique<capnp_session::CapnProtoConnection>(io.getNetwork(), io.getTimer(), sink);
    return std::make_unique<BlockingConnectionAdapter>(std::move(executor), std::move(connection),
                                                       BlockingConnectionAdapter::kDefaultTimeout);
  }();
};

}  // namespace qvn::bench
