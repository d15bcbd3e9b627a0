#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // Waits until a whole pass that began after the call has ended, so that
  // the worker has looked at what the test changed on the device before it,
  // however slowly the machine runs it. False when no pass ends within 10 s.
  bool waitForPass() {
    std::unique_lock<std::mutex> lock(passes_);
    const std::uint64_t target = passesEnded_ + 1;
    return passEnded_.wait_for(lock, std::chrono::seconds(10), [&] { return passesEnded_ >= target; });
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
    ++passesEnded_;
    passEnded_.notify_all();
  }

 private:
  std::mutex passes_;
  std::condition_variable passEnded_;
  std::uint64_t passesEnded_ = 0;
};

}  // namespace qvn::test
