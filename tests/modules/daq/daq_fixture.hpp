#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/daq/data_acquisition_module.hpp"
#include "modules/framework/test_module.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "support/test_folder.hpp"

namespace qvn::test {

// A running data acquisition module over its own session to a simulated
// server with a device of the PLX (dev2345), WMB (dev12000) and DZN
// (dev22000) families.
struct DaqOnSimServer {
  static simserver::SimServerOptions serverOptions() {
    simserver::SimServerOptions options;
    options.devices = {"dev2345", "dev12000", "dev22000"};
    return options;
  }

  explicit DaqOnSimServer(const simserver::SimServerOptions& options = serverOptions())
      : server(options),
        session("127.0.0.1", server.port(), makeBinmsgWithHelloLimit(std::chrono::seconds(10)),
                6),
        module((session.connect(), std::make_shared<DataAcquisitionModule>(
                                       carrier, session, folder.path().string(), ""))) {
    module->start();
  }
  ~DaqOnSimServer() {
    module->requestStop();
    module->join();
  }

  simserver::SimServer server;
  TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  std::shared_ptr<DataAcquisitionModule> module;
};

}  // namespace qvn::test
