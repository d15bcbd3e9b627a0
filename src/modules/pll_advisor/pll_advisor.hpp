#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "control/pll_loop.hpp"
#include "foundation/shared_maker.hpp"
#include "modules/framework/basic_core_module.hpp"

namespace qvn {

// The "pllAdvisor" module. Given a target bandwidth and a demodulator order it designs
// the PI gains, the demodulator bandwidth and the loop rate ("calculate" 1); given gains
// (p, i, d, rate) it computes the closed-loop response, bandwidth, phase margin and
// stability, and publishes them ("bode", "pllbw", "pm", "pmfreq", "stable"). It reads and
// writes no device node. Everything but queueing sets and commands runs on the module
// thread; a get never sees half of a publication.
class PllAdvisor : public BasicCoreModule, public SharedMaker<PllAdvisor> {
 public:
  PllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
             const std::string& baseDirectory, const std::string& saveText);
  ~PllAdvisor() override;

 protected:
  void onStart() override;
  void run() override;

 private:
  enum class Calculation : std::int64_t { idle = 0, designPending = 1, responsePending = 2, ready = 3 };

  double doProgress() override { return 0.0; }
  void onCalculate();
  void designLoop();
  void calculateResponse();
  // Takes the request or the changed coefficients into the working members.
  void takeRequest();
  bool coefficientsChanged() const;
  void takeCoefficients();
  void publish();
  // The gains and rate as the calculation took them; a newer value set meanwhile is kept.
  void rememberTaken();
  static void publishUnlessSetMeanwhile(ModuleParamDouble& param, double taken, double value);

  control::PllLoopState loop_;
  std::int64_t mode_ = 0;
  double q_ = 1000.0;
  double center_ = 10000000.0;
  Calculation calculation_ = Calculation::idle;
  // The calculation under way answers a design request.
  bool designTaken_ = false;
  struct Taken {
    double p, i, d, rate;
  } taken_{};

  std::shared_ptr<ModuleParamDouble> p_;
  std::shared_ptr<ModuleParamDouble> i_;
  std::shared_ptr<ModuleParamDouble> d_;
  std::shared_ptr<ModuleParamDouble> targetBw_;
  std::shared_ptr<ModuleParamDouble> demodBw_;
  std::shared_ptr<ModuleParamInt> order_;
  std::shared_ptr<ModuleParamDouble> rate_;
  std::shared_ptr<ModuleParamDouble> pllBw_;
  std::shared_ptr<ModuleParamDouble> pm_;
  std::shared_ptr<ModuleParamDouble> pmFreq_;
  std::shared_ptr<ModuleParamInt> calculate_;
  std::shared_ptr<ModuleParamInt> targetFail_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bode_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamDouble> qParam_;
  std::shared_ptr<ModuleParamInt> stable_;
};

}  // namespace qvn
