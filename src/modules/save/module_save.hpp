#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "modules/framework/module_param.hpp"
#include "save/core/save_background.hpp"
#include "session/client_session.hpp"

namespace qvn {

// The save parameters of a data module ("save/fileformat", "save/directory",
// "save/filename", "save/csvseparator", "save/csvlocale", "save/save",
// "save/saveonread") and its background save thread. It turns a user's
// "save/save" 1, a read while "save/saveonread" is 1 and the module's
// explicit result saves into requests for that thread, and sets "save/save"
// back to 0 once the thread has written everything. A failed save reaches
// the module's exception carrier, so the next call on the module reports it.
//
// Made in the module's constructor; the callbacks run on the thread that
// sets a parameter (the module thread for queued sets), the other operations
// on the module thread.
class ModuleSave {
 public:
  // `saveText` names the save thread's sub-folder; "save/directory" is bound
  // to `baseDirectory` (the module's); `fileName` is the initial
  // "save/filename", `saveName` the name the requests carry.
  ModuleSave(threading::ExceptionCarrier& carrier, const std::string& saveText,
             BasicCoreModule& module, std::string* baseDirectory, std::string fileName,
             std::string saveName);
  // Stops and joins the save thread (writing what is still queued); errors
  // are logged, never thrown.
  ~ModuleSave();
  ModuleSave(const ModuleSave&) = delete;
  ModuleSave& operator=(const ModuleSave&) = delete;

  // From the module's start hook: the save thread starts and stops with it.
  void start();
  // Every work step: queues a snapshot of the results when "save/save" was
  // set to 1, and sets it back to 0 once everything queued is written.
  void saveIfRequested(const SaveNodeMap& results, LazyDeviceType& deviceType);
  // The same for a module thread that already holds the module's command
  // mutex: a module whose results sit behind a mutex of its own takes the
  // command mutex first, the order its execute command takes them in.
  void saveIfRequestedHoldingCommandMutex(const SaveNodeMap& results, LazyDeviceType& deviceType);
  // After a read of the results: with "save/saveonread" 1, queues a snapshot.
  void saveOnRead(const SaveNodeMap& results, LazyDeviceType& deviceType);
  // The modules' result-saving hook. A save of kind 0 or 1 while an earlier
  // save of this object runs is skipped with a warning naming the file.
  void saveResults(const SaveNodeMap& results, const std::string& fileName,
                   const SaveSettings& settings, LazyDeviceType& deviceType);
  // The same with a device type already known.
  void saveResults(const SaveNodeMap& results, const std::string& fileName,
                   const SaveSettings& settings, const DeviceType& deviceType) {
    LazyDeviceType known(deviceType);
    saveResults(results, fileName, settings, known);
  }

  SaveBackground& saveBackground() { return *saveBackground_; }
  bool isIdle() const { return idle_; }

 private:
  void onSaveChanged();
  void onFileNameChanged();
  void queueSnapshot(const SaveNodeMap& results, LazyDeviceType& deviceType);
  // Queues a requested snapshot; the count of saves not yet written.
  std::int64_t queueIfRequested(const SaveNodeMap& results, LazyDeviceType& deviceType);
  // Under the command mutex: "save/save" back to 0 once nothing is pending.
  void resetWhenWritten(std::int64_t pending);
  SaveSettings settings() const;

  BasicCoreModule& module_;
  std::string* directory_;
  SaveNodeMap snapshot_;
  std::shared_ptr<SaveBackground> saveBackground_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> csvSeparatorParam_;
  std::shared_ptr<ModuleParamString> csvLocaleParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> saveOnReadParam_;
  bool saveRequested_ = false;
  std::atomic<bool> idle_{true};
  bool saveOnRead_ = false;
  std::uint32_t fileFormat_ = 0;
  std::string fileName_;
  std::string saveName_;
  std::string csvSeparator_ = ";";
  std::string csvLocale_ = "C";
};

}  // namespace qvn
