#pragma once

#include <chrono>
#include <memory>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/factory/module_factory.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "support/test_folder.hpp"

namespace qvn::test {

// A recorder over its own session to a simulated server (by default with
// dev2345), made by the factory as callers make it.
struct RecorderOnSimServer {
  explicit RecorderOnSimServer(double bufferSize = 0.0, int flags = 1,
                               const simserver::SimServerOptions& options = {})
      : server(options),
        session("127.0.0.1", server.port(), makeBinmsgWithHelloLimit(std::chrono::seconds(10)),
                6),
        module((session.connect(), createRecorderModule(carrier, session, bufferSize, flags,
                                                        folder.path().string(), ""))) {}
  ~RecorderOnSimServer() {
    module->requestStop();
    module->join();
  }

  simserver::SimServer server;
  TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  std::shared_ptr<CoreModule> module;
};

}  // namespace qvn::test
