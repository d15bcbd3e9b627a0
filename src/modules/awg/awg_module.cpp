/*
 * Runs the AWG module, which compiles sequencer source, uploads ELF files and switches AWG cores
 * on and off, all steered by parameters. The callbacks for compile and upload requests merely note
 * the work in pendingAction_; run() carries it out after handling commands and polling the enable
 * node. A change of device, index or sequencer type acts at once: it rebuilds the device object,
 * detects the cores and moves the enable subscription. The settings and the detected cores live
 * together in targets_, so detectCores must have filled it before core paths are built from its
 * lists.
 */
#include "modules/awg/awg_module.hpp"

#include <cstring>
#include <limits>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/directories.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"
#include "qvn/qv_types.h"
#include "session/client_session.hpp"

namespace qvn::awg {
namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kReadOnly = Normal | ReadOnly;
constexpr std::uint32_t kIntegerWithTimestamp = 33;

namespace fs = boost::filesystem;

}  // namespace

AwgModule::AwgModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                     const std::string& baseDirectory, const std::string& saveText,
                     AwgModuleOptions options)
    : BasicCoreModule("awgModule", carrier, session, baseDirectory, saveText),
      options_(std::move(options)),
      eventBuffer_(std::make_unique<QVEvent>()) {
  std::memset(eventBuffer_.get(), 0, sizeof(QVEvent));
  makeParameters();
  // The cache is cleared before the directories are made, because clearing removes the .cache
  // directory itself and createDirectories puts it back.
  clearWaveCache();
  createDirectories();
}

AwgModule::~AwgModule() = default;

// Ties parameters to the members that hold their values and to the callbacks that react to a
// change. The read-only ones report results, and both status parameters start at -1, the value for
// no result yet. Device, index and sequencertype share onDeviceChanged, since each of them can
// select other cores. The group number in mds/group has no callback, so changing it does not by
// itself detect cores again.
void AwgModule::makeParameters() {
  ModuleParamFactory factory = paramFactory();
  const ModuleParamFactory::IntLimits all{kInt64Min, kInt64Max};
  const ModuleParamFactory::IntLimits flag{0, 1};
  sourceFileParam_ = factory.makeStringParam(
      "compiler/sourcefile", targets_.sourceFile,
      makeFileNameRef(&targets_.sourceFile, "The sequencer file name"), {});
  sourceStringParam_ = factory.makeStringParam("compiler/sourcestring", &targets_.sourceString,
                                               [this] { onSourceStringChanged(); });
  waveformsParam_ = factory.makeStringParam("compiler/waveforms", &targets_.waveforms);
  statusStringParam_ = factory.makeVoidStringParam("compiler/statusstring", "", {}, kReadOnly);
  statusParam_ = factory.makeVoidIntParam("compiler/status", all, -1, {}, kReadOnly);
  startParam_ = factory.makeBoolParam("compiler/start", flag, &targets_.compileStart,
                                      [this] { onCompileStart(); });
  uploadAfterCompileParam_ =
      factory.makeBoolParam("compiler/upload", flag, &targets_.uploadAfterCompile);
  deviceParam_ =
      factory.makeStringParam("device", &targets_.device, [this] { onDeviceChanged(); });
  indexParam_ = factory.makeIntParam("index", all, 0, makeIntValueRef(&targets_.index),
                                     [this] { onDeviceChanged(); });
  sequencerTypeParam_ = factory.makeIntParam(
      "sequencertype", all, 0, makeIntValueRef(&sequencerType_), [this] { onDeviceChanged(); });
  directoryParam_ = factory.makeStringParam(
      "directory", baseDirectory_, makeFileNameRef(&baseDirectory_, "The AWG directory"),
      [this] { onDirectoryChanged(); });
  elfFileParam_ = factory.makeStringParam("elf/file", targets_.elfFile,
                                          makeFileNameRef(&targets_.elfFile, "The ELF file name"), {});
  elfUploadParam_ = factory.makeBoolParam("elf/upload", flag, &targets_.elfUpload,
                                          [this] { onElfUploadRequested(); });
  elfStatusParam_ = factory.makeVoidIntParam("elf/status", all, -1, {}, kReadOnly);
  checksumParam_ = factory.makeVoidIntParam("elf/checksum", all, 0, {}, kReadOnly);
  progressParam_ = factory.makeVoidDoubleParam(
      "progress",
      {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()}, 0, {},
      kReadOnly);
  mdsGroupParam_ = factory.makeIntParam("mds/group", all, 0, makeIntValueRef(&targets_.mdsGroup));
  enableParam_ =
      factory.makeBoolParam("awg/enable", flag, &awgEnable_, [this] { onEnableChanged(); });
}

double AwgModule::doProgress() { return progressParam_->getDouble(); }

void AwgModule::run() {
  processCommands();
  pollEnableNode();
  // Processing commands may have ended the module, in which case no pending compile or upload is
  // started.
  if (finished_) return;
  switch (pendingAction_) {
    case none:
      pause(options_.idleSleep);
      return;
    case upload:
      uploadElf();
      break;
    case compileAndUpload:
      if (compile() && targets_.uploadAfterCompile) {
        // setStatus publishes nothing but -1 by itself, so this line makes the compile result
        // visible before the upload begins. finishAction writes the status again afterwards.
        statusParam_->setInt(compileStatus_);
        uploadElf();
      }
      break;
    default:
      return;
  }
  finishAction();
  pendingAction_ = none;
}

// The status before the requests it answers, so that a caller who waits for a
// request to clear reads its outcome.
void AwgModule::finishAction() {
  // The lock is held over all four writes, so that the outcome and the cleared requests are
  // published together.
  const auto publication = publicationLock();
  statusParam_->setInt(compileStatus_);
  elfUploadParam_->setInt(0);
  sourceStringParam_->setString("");
  startParam_->setInt(0);
}

void AwgModule::pollEnableNode() {
  QVEvent& event = *eventBuffer_;
  // The buffer is reused for every poll. Without these resets, a poll that delivers nothing would
  // leave the previous event in place to be handled again.
  event.valueType = 0;
  event.count = 0;
  session().pollEvent(event, options_.eventPollMs);
  // Only the node watched now counts; whatever else arrives, also while no
  // core is selected, is dropped.
  if (event.valueType == 0 || event.count == 0 || watchedEnablePath_.empty()) return;
  // The value pointer is read as an array of QVIntegerDataTS below, which fits this value type
  // alone.
  if (event.valueType != kIntegerWithTimestamp) return;
  if (boost::algorithm::to_lower_copy(std::string(event.path)) != watchedEnablePath_) return;
  const auto* values = static_cast<const QVIntegerDataTS*>(event.value);
  // The last sample in the event counts: with a count of 3 that is values[2]. The check for a zero
  // count above keeps the index from wrapping around.
  enableParam_->setSilent(values[event.count - 1].value);
}

void AwgModule::onSourceStringChanged() {
  // finishAction clears the request by writing an empty string, which must not queue another
  // compile. The zero checks in onCompileStart and onElfUploadRequested serve the same end.
  if (targets_.sourceString.empty()) return;
  resetStatus("Compilation started");
  pendingAction_ = compileAndUpload;
}

void AwgModule::onCompileStart() {
  if (!targets_.compileStart) return;
  resetStatus("Compilation started");
  pendingAction_ = compileAndUpload;
}

void AwgModule::onElfUploadRequested() {
  if (!targets_.elfUpload) return;
  resetStatus("");
  pendingAction_ = upload;
}

void AwgModule::onDeviceChanged() {
  // The module's own interest in the last enable node goes first, so that
  // no failure below leaves it watching a core no longer selected; a user's
  // subscriptions stay.
  if (!watchedEnablePath_.empty()) {
    const std::string old = std::move(watchedEnablePath_);
    // A moved-from string has an unspecified value, so it is emptied explicitly. This comes before
    // the unsubscribe call, so that an exception there still leaves the module with no watched
    // path.
    watchedEnablePath_.clear();
    performUnsubscribe(old, true);
  }
  deviceAccessor_.update(session(), targets_.device, static_cast<SequencerType>(sequencerType_));
  if (deviceAccessor_.hasDevice()) watchEnableNode();
  restartIfRunning();
}

void AwgModule::watchEnableNode() {
  // A group that cannot be detected now keeps the last watched core index.
  detectCores(false);
  // Lower case is needed because pollEnableNode compares this path with the lower-cased path of
  // each event.
  const std::string path = boost::algorithm::to_lower_copy(resolveEnablePath(
      deviceAccessor_.handleNoValue().props(), targets_.device, targets_.enableIndex));
  performSubscribe(path, true);
  // Stored after the subscription has succeeded; if that throws, the path stays empty and
  // pollEnableNode drops all events.
  watchedEnablePath_ = path;
  enableParam_->setSilent(session().getInt(NodePath(path)));
}

void AwgModule::onDirectoryChanged() {
  clearWaveCache();
  createDirectories();
}

void AwgModule::onEnableChanged() {
  // Cores from the last detection are reused if they are complete enough for writeEnableNodes,
  // which needs a master index inside the device list. Otherwise they are detected now, and
  // nothing is written if that fails.
  const bool usable = targets_.coreCount != 0 && !targets_.awgDevices.empty() &&
                      !targets_.coreIndices.empty() &&
                      targets_.masterIndex < targets_.awgDevices.size();
  if (!usable && !detectCores(false)) return;
  writeEnableNodes(awgEnable_);
}

// Sets the enable nodes in an order that depends on the direction. To enable a group, the other
// cores are set first and the master last, after a pause, so that they are already enabled when
// the master follows. To disable, the master goes first. With a single device only the master
// core's node is written. Both lists are read with at(), so a missing entry throws instead of
// reading out of bounds.
void AwgModule::writeEnableNodes(bool enable) {
  const auto enablePath = [this](std::uint64_t k) {
    const detail::AwgDevice& device = *targets_.awgDevices.at(k);
    return NodePath(
        resolveEnablePath(device.props(), device.deviceName(), targets_.coreIndices.at(k)));
  };
  const bool group = targets_.devices.size() > 1;
  const auto writeOthers = [&](std::int64_t value) {
    if (!group) return;
    for (std::uint64_t k = 0; k < targets_.awgDevices.size(); ++k) {
      if (k != targets_.masterIndex) session().setInt(enablePath(k), value);
    }
  };
  if (enable) {
    if (group) {
      writeOthers(1);
      sleepMilliseconds(options_.enablePause.count());
    }
    session().syncSetInt(enablePath(targets_.masterIndex), 1);
  } else {
    session().syncSetInt(enablePath(targets_.masterIndex), 0);
    writeOthers(0);
  }
}

void AwgModule::appendStatus(const std::string& text) {
  // The separator depends on the published text: the first line after resetStatus("") gets none,
  // while one after "Compilation started" begins on a new line.
  if (!statusStringParam_->getString().empty()) targets_.statusText << "\n";
  targets_.statusText << text;
  statusStringParam_->setString(targets_.statusText.str());
}

void AwgModule::resetStatus(const std::string& text) {
  targets_.statusText.str("");
  // str("") drops the old text; clear() resets the stream's error flags, without which a failed
  // stream would ignore later output.
  targets_.statusText.clear();
  targets_.statusText << text;
  statusStringParam_->setString(text);
  progressParam_->setDouble(0);
  compileStatus_ = -1;
  statusParam_->setInt(-1);
}

void AwgModule::setStatus(std::int32_t code) {
  compileStatus_ = code;
  // Other codes wait in compileStatus_ until run() or finishAction publishes them. After
  // setStatus(0), a reader therefore still sees the earlier status while the action is running.
  if (code == -1) statusParam_->setInt(-1);
}

bool AwgModule::detectCores(bool strict) {
  targets_.awgDevices.clear();
  targets_.coreIndices.clear();
  targets_.masterIndex = 0;
  // On failure the lists have already been emptied, but enableIndex keeps its earlier value, on
  // which watchEnableNode relies.
  if (!deviceAccessor_.handleNoValue().collectCores(targets_, strict)) return false;
  targets_.enableIndex = targets_.index;
  if (targets_.devices.size() == 1 && targets_.coreCount == 2) {
    // With one device and two cores in total, the index counts pairs, and the first core of the
    // pair is the one to watch: index 1 gives core 2, index 3 gives core 6.
    targets_.enableIndex = 2 * targets_.index;
  }
  if (strict) {
    appendStatus("Detected " + std::to_string(targets_.devices.size()) +
                 " devices with a total of " + std::to_string(targets_.coreCount) +
                 " AWG cores.");
  }
  return true;
}

fs::path AwgModule::awgDataPath() const { return fs::path(baseDirectory_) / "awg"; }

fs::path AwgModule::elfOutputPath(std::uint64_t position) const {
  // Device name and core index are part of the file name, so that the cores of a group don't
  // overwrite each other's output: core 2 of "dev1" with "a.elf" gives "dev1_2_a.elf".
  return awgDataPath() / "elf" /
         (targets_.awgDevices.at(position)->deviceName() + "_" +
          std::to_string(targets_.coreIndices.at(position)) + "_" + targets_.elfFile);
}

PathSubstitutions AwgModule::corePathSubstitutions(const std::string& device,
                                                   std::uint64_t index) {
  PathSubstitutions substitutions("device", device);
  substitutions.set("index", std::to_string(index));
  return substitutions;
}

std::string AwgModule::resolveEnablePath(const AwgDeviceProps& props, const std::string& device,
                                         std::uint64_t index) {
  return corePathSubstitutions(device, index).resolve(props.enablePath);
}

void AwgModule::clearWaveCache() {
  const fs::path cache = awgDataPath() / "waves" / ".cache";
  // Each cache directory is cleared once per module object, so returning to an earlier base
  // directory keeps the waveforms cached since.
  if (clearedCacheDirectories_.count(cache.string()) != 0) return;
  try {
    fs::remove_all(cache);
    // Recorded only after the removal succeeded, so a failed one is tried again on the next call.
    // The failure itself is logged and does not stop the module.
    clearedCacheDirectories_.insert(cache.string());
  } catch (const std::exception& e) {
    logging::LogRecord(logging::error)
        << "Failed to clear waveform cache: " << cache.string() << ": " << e.what();
  }
}

void AwgModule::createDirectories() {
  const fs::path data = awgDataPath();
  try {
    qvn::createDirectories(data / "src");
    qvn::createDirectories(data / "waves" / ".cache");
    qvn::createDirectories(data / "elf");
  } catch (const std::exception& e) {
    logging::LogRecord(logging::error)
        << "Failed to create directory structure in AWG module data path " << data.string()
        << ": " << e.what();
  }
}

}  // namespace qvn::awg
