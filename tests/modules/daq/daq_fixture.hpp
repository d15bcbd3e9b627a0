#pragma once

#include <memory>
#include <string>

#include "modules/daq/data_acquisition_module.hpp"
#include "modules/framework/module_on_sim_server.hpp"
#include "modules/framework/test_module.hpp"

namespace qvn::test {

// A running data acquisition module over its own session to a simulated
// server with a device of the PLX (dev2345), WMB (dev12000) and DZN
// (dev22000) families.
struct DaqOnSimServer : ModuleOnSimServer<DataAcquisitionModule> {
  static simserver::SimServerOptions serverOptions() {
    simserver::SimServerOptions options;
    options.devices = {"dev2345", "dev12000", "dev22000"};
    return options;
  }

  explicit DaqOnSimServer(const simserver::SimServerOptions& options = serverOptions())
      : ModuleOnSimServer(options, [](threading::ExceptionCarrier& carrier, ClientSession& session,
                                      const std::string& folder) {
          return std::make_shared<DataAcquisitionModule>(carrier, session, folder, "");
        }) {
    module->start();
  }
};

}  // namespace qvn::test
