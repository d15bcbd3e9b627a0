/*
 * Streams queued node chunks into numbered stream folders, one chunk per path and work step.
 * queueForTests() fills the queue, run() has takeStep() move a chunk and its request list out
 * under the data mutex, and saveStep() then writes without that lock, either the chunk as a whole
 * or cut into groups. saveGroup() compares a group's settings with the stream in progress and
 * moves on to the next stream index when they differ; writeGroup() then picks the saver. Sizes and
 * folder are published last, through the parameters and the change counter.
 */
#include "modules/save_engine/save_engine.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/filesystem/directories.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/path_node_map.hpp"
#include "nodedata/split_marker.hpp"
#include "paths/device_type.hpp"
#include "save/base/save_naming.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Shared by the savers, the writer table call and publishFolder(), so that the published folder is
// the one being written.
const char* const kFileName = "stream";

bool isFormat(std::uint32_t code, SaveFileFormat format) {
  return code == static_cast<std::uint32_t>(format);
}

// The first path level naming a device ("dev" and a digit), in lower case.
std::string deviceOfPath(const std::string& path) {
  // "/DEV1234/demods/0" gives an empty level first, then "DEV1234", returned as "dev1234";
  // "device/0" has no digit after "dev" and gives an empty text.
  std::size_t start = 0;
  while (start < path.size()) {
    // The last level has no slash behind it: min() turns npos into the path's length, and `start`
    // then passes the end and stops the loop.
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string level = path.substr(start, end - start);
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (level.size() > 3 && level.compare(0, 3, "dev") == 0 &&
        std::isdigit(static_cast<unsigned char>(level[3])) != 0) {
      return level;
    }
    start = end + 1;
  }
  return {};
}

// One marker per request, in order. The flags mean something else here than in saveStep(), where
// both on the last request mean that nothing is cut at all.
std::vector<SplitMarker> toMarkers(const EngineRequestList& requests) {
  std::vector<SplitMarker> markers;
  for (const EngineSaveRequest& request : requests) {
    SplitMarker marker;
    marker.deviceTimestamps = request.boundaries;
    marker.opensSegment = request.settingsFlag;
    marker.suppressesUntimedCopy = request.wholeFlag;
    markers.push_back(std::move(marker));
  }
  return markers;
}

// The first node stands for the whole map, so the result is only meaningful while the paths hold
// equal numbers of chunks.
std::uint64_t firstChunkCount(const SaveNodeMap& nodes) {
  return nodes.empty() ? 0 : nodes.begin()->second->chunkCount();
}

// Bytes of the regular files below `folder`.
std::uint64_t folderSize(const fs::path& folder) {
  std::uint64_t total = 0;
  boost::system::error_code error;
  // The error code overloads report instead of throwing, so a folder that does not exist counts as
  // 0 bytes.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (fs::is_regular_file(it->path(), error)) {
      total += fs::file_size(it->path(), error);
    }
  }
  return total;
}

}  // namespace

// The initialisers depend on the member order in the class: `options_` and `engineFolder_` must be
// declared before the savers and `publishedFolder_`, which are built from them.
SaveEngine::SaveEngine(threading::ExceptionCarrier& carrier, ClientSession& session,
                       const std::string& moduleDataFolder, const std::string& moduleSubFolder,
                       SaveEngineOptions options)
    : BasicCoreModule("saveEngine", carrier, session, moduleDataFolder, moduleSubFolder),
      carrier_(carrier),
      options_(std::move(options)),
      engineFolder_(enginePath()),
      csvSaver_(engineFolder_.string(), kFileName, 0, 0, "", false),
      matSaver_(std::make_unique<MATFile>(engineFolder_.string(), kFileName, 0, 0)),
      zviewSaver_(engineFolder_.string(), kFileName, 0, false,
                  options_.templateFolder.empty() ? saveTemplateFolder() : options_.templateFolder),
      publishedFolder_(engineFolder_) {
  ModuleParamFactory factory = paramFactory();
  const ModuleParamFactory::IntLimits all{kInt64Min, kInt64Max};
  const std::int32_t readOnly = Normal | ReadOnly;
  savedBytesParam_ = factory.makeVoidIntParam("savedbytes", all, 0, {}, readOnly);
  queuedChunksParam_ = factory.makeVoidIntParam("queuedchunks", all, 0, {}, readOnly);
  fileFormatParam_ = factory.makeVoidIntParam("fileformat", all, fileFormat_, {}, readOnly);
  directoryParam_ = factory.makeVoidStringParam("directory", engineFolder_.string(), {}, readOnly);
}

SaveEngine::~SaveEngine() = default;

fs::path SaveEngine::enginePath() const { return fs::path(baseDirectory_) / saveText_; }

void SaveEngine::queueForTests(const SaveNodeMap& chunks, EngineRequestList requests,
                               std::vector<std::string> pendingPaths) {
  // Checked before anything is moved, so a refused call leaves the queue and the caller's nodes as
  // they were. saveStep() relies on it when it calls back() on the list.
  if (requests.empty()) {
    BOOST_THROW_EXCEPTION(QVAPIException("A queued chunk needs at least one save request."));
  }
  std::lock_guard<std::mutex> lock(dataMutex_);
  for (const auto& [path, node] : chunks) {
    auto& queued = incomingNodes_[path];
    if (!queued) {
      queued = node->cloneEmpty();
    }
    // The map is const but its nodes are not: the chunk leaves the caller's node.
    node->transfer(queued, 1);
  }
  // Pushed under the same lock as the chunks, so takeStep() cannot see one without the other.
  requestQueue_.push_back(std::move(requests));
  if (!pendingPaths.empty()) {
    pendingPaths_ = std::move(pendingPaths);
  }
}

std::uint64_t SaveEngine::recycledChunks() {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return firstChunkCount(recycler_);
}

std::size_t SaveEngine::queuedRequestLists() {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return requestQueue_.size();
}

void SaveEngine::onStart() { setPriorityOfCurrentThread(1); }

void SaveEngine::onStop() {
  finishCsv();
  BasicCoreModule::onStop();
}

bool SaveEngine::doChangedSince(std::uint64_t& lastTimestamp) {
  return changedSince(lastTimestamp, changeCounter_);
}

void SaveEngine::run() {
  processCommands();
  Step step = takeStep();
  if (!step.taken) {
    std::this_thread::sleep_for(options_.idleSleep);
    // Counts to one past the limit and stays there, so that an idle stretch meets the equality
    // test in takeStep() in a single step instead of clearing again and again.
    if (idleSteps_ <= options_.idleStepLimit) {
      ++idleSteps_;
    }
    return;
  }
  saveStep(step);
  std::this_thread::sleep_for(options_.busySleep);
}

SaveEngine::Step SaveEngine::takeStep() {
  Step step;
  std::lock_guard<std::mutex> lock(dataMutex_);
  if (!pendingPaths_.empty()) {
    // The first path list is no change, as there is no earlier stream to leave.
    step.pathsChanged = !currentPaths_.empty() && currentPaths_ != pendingPaths_;
    currentPaths_ = std::move(pendingPaths_);
    // A moved-from vector has no specified content; it must be empty here, because empty means
    // that no new list is waiting.
    pendingPaths_.clear();
  }
  // A path whose queue ran dry has nothing to give to this step.
  for (auto it = incomingNodes_.begin(); it != incomingNodes_.end();) {
    it = it->second->chunkCount() == 0 ? incomingNodes_.erase(it) : std::next(it);
  }
  if (!incomingNodes_.empty()) {
    // Has to come before the clear below, which would drop the buffers. A recycler holding 0 or 1
    // chunks takes another, one holding 2 does not.
    if (firstChunkCount(workingNodes_) > 0 && firstChunkCount(recycler_) < 2) {
      recycleWorkingNodes();
    }
    workingNodes_.clear();
    transferNodes(incomingNodes_, workingNodes_, 1);
    // A request list is taken only along with a chunk, one list per step and oldest first; without
    // incoming chunks the lists stay queued.
    if (!requestQueue_.empty()) {
      step.requests = std::move(requestQueue_.front());
      requestQueue_.pop_front();
      step.taken = true;
    }
  }
  if (idleSteps_ == options_.idleStepLimit) {
    logging::LogRecord(logging::Severity::debug) << "SaveEngine: Long idle time -> recycler clear.";
    recycler_.clear();
    workingNodes_.clear();
  }
  // The chunk in work counts too, so the number can stay above zero after the queue itself has run
  // dry.
  const auto queued = static_cast<std::int64_t>(firstChunkCount(incomingNodes_) +
                                                firstChunkCount(workingNodes_));
  if (queued != queuedChunks_) {
    queuedChunks_ = queued;
    queuedChunksParam_->setInternal(queued);
    step.changed = true;
  }
  return step;
}

// Keeps one chunk of every working node, emptied, so that its buffers can
// be used again; recycler paths no longer worked on keep their chunk count.
void SaveEngine::recycleWorkingNodes() {
  for (auto it = recycler_.begin(); it != recycler_.end();) {
    if (workingNodes_.count(it->first) != 0) {
      ++it;
    } else if (it->second->empty()) {
      it = recycler_.erase(it);
    } else {
      // Paths that are worked on gain a chunk below; growing the others by one as well keeps the
      // counts level, which firstChunkCount() depends on.
      it->second->growBy(1);
      ++it;
    }
  }
  for (const auto& [path, node] : workingNodes_) {
    auto& kept = recycler_[path];
    if (!kept) {
      kept = node->cloneEmpty();
    }
    if (node->chunkCount() > 0) {
      node->transferAndClear(kept, 1);
    }
  }
}

void SaveEngine::saveStep(Step& step) {
  // Stays 0 when a failure comes before the first group is written; "savedbytes" is then set to 0
  // as well.
  std::uint64_t saved = 0;
  try {
    const std::vector<SaveSettings> settings = collectSettings(step.requests);
    const EngineSaveRequest& last = step.requests.back();
    // Both flags on the last request override every cut in the list. Its settings are then
    // settings.back(), since a flagged request always adds its own.
    if (last.settingsFlag && last.wholeFlag) {
      SaveNodeMap group;
      for (const auto& [path, node] : workingNodes_) {
        if (std::find(currentPaths_.begin(), currentPaths_.end(), path) != currentPaths_.end()) {
          group[path] = node;
        }
      }
      saved = saveGroup(group, settings.back(), step.pathsChanged);
      // Leaves the stream open, so the next chunk goes on in it if the settings stay the same.
      segmentFinished_ = false;
      started_ = true;
    } else {
      splitIntoGroups(step, settings, saved);
    }
    // Reached only when nothing was thrown, so a failed step does not restart the idle count.
    idleSteps_ = 0;
  } catch (const Exception& e) {
    reportFailure(e);
  }
  // Runs after a failure too, and before the counter is raised, so that a new folder counts as a
  // change. The counter goes up at most once per step, however many values changed.
  publishFolder(step.requests, step.changed);
  if (static_cast<std::int64_t>(saved) != savedBytes_) {
    savedBytes_ = static_cast<std::int64_t>(saved);
    savedBytesParam_->setInternal(savedBytes_);
    ++changeCounter_;
  } else if (step.changed) {
    ++changeCounter_;
  }
}

std::vector<SaveSettings> SaveEngine::collectSettings(const EngineRequestList& requests) const {
  std::vector<SaveSettings> settings;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The first request always counts. With the flags false, true, false the list holds the
    // settings of requests 0 and 1.
    if (i == 0 || requests[i].settingsFlag) {
      settings.push_back(requests[i].settings);
    }
  }
  return settings;
}

// Part i of every node goes into group i. A cut that makes more groups than
// there are settings saves the extra groups with the last settings.
void SaveEngine::splitIntoGroups(const Step& step, const std::vector<SaveSettings>& settings,
                                 std::uint64_t& saved) {
  const std::vector<SplitMarker> markers = toMarkers(step.requests);
  std::vector<SaveNodeMap> groups;
  for (const auto& [path, node] : workingNodes_) {
    if (std::find(currentPaths_.begin(), currentPaths_.end(), path) == currentPaths_.end()) {
      continue;
    }
    std::vector<std::shared_ptr<QvNode>> parts;
    node->split(parts, markers, deviceOfPath(path));
    // Nodes may split into different numbers of parts; a path without a part i is simply missing
    // from group i.
    if (groups.size() < parts.size()) {
      groups.resize(parts.size());
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      groups[i][path] = parts[i];
    }
  }
  const EngineSaveRequest& last = step.requests.back();
  // When true, every group ends its stream: three groups on a fresh engine go to streams 0, 1 and
  // 2, and the next step opens stream 3. When false, the next group may append to the same stream.
  const bool finish = settings.size() > 1 || (!last.settingsFlag && !last.wholeFlag);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // With two settings and three groups, group 2 takes settings[1]. `saved` is overwritten, not
    // summed. Only the first group can carry the path change, or each later one would open another
    // stream for it.
    saved = saveGroup(groups[i], settings[std::min(i, settings.size() - 1)],
                      i == 0 && step.pathsChanged);
    started_ = true;
    if (isFormat(fileFormat_, SaveFileFormat::csv) && finish) {
      finishCsv();
    }
    segmentFinished_ = finish;
  }
}

std::uint64_t SaveEngine::saveGroup(const SaveNodeMap& group, const SaveSettings& settings,
                                    bool pathsChanged) {
  if (isFormat(fileFormat_, SaveFileFormat::csv) && pathsChanged) {
    finishCsv();
  }
  // Kept because the lines below must compare with the format of the stream being left.
  const std::uint32_t previous = fileFormat_;
  fileFormat_ = static_cast<std::uint32_t>(settings.fileFormat);
  const bool separatorChanged =
      !csvSaver_.separator().empty() && csvSaver_.separator() != settings.csvSeparator;
  // Must be evaluated before updateDirectory(), which takes over the new directory and would hide
  // the difference.
  const bool directoryChanged = directoryDiffers(settings.directory);
  // Until something has been saved there is no stream to leave, so the first group stays at index
  // 0 whatever its settings are.
  const bool newStream = started_ && (pathsChanged || fileFormat_ != previous ||
                                      separatorChanged || directoryChanged || segmentFinished_);
  // The stream being left keeps its description; the next starts its own.
  if (newStream && isFormat(previous, SaveFileFormat::csv)) {
    finishCsv();
  }
  csvSaver_.setSeparator(settings.csvSeparator);
  updateDirectory(settings.directory);
  if (newStream) {
    // A change of directory does not reset the index: leaving stream 2 for another directory
    // continues there with stream 3.
    ++streamIndex_;
  }
  // Set for every group, after the index is final; updateDirectory() may just have built a MAT
  // saver with the old index.
  csvSaver_.fileIndex = streamIndex_;
  matSaver_->setDirectoryIndex(streamIndex_);
  zviewSaver_.fileIndex = streamIndex_;
  return writeGroup(group, settings);
}

std::uint64_t SaveEngine::writeGroup(const SaveNodeMap& group, const SaveSettings& settings) {
  switch (static_cast<SaveFileFormat>(fileFormat_)) {
    case SaveFileFormat::mat:
      matSaver_->save(group);
      return matSaver_->bytesWritten();
    case SaveFileFormat::csv:
      // Set before writing, so that a write that throws still leads to a new description when the
      // stream is left.
      csvUnfinished_ = true;
      csvSaver_.write(group, settings.csvLocale);
      // Described now, so that a failing description fails this request,
      // not the later one that leaves the stream.
      csvSaver_.writeStructure();
      return csvSaver_.savedBytes();
    case SaveFileFormat::zview:
      zviewSaver_.write(group);
      return zviewSaver_.savedBytes();
    case SaveFileFormat::sxm:
      // Grid images are not streamed: nothing is written, and that is no error.
      return 0;
    default: {
      // Formats the engine keeps no saver of its own for append to the
      // stream's files through the save entry's writer.
      const SaveWriterFunction writer = findSaveWriter(settings.fileFormat);
      if (writer == nullptr) {
        break;
      }
      // Like an automatic save series: appending, numbering on within the stream.
      if (writerOffsetStream_ != streamIndex_) {
        writerOffsetStream_ = streamIndex_;
        writerOffset_ = 0;
      }
      SaveSettings appending = settings;
      appending.kind = static_cast<std::int32_t>(SaveRequestKind::autosaveContinued);
      const DeviceType unknownDevice;
      writer({group, engineFolder_.string(), kFileName, streamIndex_, writerOffset_, appending,
              name(), unknownDevice, options_.templateFolder});
      // The size of the whole stream folder, earlier chunks included, not just of this write.
      return folderSize(engineFolder_ / makeIndexedName(kFileName, streamIndex_));
    }
  }
  BOOST_THROW_EXCEPTION(QVAPIException(
      "The save engine does not write file format '" + std::to_string(fileFormat_) + "'.",
      result::notSupported));
}

bool SaveEngine::directoryDiffers(const std::string& directory) const {
  // An empty text is a folder too: the streams go below the working directory.
  return directory != baseDirectory_;
}

bool SaveEngine::updateDirectory(const std::string& directory) {
  bool changed = false;
  if (directoryDiffers(directory)) {
    baseDirectory_ = directory;
    engineFolder_ = enginePath();
    csvSaver_.setDirectory(engineFolder_.string());
    zviewSaver_.directory = engineFolder_.string();
    // The MAT saver is replaced, while the CSV and ZView savers are only pointed at the new
    // folder.
    matSaver_ = std::make_unique<MATFile>(engineFolder_.string(), kFileName, streamIndex_, 0);
    changed = true;
  }
  boost::system::error_code error;
  // Checked even when the directory is unchanged, so a folder removed between two steps is made
  // again.
  if (!fs::exists(engineFolder_, error)) {
    makeDirectories(engineFolder_);
  }
  return changed;
}

void SaveEngine::finishCsv() {
  // Several places may call this for the same stream; the flag lets only the first call after a
  // write start a new description.
  if (csvUnfinished_) {
    csvUnfinished_ = false;
    csvSaver_.startNewDescription();
  }
}

void SaveEngine::reportFailure(const Exception& e) {
  // Each error code is logged once in the engine's lifetime, but every failure reaches the
  // carrier. Call this only from a catch block: std::current_exception() is null elsewhere.
  if (loggedErrorCodes_.insert(e.errorCode()).second) {
    logging::LogRecord(logging::Severity::error) << describeException(e);
  }
  carrier_.handleException(std::current_exception());
}

void SaveEngine::publishFolder(const EngineRequestList& requests, bool& changed) {
  const fs::path folder = engineFolder_ / makeIndexedName(kFileName, streamIndex_);
  // `publishedFolder_` starts as the engine folder without a stream name, so the first flagged
  // request publishes even stream 0. Without the flag the change waits for a later step.
  if (folder != publishedFolder_ && !requests.empty() && requests.back().settingsFlag) {
    publishedFolder_ = folder;
    directoryParam_->setString(folder.string());
    changed = true;
  }
}

}  // namespace qvn
