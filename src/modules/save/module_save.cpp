/*
 * Turns save requests into work for a background writer: it holds the save/ parameters, copies a
 * module's result nodes and queues them with the file settings. save/save stays set while a save
 * is requested or pending, and idle_ is false for that time. The module has to keep calling one of
 * the saveIfRequested methods, since they both start a requested save and reset the parameter once
 * nothing is pending.
 */
#include "modules/save/module_save.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"

namespace qvn {
namespace {

// "recorder" gives "SaveBackgroundRecorder"; an empty name leaves the prefix alone. The cast is
// needed because std::toupper is undefined for negative char values.
std::string threadName(std::string moduleName) {
  if (!moduleName.empty()) {
    moduleName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(moduleName[0])));
  }
  return "SaveBackground" + moduleName;
}

}  // namespace

ModuleSave::ModuleSave(threading::ExceptionCarrier& carrier, const std::string& saveText,
                       BasicCoreModule& module, std::string* baseDirectory, std::string fileName,
                       std::string saveName)
    : module_(module),
      directory_(baseDirectory),
      saveBackground_(SaveBackground::create(threadName(module.name()), carrier, saveText)),
      fileName_(std::move(fileName)),
      saveName_(std::move(saveName)) {
  // Parameters are bound to the addresses of members, and directory_ points to the caller's
  // string, which must outlive this object.
  ModuleParamFactory factory = module.paramFactory();
  fileFormatParam_ = factory.makeUIntParam("save/fileformat", {0, 4}, &fileFormat_);
  directoryParam_ = factory.makeStringParam("save/directory", *directory_,
                                            makeFileNameRef(directory_, "The save directory"),
                                            [this] { module_.restartIfRunning(); });
  fileNameParam_ = factory.makeStringParam("save/filename", fileName_,
                                           makeFileNameRef(&fileName_, "The save file name"),
                                           [this] { onFileNameChanged(); });
  csvSeparatorParam_ = factory.makeStringParam("save/csvseparator", &csvSeparator_);
  csvLocaleParam_ = factory.makeStringParam("save/csvlocale", &csvLocale_);
  saveParam_ = factory.makeVoidIntParam("save/save", {0, 1}, 0, [this] { onSaveChanged(); });
  saveOnReadParam_ = factory.makeBoolParam("save/saveonread", {0, 1}, &saveOnRead_);
}

ModuleSave::~ModuleSave() {
  // An exception leaving a destructor would end the program, so a failure of the join is logged
  // instead.
  try {
    saveBackground_->join();
  } catch (...) {
    logException(std::current_exception(), "ModuleSave dtor");
  }
  if (saveRequested_) {
    logging::LogRecord(logging::error) << "The save of '" << fileName_
                                       << "' requested by save/save was not written: the module ended first.";
  }
}

void ModuleSave::start() { module_.addChild(saveBackground_); }

// The request is just noted here and queued later by queueIfRequested. Writing 0 withdraws a
// request that has not been queued yet.
void ModuleSave::onSaveChanged() {
  const std::int64_t value = saveParam_->getInt();
  saveRequested_ = value != 0;
  idle_ = value == 0;
}

void ModuleSave::onFileNameChanged() {
  escapeXml(fileName_);
  sanitizeFileName(fileName_);
  // Written back only if escaping or sanitizing changed the name, so an acceptable name causes no
  // second write.
  if (fileNameParam_->getString() != fileName_) {
    fileNameParam_->setString(fileName_);
  }
  if (!module_.savingUnderName_) {
    module_.restartIfRunning();
  }
}

SaveSettings ModuleSave::settings() const {
  SaveSettings result;
  result.fileFormat = static_cast<std::int32_t>(fileFormat_);
  result.csvSeparator = csvSeparator_;
  result.csvLocale = csvLocale_;
  result.directory = *directory_;
  return result;
}

void ModuleSave::queueSnapshot(const SaveNodeMap& results, LazyDeviceType& deviceType) {
  const bool holdsData = std::any_of(results.begin(), results.end(), [](const auto& entry) {
    return entry.second && entry.second->chunkCount() > 0;
  });
  if (!holdsData) {
    // A read that handed the results over leaves nothing behind.
    logging::LogRecord(logging::Severity::warning)
        << "Nothing is saved to '" << fileName_
        << "': the module holds no results (a read hands them over).";
    return;
  }
  // The nodes are copied with all their chunks, so the module can go on changing its own while the
  // background thread writes.
  snapshot_.clear();
  for (const auto& [path, node] : results) {
    auto copy = node->cloneEmpty();
    node->copyTo(copy, node->chunkCount());
    snapshot_[path] = copy;
  }
  saveBackground_->enqueueTransfer(snapshot_, fileName_, settings(), saveName_,
                                   deviceType.resolve());
}

void ModuleSave::saveIfRequested(const SaveNodeMap& results, LazyDeviceType& deviceType) {
  const std::int64_t pending = queueIfRequested(results, deviceType);
  // Taken after the results were copied, so commands do not wait for the copying.
  std::lock_guard<std::mutex> lock(module_.commandMutex_);
  resetWhenWritten(pending);
}

// For callers that already hold commandMutex_, since one thread must not lock a std::mutex twice.
void ModuleSave::saveIfRequestedHoldingCommandMutex(const SaveNodeMap& results,
                                                    LazyDeviceType& deviceType) {
  resetWhenWritten(queueIfRequested(results, deviceType));
}

std::int64_t ModuleSave::queueIfRequested(const SaveNodeMap& results, LazyDeviceType& deviceType) {
  if (saveRequested_) {
    queueSnapshot(results, deviceType);
    // Cleared even if there was nothing to save, so the warning appears once per request and not
    // in each step.
    saveRequested_ = false;
  }
  return saveBackground_->pendingCount();
}

void ModuleSave::resetWhenWritten(std::int64_t pending) {
  // idle_ keeps the parameter from being written again in each step after the save is done.
  if (pending == 0 && !idle_) {
    idle_ = true;
    saveParam_->setInternal(0);
  }
}

void ModuleSave::saveOnRead(const SaveNodeMap& results, LazyDeviceType& deviceType) {
  if (!saveOnRead_) {
    return;
  }
  // save/save shows 1 for this save too, until resetWhenWritten sets it back to 0.
  saveParam_->setInternal(1);
  idle_ = false;
  queueSnapshot(results, deviceType);
}

void ModuleSave::saveResults(const SaveNodeMap& results, const std::string& fileName,
                             const SaveSettings& settings, LazyDeviceType& deviceType) {
  // An autosave goes ahead while another save is pending; other saves are skipped.
  if (!settings.isAutosave() && !idle_) {
    logging::LogRecord(logging::Severity::warning)
        << "A save of '" << fileName << "' is skipped: an earlier save is still being written.";
    return;
  }
  SaveSettings copy = settings;
  // The module's own directory replaces the one in the passed settings.
  copy.directory = *directory_;
  saveBackground_->enqueue(results, fileName, copy, saveName_, deviceType.resolve());
  idle_ = false;
}

}  // namespace qvn
