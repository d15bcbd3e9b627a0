#pragma once

#include <mutex>

#include "modules/impedance/impedance_module.hpp"

namespace qvn::test {

// The impedance module as the tests drive it. Its worker reads the device on
// every pass once a device is set, and one thread at a time drives a
// session: the device operations a test calls itself wait for the end of a
// pass and hold the next one until they return. Make no call that waits for
// the worker (a get, execute) inside `betweenPasses`.
class TurnTakingModule : public ImpedanceModule {
 public:
  using ImpedanceModule::ImpedanceModule;

  template <class F>
  auto betweenPasses(F&& f) {
    std::lock_guard<std::mutex> lock(passes_);
    return f();
  }

  // The compensated steps, as finished steps would set them.
  void setStatus(std::int64_t status) {
    betweenPasses([&] { ImpedanceModule::setStatus(status); });
  }
  // Reads the device's inputs as a compensation's first step does.
  void followInputs() {
    betweenPasses([&] {
      refreshInputSelection();
      updateAuxInputFlags();
    });
  }
  double prepareTraceDrive(const RangeCombination& combination, double loadResistance) {
    return betweenPasses([&] { return ImpedanceModule::prepareTraceDrive(combination, loadResistance); });
  }
  void snapshotDeviceSettings() {
    betweenPasses([&] { ImpedanceModule::snapshotDeviceSettings(); });
  }
  bool checkSettingsUnchanged(bool restore) {
    return betweenPasses([&] { return ImpedanceModule::checkSettingsUnchanged(restore); });
  }
  bool transferToDevice() {
    return betweenPasses([&] { return ImpedanceModule::transferToDevice(); });
  }
  bool loadUserCompensation() {
    return betweenPasses([&] { return ImpedanceModule::loadUserCompensation(); });
  }
  bool saveUserCompensation() {
    return betweenPasses([&] { return ImpedanceModule::saveUserCompensation(); });
  }

 protected:
  void run() override {
    std::lock_guard<std::mutex> lock(passes_);
    ImpedanceModule::run();
  }

 private:
  std::mutex passes_;
};

}  // namespace qvn::test
