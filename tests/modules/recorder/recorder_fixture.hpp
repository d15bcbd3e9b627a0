#pragma once

#include <string>

#include "modules/factory/module_factory.hpp"
#include "modules/framework/module_on_sim_server.hpp"

namespace qvn::test {

// A recorder over its own session to a simulated server (by default with
// dev2345), made by the factory as callers make it.
struct RecorderOnSimServer : ModuleOnSimServer<CoreModule> {
  explicit RecorderOnSimServer(double bufferSize = 0.0, int flags = 1,
                               const simserver::SimServerOptions& options = {})
      : ModuleOnSimServer(options, [&](threading::ExceptionCarrier& carrier,
                                       ClientSession& session, const std::string& folder) {
          return createRecorderModule(carrier, session, bufferSize, flags, folder, "");
        }) {}
};

}  // namespace qvn::test
