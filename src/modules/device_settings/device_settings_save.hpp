#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/shared_maker.hpp"
#include "modules/device_settings/settings_writer.hpp"
#include "modules/framework/basic_core_module.hpp"

namespace qvn {

// The "deviceSettings" module: each execute carries out its command ("read",
// "save" or "load") once for the devices of its list, on the module thread,
// then sets "finished" to 1. Errors go to "errortext" and, by "throwonerror",
// into an exception (1), the log (0) or nowhere else (2). After a read or a
// save the next module read hands over the collected nodes once.
//
// A save replaces the file only when every listed device was read: an
// existing file that cannot be read, a failure or an interruption leave it
// as it was.
class DeviceSettingsSave : public BasicCoreModule, public SharedMaker<DeviceSettingsSave> {
 public:
  // home: where the default settings folder lies; empty: the user's home.
  DeviceSettingsSave(threading::ExceptionCarrier& carrier, ClientSession& session,
                     const boost::filesystem::path& home = {});
  ~DeviceSettingsSave() override;

  // The file the commands work on.
  boost::filesystem::path settingsFilePath() const;

 protected:
  void onStart() override;
  void run() override;
  double doProgress() override { return 0.0; }
  void readSpecifics(PathNodeMap& out) override;
  void onExecute() override { resetState(); }

 private:
  bool doChangedSince(std::uint64_t& lastTimestamp) override;

  void onChangeDevice();
  void onChangeFile();
  void resetState();
  // Sets finished, counts the change and hands the command's nodes over.
  void finishCommand(SettingsNodeMap& collected, bool replace);
  void readCommand(const std::vector<std::string>& devices, SettingsNodeMap& collected);
  void saveCommand(const std::vector<std::string>& devices, SettingsNodeMap& collected);
  void saveDevices(const std::vector<std::string>& devices, SettingsNodeMap& collected);
  void loadCommand(const std::vector<std::string>& devices);
  void loadDevices(const std::vector<std::string>& devices);
  // False when the file holds no entry whose attribute has the value.
  bool loadDevice(const std::string& device, const std::string& attribute,
                  const std::string& value);
  void errorOrException(const std::string& message);
  void reportError(const std::string& message);
  void reportException(const std::string& context, const std::string& detail);

  std::string device_;
  SettingsNodeMap settings_;
  std::string path_;
  std::string filename_ = "settings";
  std::string command_;
  boost::filesystem::path settingsFilePath_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> finishedParam_;
  std::shared_ptr<ModuleParamString> pathParam_;
  std::shared_ptr<ModuleParamString> filenameParam_;
  std::shared_ptr<ModuleParamString> commandParam_;
  std::shared_ptr<ModuleParamInt> throwOnErrorParam_;
  std::shared_ptr<ModuleParamString> errorTextParam_;
  std::atomic<std::uint64_t> changeCounter_{0};
};

}  // namespace qvn
