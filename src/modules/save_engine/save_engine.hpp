#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/exception.hpp"
#include "foundation/shared_maker.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "save/base/save_settings.hpp"
#include "save/core/save_interface.hpp"
#include "save/csv/csv_saver.hpp"
#include "save/mat/mat_file.hpp"
#include "save/zview/zview_saver.hpp"

namespace qvn {

// One request of a queued chunk's request list.
struct EngineSaveRequest {
  // Where the chunk is cut, per device (device name, time stamp).
  std::vector<std::pair<std::string, std::uint64_t>> boundaries;
  // A later request's settings take part only with this flag; on the last
  // request it also lets the published folder change. For the cut: the
  // boundary opens a segment.
  bool settingsFlag = false;
  // With the settings flag on the last request: the chunk is saved whole.
  // For the cut: nodes without time stamps are not copied.
  bool wholeFlag = false;
  SaveSettings settings;
};
using EngineRequestList = std::vector<EngineSaveRequest>;

// Time limits and folders of the engine; tests shorten and redirect them.
struct SaveEngineOptions {
  std::chrono::milliseconds busySleep{1};
  std::chrono::milliseconds idleSleep{10};
  // Idle steps after which the recycler and the working chunks are dropped.
  std::uint64_t idleStepLimit = 200;
  // Where the ZView writer keeps its template; empty: the user's settings
  // folder.
  boost::filesystem::path templateFolder;
};

// The streaming saver module "saveEngine": chunks of node data wait in its
// queue with their save requests; each work step takes one chunk per path,
// cuts it by the requests and writes the pieces through long-lived savers
// (MAT, CSV, ZView; other formats through the save entry's writer table),
// into the folders "stream_NNN" of the engine folder. Publishes the
// read-only parameters "savedbytes", "queuedchunks", "fileformat" and
// "directory"; it never reads them.
//
// The savers belong to the module thread. The data mutex guards the queue,
// the working chunks, the recycler and the path lists, which a producer may
// fill from any thread; saving runs without it.
class SaveEngine : public BasicCoreModule, public SharedMaker<SaveEngine> {
 public:
  // `moduleDataFolder` empty: the application's data folder.
  SaveEngine(threading::ExceptionCarrier& carrier, ClientSession& session,
             const std::string& moduleDataFolder, const std::string& moduleSubFolder,
             SaveEngineOptions options = {});
  ~SaveEngine() override;

  // Module data folder / module sub folder.
  boost::filesystem::path enginePath() const;

  // For tests only (nothing in the library queues data): moves the first
  // chunk of every node to the back of the queue of its path, pushes the
  // request list (at least one request) and, when `pendingPaths` is not
  // empty, hands the engine a new path list.
  void queueForTests(const SaveNodeMap& chunks, EngineRequestList requests,
                     std::vector<std::string> pendingPaths = {});
  // Chunks kept for reuse (those of the first recycler node).
  std::uint64_t recycledChunks();
  // Request lists not yet taken by a work step.
  std::size_t queuedRequestLists();

 protected:
  void onStart() override;
  void run() override;
  void onStop() override;
  double doProgress() override { return 0.0; }

 private:
  bool doChangedSince(std::uint64_t& lastTimestamp) override;

  // What one step took from the queue under the data mutex.
  struct Step {
    bool taken = false;
    bool pathsChanged = false;
    EngineRequestList requests;
    SaveNodeMap group;
    bool changed = false;
  };
  Step takeStep();
  void recycleWorkingNodes();
  void saveStep(Step& step);
  std::vector<SaveSettings> collectSettings(const EngineRequestList& requests) const;
  // `saved` holds what the last group saved reported, also when a later
  // group fails.
  void splitIntoGroups(const Step& step, const std::vector<SaveSettings>& settings,
                       std::uint64_t& saved);
  std::uint64_t saveGroup(const SaveNodeMap& group, const SaveSettings& settings,
                          bool pathsChanged);
  bool directoryDiffers(const std::string& directory) const;
  bool updateDirectory(const std::string& directory);
  std::uint64_t writeGroup(const SaveNodeMap& group, const SaveSettings& settings);
  // Starts a new description for the next CSV stream; "structure.xml" is
  // rewritten after every CSV write, so nothing is left to write.
  void finishCsv();
  void reportFailure(const Exception& e);
  void publishFolder(const EngineRequestList& requests, bool& changed);

  threading::ExceptionCarrier& carrier_;
  const SaveEngineOptions options_;
  SaveNodeMap workingNodes_;
  SaveNodeMap incomingNodes_;
  std::deque<EngineRequestList> requestQueue_;
  SaveNodeMap recycler_;
  boost::filesystem::path engineFolder_;
  std::int64_t savedBytes_ = 0;
  std::int64_t queuedChunks_ = 0;
  std::vector<std::string> pendingPaths_;
  std::vector<std::string> currentPaths_;
  std::mutex dataMutex_;
  std::uint32_t fileFormat_ = static_cast<std::uint32_t>(SaveFileFormat::mat);
  CSVSaver csvSaver_;
  std::unique_ptr<MATFile> matSaver_;
  ZViewSaver zviewSaver_;
  bool csvUnfinished_ = false;
  bool segmentFinished_ = false;
  bool started_ = false;
  boost::filesystem::path publishedFolder_;
  std::uint64_t idleSteps_ = 0;
  std::set<int> loggedErrorCodes_;
  std::atomic<std::uint64_t> changeCounter_{0};
  std::uint64_t streamIndex_ = 0;
  // Chunk numbering of the formats written through the writer table.
  std::uint64_t writerOffset_ = 0;
  std::uint64_t writerOffsetStream_ = 0;
  std::shared_ptr<ModuleParamInt> savedBytesParam_;
  std::shared_ptr<ModuleParamInt> queuedChunksParam_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
};

}  // namespace qvn
