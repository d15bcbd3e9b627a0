#pragma once

#include <atomic>

#include "modules/framework/test_module.hpp"
#include "modules/save/module_save.hpp"

namespace qvn::test {

// The test module with the save parameters and a save thread; its work step
// queues a snapshot of `saveData` when "save/save" is set, and after a read
// while "save/saveonread" is 1; save() is the data modules' own.
class SavingModule : public TestModule {
 public:
  SavingModule(threading::ExceptionCarrier& carrier, ClientSession& session)
      : TestModule(carrier, session),
        moduleSave(carrier, saveText_, *this, &baseDirectory_, "daq", "dataAcquisitionModule") {}

  ModuleSave moduleSave;
  // Written through onWorker only.
  SaveNodeMap saveData;
  LazyDeviceType deviceType{DeviceType()};

 protected:
  void onStart() override { moduleSave.start(); }
  void saveHook(const std::string& fileName) override { requestSave(fileName); }
  void readSpecifics(PathNodeMap& out) override {
    TestModule::readSpecifics(out);
    readTookPlace_ = true;
  }
  void run() override {
    TestModule::run();
    if (readTookPlace_.exchange(false)) {
      moduleSave.saveOnRead(saveData, deviceType);
    }
    moduleSave.saveIfRequested(saveData, deviceType);
  }

 private:
  std::atomic<bool> readTookPlace_{false};
};

}  // namespace qvn::test
