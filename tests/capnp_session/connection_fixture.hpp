#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capnp/sink.hpp"
#include "capnp_session/capn_proto_connection.hpp"
#include "connection/blocking_connection_adapter.hpp"
#include "foundation/kj_asio/any_executor.hpp"
#include "foundation/kj_asio/executors.hpp"
#include "foundation/kj_asio/kj_io_context_thread.hpp"
#include "foundation/kj_asio/kj_terminating_exception_handler.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::capnp_session::test {

// Keeps the path of every value it receives; any thread.
class PathSink final : public Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  void put(const qvn_capnp::AnnotatedValue::Reader& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.emplace_back(value.getMetadata().getPath().cStr());
  }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// A CapnProtoConnection on a loop thread of its own behind a blocking
// adapter with a short time limit, and the simulated server whose kernels
// it reaches.
class ConnectionTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kTimeout{2000};

  static simserver::SimServerOptions options(const std::string& schema = "1.4.0",
                                             bool oneKernel = false) {
    simserver::SimServerOptions options;
    options.capnp = true;
    options.devices = {"dev2345", "dev77"};
    options.capnpOptions.schema = schema;
    options.capnpOptions.oneKernel = oneKernel;
    return options;
  }

  std::uint16_t kernelPort(const std::string& level = "dev2345") {
    return server->capnp().kernelFor(level).port;
  }

  // A new, unconnected connection behind the adapter; the old one goes.
  void open(std::chrono::milliseconds handshakeLimit = kDefaultHandshakeLimit) {
    adapter = nullptr;
    auto& io = executor.getIoProvider();
    auto made =
        std::make_unique<CapnProtoConnection>(io.getNetwork(), io.getTimer(), sink, handshakeLimit);
    connection = made.get();
    adapter = std::make_unique<BlockingConnectionAdapter>(kj_asio::makeExecutor(thread),
                                                          std::move(made), kTimeout);
    link = server->capnp().connectionCount();
  }
  // Opens and connects to the kernel of the level; link is the server's
  // number of the connection.
  void connectTo(const std::string& level = "dev2345") {
    open();
    adapter->connect("127.0.0.1", kernelPort(level), QV_API_LEVEL_6);
  }

  std::vector<simserver::SessionRequest> requests() {
    return server->capnp().sessionRequests(link);
  }
  void setFaults(const simserver::CapnpFaults& faults) { server->capnp().setFaults(link, faults); }
  void refuse(std::vector<std::string> paths) {
    simserver::CapnpFaults faults;
    faults.refusedPaths = std::move(paths);
    faults.errorCode = 0x8014;
    faults.errorText = "Refused by the kernel.";
    setFaults(faults);
  }
  simserver::Reading read(const std::string& path) {
    auto& model = server->model();
    return model.read(model.find(path).at(0));
  }

  // Runs the asynchronous operation on the connection's loop and returns its
  // value or throws its failure.
  template <class F>
  auto onLoop(F&& operation) {
    return executor.execute(std::forward<F>(operation));
  }

  std::shared_ptr<threading::RunnableOwner<kj_asio::KjIoContextThread>> thread =
      kj_asio::KjIoContextThread::create("capnp_conn",
                                         kj_asio::KjTerminatingExceptionHandler::instance());
  kj_asio::AnyExecutor executor = kj_asio::makeExecutor(thread);
  std::unique_ptr<simserver::SimServer> server =
      std::make_unique<simserver::SimServer>(options());
  PathSink sink;
  CapnProtoConnection* connection = nullptr;
  std::unique_ptr<BlockingConnectionAdapter> adapter;
  std::size_t link = 0;
};

}  // namespace qvn::capnp_session::test
