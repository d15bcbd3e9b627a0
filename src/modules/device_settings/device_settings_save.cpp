/*
 * Carries out the read, save and load commands for device settings, one per pass of run. A read
 * collects the nodes of the listed devices, a save also writes them to the settings file, and a
 * load sends the file's entries to the devices. finishCommand then merges the collected nodes into
 * settings_ and raises the finished flag under commandMutex_, and readSpecifics hands them over
 * under the same lock. Failures go through reportError or reportException, which set the error
 * text first because the next step may throw.
 */
#include "modules/device_settings/device_settings_save.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <unordered_set>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/filesystem/user_folder.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/scope_exit.hpp"
#include "foundation/text_escaping.hpp"
#include "modules/device_settings/settings_file_scan.hpp"
#include "modules/device_settings/settings_reader.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/wmb_vector_data.hpp"
#include "paths/node_path.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"
#include "session/wmb_waveform_preprocessor.hpp"

namespace qvn {
namespace {

namespace pt = boost::property_tree;
namespace fs = boost::filesystem;

constexpr std::chrono::milliseconds kStepPause{10};

// The device text as the commands take it: lower case, trimmed as a whole,
// split at runs of commas; the items keep their own blanks.
std::vector<std::string> deviceList(const std::string& text) {
  const std::string trimmed =
      boost::algorithm::trim_copy(boost::algorithm::to_lower_copy(text, std::locale::classic()));
  std::vector<std::string> devices;
  // Splitting an empty text would give one empty device name instead of none. A text of
  // "DEV1,,DEV2" gives dev1 and dev2.
  if (!trimmed.empty()) {
    boost::algorithm::split(devices, trimmed, boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_on);
  }
  return devices;
}

// A file that holds neither device entries nor a "settings" root: settings
// of the user interface alone.
bool isUiOnlySettingsFile(const pt::ptree& tree) {
  return tree.find("settings") == tree.not_found() &&
         tree.find("deviceSettings") == tree.not_found();
}

// Erases all device entries, also those of devices the current save does not list, and keeps the
// file's other settings. Without a "settings" root the entries are looked for at the top of the
// tree.
void removeDeviceSettingsEntries(pt::ptree& tree) {
  const auto settings = tree.find("settings");
  pt::ptree& holder = settings != tree.not_found() ? settings->second : tree;
  holder.erase("deviceSettings");
}

// A waveform the device hands back as integer pairs, or empty, is saved in
// the complex form that setting it takes, so that the file loads back.
void makeWaveformsLoadable(ClientSession& session, SettingsNodeMap& nodes) {
  for (auto& [path, node] : nodes) {
    auto* vectors = dynamic_cast<qvData<CoreVectorData>*>(node.get());
    if (vectors == nullptr || vectors->chunks().empty() || vectors->chunks().back()->samples.empty()) {
      continue;
    }
    CoreVectorData& value = vectors->chunks().back()->samples.back();
    const bool empty = !value.data || value.data->empty();
    // The preprocessor is looked up last, only for values that are empty or integer pairs. An
    // empty value passes with any element type except complex, which needs no conversion.
    if (value.elementType == QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE ||
        (!empty && value.elementType != QV_VECTOR_ELEMENT_TYPE_UINT32) ||
        processNodeProps().getPreprocessor(path, getDeviceFamilyFromPath(session, NodePath(path))) !=
            &wmbWaveformPreprocessor()) {
      continue;
    }
    WmbWaveformVectorData waveform;
    waveform = value;
    WmbWaveformVectorData::convertSamples(waveform);
    value = waveform;
  }
}

// add_child appends even when the key exists, so each device of a save gets an entry of its own.
pt::ptree& addDeviceSettingsEntry(pt::ptree& tree) {
  return makeSettingsRoot(tree, Version::current()).add_child("deviceSettings", pt::ptree());
}

}  // namespace

DeviceSettingsSave::DeviceSettingsSave(threading::ExceptionCarrier& carrier,
                                       ClientSession& session, const fs::path& home)
    : BasicCoreModule("deviceSettings", carrier, session, "", ""),
      path_(defaultSettingsDirectory(home)),
      settingsFilePath_(fs::path(path_) / (filename_ + ".xml")) {
  ModuleParamFactory factory = paramFactory();
  deviceParam_ = factory.makeStringParam("device", &device_, [this] { onChangeDevice(); });
  finishedParam_ = factory.makeVoidIntParam("finished", {0, 1}, 0, {}, Normal | ReadOnly);
  pathParam_ = factory.makeStringParam("path", path_, makeFileNameRef(&path_, "The settings folder"),
                                       [this] { onChangeFile(); });
  filenameParam_ = factory.makeStringParam("filename", filename_,
                                           makeFileNameRef(&filename_, "The settings file name"),
                                           [this] { onChangeFile(); });
  commandParam_ = factory.makeStringParam("command", &command_);
  throwOnErrorParam_ = factory.makeVoidIntParam("throwonerror", {0, 2}, 1);
  errorTextParam_ = factory.makeVoidStringParam("errortext", "", {}, Normal | ReadOnly);
}

DeviceSettingsSave::~DeviceSettingsSave() = default;

fs::path DeviceSettingsSave::settingsFilePath() const { return settingsFilePath_; }

void DeviceSettingsSave::onStart() { setPriorityOfCurrentThread(1); }

bool DeviceSettingsSave::doChangedSince(std::uint64_t& lastTimestamp) {
  return changedSince(lastTimestamp, changeCounter_);
}

// Hands the collected nodes over once: the swap leaves settings_ empty for the next command. While
// no command has finished, out stays as it was.
void DeviceSettingsSave::readSpecifics(PathNodeMap& out) {
  std::lock_guard<std::mutex> lock(commandMutex_);
  if (finished_) {
    out.clear();
    out.swap(settings_);
  }
}

void DeviceSettingsSave::onChangeDevice() {
  if (!isValidDeviceList(device_)) {
    BOOST_THROW_EXCEPTION(QVAPIException("One or more device serials in device list '" +
                                         device_ + "' is ill formed"));
  }
}

void DeviceSettingsSave::onChangeFile() {
  std::string name = filename_ + ".xml";
  // Numeric references are decoded before the escaping, which would otherwise escape their own
  // ampersands. Only the name is treated; path_ is used as it stands.
  decodeNumericCharacterReferences(name);
  escapeXml(name);
  sanitizeFileName(name);
  settingsFilePath_ = fs::path(path_) / name;
}

void DeviceSettingsSave::resetState() {
  if (device_.empty()) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "Device has not been set. The parameter " + deviceParam_->name() +
        " must be set to a device ID in order for the device settings module to work."));
  }
  finishedParam_->setInt(0);
}

void DeviceSettingsSave::run() {
  processCommands();
  if (finished_) {
    pause(kStepPause);
    return;
  }
  SettingsNodeMap collected;
  bool replace = false;
  {
    // Runs on leaving the block, also when a command throws or its name is unknown, so that a
    // waiting client still sees the command finish. collected and replace are declared outside
    // because the guard refers to them, and the block closes before the pause so that the result
    // is not held back by it.
    const ScopeExit finishing([&] { finishCommand(collected, replace); });
    const std::vector<std::string> devices = deviceList(device_);
    if (command_ == "read") {
      readCommand(devices, collected);
    } else if (command_ == "save") {
      replace = true;
      saveCommand(devices, collected);
    } else if (command_ == "load") {
      loadCommand(devices);
    }
  }
  pause(kStepPause);
}

void DeviceSettingsSave::finishCommand(SettingsNodeMap& collected, bool replace) {
  std::lock_guard<std::mutex> lock(commandMutex_);
  for (auto& [path, node] : collected) {
    // The nodes of a save replace values still waiting in settings_; those of a read only fill in
    // paths that are missing there.
    if (replace) {
      settings_[path] = std::move(node);
    } else {
      settings_.emplace(path, std::move(node));
    }
  }
  // The flag goes up after the merge, so that whoever sees it finds the nodes in place.
  finished_.exchange(true);
  ++changeCounter_;
  finishedParam_->setInt(1);
}

void DeviceSettingsSave::readCommand(const std::vector<std::string>& devices,
                                     SettingsNodeMap& collected) {
  try {
    for (const std::string& device : devices) {
      logging::LogRecord(logging::status) << "Getting device settings of /" << device;
      // The nodes go straight into the caller's map, so those of devices read before an error or a
      // cancel are still published. The cancel test follows the read, so the first device is read
      // in any case.
      readDeviceNodes(session(), collected, device);
      errorTextParam_->setString("");
      if (cancelRequested_) {
        break;
      }
    }
  } catch (const Exception& e) {
    reportException("Error during device settings read-out", describeException(e));
  }
}

void DeviceSettingsSave::saveCommand(const std::vector<std::string>& devices,
                                     SettingsNodeMap& collected) {
  try {
    saveDevices(devices, collected);
  } catch (const Exception& e) {
    reportException("Error during saving of settings", describeException(e));
  } catch (const std::exception& e) {
    reportException("Error saving settings", e.what());
  }
}

void DeviceSettingsSave::saveDevices(const std::vector<std::string>& devices,
                                     SettingsNodeMap& collected) {
  SettingsFileContent file = readSettingsFile(settingsFilePath_);
  // Going on would end in writing a new file over one whose content could not be taken along.
  if (file.unreadable) {
    reportError("Settings file " + settingsFilePath_.string() +
                " exists but cannot be read; it is left unchanged: " + file.error);
    return;
  }
  // An empty tree has neither root and would match too, so it is let through to receive its first
  // entries.
  if (!file.tree.empty() && isUiOnlySettingsFile(file.tree)) {
    reportError("Settings file " + settingsFilePath_.string() +
                " is an old format file containing only ui settings.");
    return;
  }
  removeDeviceSettingsEntries(file.tree);
  for (const std::string& device : devices) {
    // Until the last device is done the tree changes in memory only, so a cancel or an error up to
    // then leaves the file as it was.
    if (cancelRequested_) {
      logging::LogRecord(logging::warning) << "Saving of settings interrupted";
      reportError("Saving of settings interrupted; settings file " + settingsFilePath_.string() +
                  " is left unchanged.");
      return;
    }
    // Fresh values: what the device holds now, whatever an earlier read left.
    SettingsNodeMap nodes;
    readDeviceNodes(session(), nodes, device);
    makeWaveformsLoadable(session(), nodes);
    pt::ptree& entry = addDeviceSettingsEntry(file.tree);
    writeDeviceHeader(entry, getDeviceType(session(), device), device);
    writeDeviceNodes(entry, nodes, device);
    // Filed after the conversion, so that readers get the waveforms in the same form as the file.
    collected.insert(nodes.begin(), nodes.end());
  }
  ptreeToFile(file.tree, settingsFilePath_);
  errorTextParam_->setString("");
}

void DeviceSettingsSave::loadCommand(const std::vector<std::string>& devices) {
  // An interruption is not treated as an error: it is caught first, recorded as a warning, and
  // does not throw whatever throwonerror says.
  try {
    loadDevices(devices);
  } catch (const SettingsScanInterrupted&) {
    logging::LogRecord(logging::warning) << "Loading of settings interrupted";
    errorTextParam_->setString("Loading of settings interrupted; the device being loaded is left "
                               "unchanged.");
  } catch (const Exception& e) {
    reportException("Error during loading of settings", describeException(e));
  } catch (const std::exception& e) {
    reportException("Error loading settings", e.what());
  }
}

void DeviceSettingsSave::loadDevices(const std::vector<std::string>& devices) {
  const std::string file = settingsFilePath_.string();
  boost::system::error_code error;
  // With an error code the query does not throw, and a status that cannot be determined counts as
  // a missing file.
  if (!fs::exists(fs::status(settingsFilePath_, error))) {
    reportError("Settings file " + file + " does not exist.");
    return;
  }
  // A single device is matched by type, so settings saved from one device can be loaded into
  // another of the same type. Several devices are told apart by serial, and each takes only its
  // own entry.
  if (devices.size() == 1) {
    const std::string& device = devices.front();
    if (!loadDevice(device, "deviceType", getDeviceType(session(), device).name())) {
      reportError("Settings file " + file + " does not contain suitable device settings for device " +
                  device);
    }
    return;
  }
  for (const std::string& device : devices) {
    if (cancelRequested_) {
      return;
    }
    // With throwonerror at 1 a missing entry ends the loop by its exception; otherwise the
    // remaining devices are still tried.
    if (!loadDevice(device, "deviceSerial", device)) {
      reportError("Settings file " + file + " does not contain device settings for device " +
                  device);
    }
  }
}

// The file is read for each device keeping only the nodes the device lists,
// so that a file's size costs no memory beyond its map, and the read ends
// early, before the device is touched, when a command or a stop arrives. A
// first pass keeping no node finds whether the entry is there at all.
bool DeviceSettingsSave::loadDevice(const std::string& device, const std::string& attribute,
                                    const std::string& value) {
  SettingsEntryQuery query;
  query.attributeName = attribute;
  query.value = value;
  query.interrupted = [this] { return wakeRequested(); };
  if (!scanDeviceSettings(settingsFilePath_, query)) {
    return false;
  }
  const DeviceType type = getDeviceType(session(), device);
  // The device is asked for its nodes only after the first pass has found an entry to load.
  const std::vector<SettingsNodeEntry> entries = listSettingsNodes(session(), device);
  std::unordered_set<std::string> keys;
  for (const SettingsNodeEntry& entry : entries) {
    keys.insert(settingsElementKey(entry.path, device));
  }
  // The filter holds keys by reference, so the set must be complete and stay alive while the scan
  // runs.
  query.wanted = [&keys](const std::string& key) { return keys.count(key) != 0; };
  const std::optional<pt::ptree> found = scanDeviceSettings(settingsFilePath_, query);
  // Tested again because the file may have changed between the two passes.
  if (!found) {
    return false;
  }
  // The check comes before loading, so that settings it rejects by throwing do not reach the
  // device.
  checkDeviceSettings(*found, device, type);
  loadListedSettings(session(), *found, device, type, entries);
  errorTextParam_->setString("");
  return true;
}

// The throwonerror parameter decides: 1 throws, 0 logs, and 2 does neither, which leaves the error
// text as the only trace.
void DeviceSettingsSave::errorOrException(const std::string& message) {
  switch (throwOnErrorParam_->getInt()) {
    case 1:
      BOOST_THROW_EXCEPTION(QVAPIException(message));
    case 0:
      logging::LogRecord(logging::error) << message;
      break;
    default:
      break;
  }
}

void DeviceSettingsSave::reportError(const std::string& message) {
  errorTextParam_->setString(message);
  errorOrException(message);
}

// The error text gets the context alone. A detail of "disk full" with the context "Error saving
// settings" leaves "Error saving settings." in the parameter, while the exception or log record
// reads "Error saving settings: disk full".
void DeviceSettingsSave::reportException(const std::string& context, const std::string& detail) {
  errorTextParam_->setString(context + ".");
  errorOrException(context + ": " + detail);
}

}  // namespace qvn
