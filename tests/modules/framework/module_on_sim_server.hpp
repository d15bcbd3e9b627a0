#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "support/test_folder.hpp"

namespace qvn::test {

// A module over its own session to a simulated server, made by `make`
// (carrier, session, save folder); stopped and joined at the end.
template <class Module>
struct ModuleOnSimServer {
  template <class Make>
  ModuleOnSimServer(const simserver::SimServerOptions& options, Make&& make)
      : server(options),
        session("127.0.0.1", server.port(), makeBinmsgWithHelloLimit(std::chrono::seconds(10)),
                6),
        module((session.connect(), make(carrier, session, folder.path().string()))) {}
  ~ModuleOnSimServer() {
    module->requestStop();
    module->join();
  }

  simserver::SimServer server;
  TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  std::shared_ptr<Module> module;
};

}  // namespace qvn::test
