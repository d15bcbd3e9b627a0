// Every module type of the Python factories built as a probe module: a few
// parameters of each kind, a read-only count of the probes alive in the
// process (to see modules end), a parameter that fails the next work step,
// and a fixed progress.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/front_end_kind.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/framework/basic_core_module.hpp"

namespace qvn::probes {
namespace {

std::atomic<std::int64_t> liveProbes{0};

class ProbeModule : public BasicCoreModule {
 public:
  ProbeModule(const std::string& name, threading::ExceptionCarrier& carrier, ClientSession& session)
      : BasicCoreModule(name, carrier, session, "/tmp/qvn-probe-module", "") {
    ++liveProbes;
    ModuleParamFactory factory = paramFactory();
    factory.makeVoidIntParam("count", {0, 1000}, 0);
    factory.makeVoidDoubleParam("rate", {0, 1e9}, 1.5);
    factory.makeVoidStringParam("label", "probe");
    factory.makeVectorParam<double>("vector", {1.0, 2.0},
                                    std::make_unique<ModuleValueRefVoid<std::vector<double>>>());
    instances_ = factory.makeVoidIntParam("instances", {0, std::numeric_limits<std::int64_t>::max()},
                                          0, {}, Normal | ReadOnly);
    factory.makeVoidIntParam("fail", {0, 1}, 0, [this] { failNext_ = true; });
  }
  ~ProbeModule() override { --liveProbes; }

 protected:
  void run() override {
    if (failNext_.exchange(false)) {
      BOOST_THROW_EXCEPTION(ApiTimeoutException());
    }
    processCommands();
    instances_->set(liveProbes.load(), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double doProgress() override { return 0.25; }

 private:
  std::shared_ptr<ModuleParamInt> instances_;
  std::atomic<bool> failNext_{false};
};

[[maybe_unused]] const bool registered = [] {
  for (const ModuleType code : {0, 1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13}) {
    replaceModuleMakerForTests(code, [code](threading::ExceptionCarrier& carrier, ClientSession& session,
                                            const std::string&, const std::string&) {
      return std::make_shared<ProbeModule>(moduleTypeName(code, kPythonFrontEnd), carrier, session);
    });
  }
  return true;
}();

}  // namespace
}  // namespace qvn::probes
