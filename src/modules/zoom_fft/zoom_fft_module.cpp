/*
 * Turns polled demodulator samples into spectra in a worker loop. Subscribing marks demodulators,
 * onExecute() builds one engine for each marked one, and each step of run() feeds an event to the
 * engine of its path. When a transform falls due, the engine goes to a detached thread and polling
 * stops until that thread has ended, so worker and transform do not touch one engine at once. The
 * worker then puts the record into results_. Readers get these spectra by a handshake through
 * transfer_ while the module runs, and by a copy under commandMutex_ once finished_ is set.
 */
#include "modules/zoom_fft/zoom_fft_module.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "modules/framework/unit_number.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/make_empty_node.hpp"
#include "nodedata/qv_data.hpp"
#include "paths/node_path.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr const char* kModuleName = "zoomFFT";
constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr ModuleParamLimits<double> kAnyDouble{-kDoubleMax, kDoubleMax};
constexpr ModuleParamLimits<std::int64_t> kAnyInt{std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max()};
constexpr std::uint32_t kDemodSampleType = 3;
constexpr std::uint64_t kPollTimeoutMs = 500;
// Stays below 1 because full overlap would leave no new samples between two transforms.
constexpr double kMaxOverlap = 0.99;
constexpr int kTimeCritical = 2;
// Bounds each wait of a reader, so that a worker that has stopped is noticed without any
// notification from it.
constexpr auto kReadWaitSlice = std::chrono::milliseconds(100);
constexpr auto kTransformWait = std::chrono::milliseconds(100);

// The window kinds the window factory makes.
bool windowKind(std::int64_t kind) { return kind <= 4 || (kind >= 16 && kind <= 18); }

}  // namespace

ZoomFFTModule::ZoomFFTModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                             const std::string& baseDirectory, const std::string& saveText)
    : BasicCoreModule(kModuleName, carrier, session, baseDirectory, saveText),
      event_(std::make_shared<QVEvent>()),
      save_(carrier, saveText_, *this, &baseDirectory_, kModuleName, kModuleName) {
  // Runs in the body, when all members that the callbacks and value references point to exist.
  declareParameters();
}

ZoomFFTModule::~ZoomFFTModule() = default;

void ZoomFFTModule::declareParameters() {
  ModuleParamFactory factory = paramFactory();
  const auto restart = [this] { restartIfRunning(); };
  factory.makeStringParam("device", &device_, [this] { onDeviceChange(); });
  bitParam_ = factory.makeIntParam("bit", kAnyInt, 15, makeIntValueRef(&bit_),
                                   [this] { onBitChange(); });
  overlapParam_ = factory.makeDoubleParam("overlap", kAnyDouble, 0.0, makeValueRef(&overlap_),
                                          [this] { onOverlapChange(); });
  // A mode the transforms do not know is kept: the first transform raises it.
  factory.makeIntParam("mode", kAnyInt, 0, makeIntValueRef(&mode_), restart);
  // loopcount and endless take no restart: countLoop() reads them after each full-length spectrum,
  // so a change counts from the next one on.
  factory.makeIntParam("loopcount", kAnyInt, 1, makeIntValueRef(&loopcount_));
  factory.makeBoolParam("endless", kAnyInt, &endless_);
  factory.makeBoolParam("absolute", kAnyInt, &absolute_, restart);
  factory.makeDoubleParam("settling/time", kAnyDouble, 0.0, makeValueRef(&settlingTime_), restart);
  factory.makeDoubleParam("settling/tc", kAnyDouble, 0.0, makeValueRef(&settlingTc_), restart);
  // Bound to no variable: the callback reads the new value itself, and window_ changes only once
  // the value is accepted.
  windowParam_ = factory.makeVoidIntParam("window", kAnyInt, 1, [this] {
    onOptionChange(windowParam_, window_, 18, windowKind);
  });
}

// An empty device leaves the time base and device type as they were, which is 1/210e6 for the time
// base at first. Both cases restart a running module.
void ZoomFFTModule::onDeviceChange() {
  if (device_.empty()) {
    logging::LogRecord(logging::warning) << "No device available. Will use default value.";
  } else {
    timeBase_ = session().getTimeBase(PathSubstitutions("device", device_).resolve("/$device$/"));
    deviceType_ = getDeviceType(session(), device_);
  }
  restartIfRunning();
}

void ZoomFFTModule::onBitChange() {
  // 2^24 points is the largest transform; above it the ring and every
  // record would take gigabytes, and past 63 the shift is undefined.
  if (bit_ > detail::BinaryFFT::kMaxBit) {
    bitParam_->setSilent(static_cast<std::int64_t>(detail::BinaryFFT::kMaxBit));
  }
  restartIfRunning();
}

void ZoomFFTModule::onOverlapChange() {
  // NaN is handled first because std::clamp would hand it back unchanged. NaN also differs from
  // every number, so the test below then stores 0. Other examples: 1.5 becomes 0.99 and -0.2
  // becomes 0.
  const double clamped = std::isnan(overlap_) ? 0.0 : std::clamp(overlap_, 0.0, kMaxOverlap);
  if (clamped != overlap_) {
    overlapParam_->setSilent(clamped);
  }
  restartIfRunning();
}

void ZoomFFTModule::onOptionChange(const std::shared_ptr<ModuleParamInt>& param,
                                   std::int64_t& setting, std::int64_t limit,
                                   bool (*accepted)(std::int64_t)) {
  const std::int64_t value = param->getInt();
  // The lower bound must be tested here, since windowKind() alone accepts negative numbers. With a
  // limit of 18, 17 passes, 7 fails the last test and 19 the second.
  if (value < 0 || value > limit || !accepted(value)) {
    param->setSilent(setting);
    return;
  }
  if (value != setting) {
    setting = value;
    restartIfRunning();
  }
}

std::string ZoomFFTModule::deviceKey() const { return boost::algorithm::to_lower_copy(device_); }

void ZoomFFTModule::onStart() {
  setPriorityOfCurrentThread(kTimeCritical);
  save_.start();
}

// A failed sync is only logged, so the subscription still goes ahead.
void ZoomFFTModule::onBeforeSubscribe(const std::string&, bool) {
  try {
    session().sync();
  } catch (const QVAPIException&) {
    logging::LogRecord(logging::warning) << "Flush command failed.";
  }
}

// Each return gives an engaged optional that holds a null pointer, which differs from
// std::nullopt. Internal subscriptions end at once and mark nothing.
std::optional<std::shared_ptr<ModuleSigInfo>> ZoomFFTModule::onSubscribe(
    const PathSignalPair& pair, bool internal) {
  if (internal) {
    return std::shared_ptr<ModuleSigInfo>();
  }
  PathSubstitutions substitutions("device", extractDeviceFromPath(pair.path));
  // Group 1 is the path up to the leaf and group 2 the demodulator index: "/dev12/demods/3/sample"
  // gives 3. The end anchor leaves out other leaves, and an index given as a wildcard does not
  // match.
  static const boost::regex kSamplePattern("(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$",
                                           boost::regex::icase);
  boost::smatch match;
  if (boost::regex_search(pair.path, match, kSamplePattern)) {
    logging::LogRecord(logging::status) << "what1: " << match.str(1) << ", what2: " << match.str(2);
    const std::uint64_t index = parseUnitNumber(match.str(2));
    // The limit also bounds the resize below, which makes room up to the index: 9 takes the
    // initial eight entries to ten.
    if (index < kUnitCountLimit) {
      if (entries_.size() <= index) {
        entries_.resize(index + 1);
      }
      entries_[index].subscribed = true;
      substitutions.set("demod", std::to_string(index));
      // Changes of these two settings have to arrive as events, because processSetting() passes
      // them on to the engine.
      performSubscribe(substitutions.resolve("/$device$/demods/$demod$/order"), true);
      performSubscribe(substitutions.resolve("/$device$/demods/$demod$/timeconstant"), true);
    } else {
      logging::LogRecord(logging::warning)
          << "The demodulator index '" << match.str(2) << "' of " << pair.path
          << " is out of range; no spectrum will be made for it.";
    }
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void ZoomFFTModule::onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>&,
                                  bool internal) {
  // Only the marks are cleared here; engines already built stay in use until the next onExecute().
  if (!internal && isRootWildcard(pair.toString())) {
    for (DemodulatorEntry& entry : entries_) {
      entry.subscribed = false;
    }
  }
}

void ZoomFFTModule::onExecute() {
  progress_ = 0.0;
  // Clearing engines_ does not pull the engine from under a running transform, since its job holds
  // a reference. transform_ itself stays set, so run() waits for the old thread to end before it
  // polls for the new engines.
  dropTransform();
  engines_.clear();
  const std::string device = deviceKey();
  if (!device.empty()) {
    PathSubstitutions substitutions("device", device);
    for (std::size_t index = 0; index < entries_.size(); ++index) {
      DemodulatorEntry& entry = entries_[index];
      if (!entry.subscribed) {
        continue;
      }
      substitutions.set("demod", std::to_string(index));
      const auto node = [&](const char* leaf) {
        return NodePath(substitutions.resolve(std::string("/$device$/demods/$demod$/") + leaf));
      };
      // Read at execution so that the engine starts from the device's present values; later
      // changes come through processSetting().
      entry.timeConstant = session().getDouble(node("timeconstant"));
      entry.order = session().getInt(node("order"));
      // The key has to equal the lower-case path that run() looks up, hence the lower-case device
      // name from deviceKey().
      engines_[substitutions.resolve("/$device$/demods/$demod$/sample")] =
          std::make_shared<detail::BinaryFFT>(bit_, mode_, absolute_, overlap_, entry.timeConstant,
                                              entry.order, timeBase_,
                                              static_cast<std::int32_t>(window_));
      logging::LogRecord(logging::debug)
          << "Will execute zoomFFT on following demodulator " << index;
    }
    demodPrefix_ = substitutions.resolve("/$device$/demods");
  }
  // chunkComplete_ needs no reset here: resultNode() clears it when it makes the first node of the
  // new run.
  results_.clear();
  loopCount_ = 0;
}

// One step of the worker. A finished transform is collected before the branches, so its engine can
// take samples again in the same step. Saving and reads are served at the end of each step, also
// while the module is finished or waits for a transform.
void ZoomFFTModule::run() {
  processCommands();
  collectTransform();
  if (finished_ || device_.empty()) {
    pause(std::chrono::milliseconds(10));
  } else if (transform_) {
    // Its end wakes the worker, as a caller does.
    pause(kTransformWait);
  } else {
    QVEvent& event = *event_;
    session().pollEvent(event, kPollTimeoutMs);
    const std::string path = eventPathLowerCase(event);
    if (eventHasData(event) && event.valueType == kDemodSampleType) {
      // Samples of a path without an engine are dropped.
      const auto engine = engines_.find(path);
      if (engine != engines_.end()) {
        processSamples(engine->second, path);
      }
    } else if (eventHasData(event)) {
      processSetting(path);
    } else {
      // Keeps the loop from spinning when polls come back at once without data.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  LazyDeviceType deviceType(deviceType_);
  save_.saveIfRequested(results_, deviceType);
  serveTransfer();
}

void ZoomFFTModule::processSamples(const std::shared_ptr<detail::BinaryFFT>& engine,
                                   const std::string& path) {
  const QVEvent& event = *event_;
  // The engine needs this order: append, decide the length, then transform and fill the record,
  // the last two on the job's thread.
  engine->appendSamples(event);
  if (engine->decideTransform()) {
    const auto* samples = static_cast<const QVDemodSample*>(static_cast<const void*>(event.data));
    // The spectrum carries the time of the event's last sample. It is read now because the next
    // poll reuses the event.
    startTransform(engine, path, samples[event.count - 1].timestamp);
  }
}

// The job owns what it touches, so that a dropped one may end after the
// module is gone.
struct ZoomFFTModule::TransformJob {
  std::shared_ptr<detail::BinaryFFT> engine;
  std::string path;
  std::uint64_t timestamp = 0;
  std::function<void(std::uint64_t)> hook;
  std::shared_ptr<WorkerWake> wake;
  CoreSpectrumWave record{1, 0};
  std::exception_ptr error;
  std::atomic<bool> ended{false};

  void run() {
    // An exception that leaves a thread's function ends the process, so it is stored and rethrown
    // on the worker by collectTransform().
    try {
      if (hook) {
        hook(engine->currentLength());
      }
      engine->doFFT();
      engine->fillSpectrum(record);
    } catch (...) {
      error = std::current_exception();
    }
    // Set only after record and error are written, because the worker reads both without a lock
    // once it sees this flag. The wake follows, so that the woken worker finds the flag set.
    ended = true;
    wake->wake();
  }
};

void ZoomFFTModule::startTransform(const std::shared_ptr<detail::BinaryFFT>& engine,
                                   const std::string& path, std::uint64_t timestamp) {
  auto job = std::make_shared<TransformJob>();
  job->engine = engine;
  job->path = path;
  job->timestamp = timestamp;
  job->hook = transformHook_;
  job->wake = workerWake();
  // The thread's copy of the pointer keeps the job alive when the module lets go of it. transform_
  // is set afterwards, so a failure to start the thread leaves no job that would never end.
  std::thread([job] { job->run(); }).detach();
  transform_ = std::move(job);
  transformWanted_ = true;
}

void ZoomFFTModule::collectTransform() {
  if (!transform_ || !transform_->ended) {
    return;
  }
  // The slot is emptied before anything can throw; otherwise a failed transform would be collected
  // again in each step.
  const std::shared_ptr<TransformJob> job = std::move(transform_);
  transform_.reset();
  // A dropped transform is discarded together with its error.
  if (!transformWanted_) {
    return;
  }
  if (job->error) {
    std::rethrow_exception(job->error);
  }
  const detail::BinaryFFT& engine = *job->engine;
  // A finished module's readers copy the results under this mutex.
  std::lock_guard<std::mutex> lock(commandMutex_);
  // Readers of a finished module use the shared nodes after they release the mutex, so the nodes
  // are replaced before this late spectrum changes them.
  if (finished_) {
    detachResultsFromReaders();
  }
  const std::shared_ptr<SpectrumNode> node = resultNode(job->path, engine.isFullLength());
  if (node->chunkCount() == 0) {
    node->growBy(1);
  }
  // The last chunk may be in a reader's hands: it is replaced, never changed.
  std::shared_ptr<SpectrumNode::Chunk>& last = node->chunks().back();
  auto chunk = std::make_shared<SpectrumNode::Chunk>();
  static_cast<ChunkStatus&>(*chunk) = *last;
  if (last->header) {
    *chunk->header = *last->header;
  }
  // The old samples are not carried over, so the chunk holds just this record: a 32-point spectrum
  // takes the place of the 16-point one.
  chunk->samples.push_back(std::move(job->record));
  last = std::move(chunk);
  dataTimestamp_ = job->timestamp;
  node->setLastTimestamp(dataTimestamp_);
  // With bit 15, a transform of 1024 points gives 1024 / 32768, about 0.03.
  progress_ = static_cast<double>(engine.currentLength()) /
              static_cast<double>(engine.fullLength());
  // Last: a caller who sees the module finished reads the last spectrum's progress.
  if (engine.isFullLength()) {
    countLoop();
  }
}

// Each node gets a new object and its own list of chunks, while the chunks themselves stay shared.
// That is enough because collectTransform() swaps a chunk in the list and does not write to it.
void ZoomFFTModule::detachResultsFromReaders() {
  for (auto& [path, node] : results_) {
    auto own = std::static_pointer_cast<SpectrumNode>(node->cloneEmpty());
    own->setPath(path);
    own->chunks() = static_cast<SpectrumNode&>(*node).chunks();
    node = std::move(own);
  }
}

std::shared_ptr<ZoomFFTModule::SpectrumNode> ZoomFFTModule::resultNode(const std::string& path,
                                                                      bool fullLength) {
  std::shared_ptr<QvNode>& entry = results_[path];
  if (!entry) {
    auto node = std::make_shared<SpectrumNode>(true);
    node->setMultiChunk(true);
    node->setEquisampled(true);
    node->setPath(path);
    entry = node;
    // The first chunk of a new node counts as open, so coarse spectra and the first full-length
    // one land in it.
    chunkComplete_ = false;
  } else if (fullLength && chunkComplete_) {
    // A second full-length spectrum opens a new chunk instead of replacing the first. The flag is
    // shared by the demodulators, so all nodes are grown together.
    growAllNodes(results_);
    chunkComplete_ = false;
  }
  return std::static_pointer_cast<SpectrumNode>(entry);
}

void ZoomFFTModule::countLoop() {
  ++loopCount_;
  chunkComplete_ = true;
  // The count runs over all demodulators: with loopcount 2, one full-length spectrum from each of
  // two ends the run. A loopcount of 0 ends it after the first, like 1.
  if (!endless_ && loopCount_ >= loopcount_) {
    finished_.exchange(true);
    logging::LogRecord(logging::status)
        << "Finished loop " << loopCount_ << " out of " << loopcount_;
  }
}

void ZoomFFTModule::processSetting(const std::string& path) {
  if (demodPrefix_.empty() || !boost::algorithm::starts_with(path, demodPrefix_)) {
    return;
  }
  std::vector<std::string> levels;
  boost::algorithm::split(levels, path, [](char c) { return c == '/'; });
  // The leading slash gives an empty first level, so "/dev12/demods/0/order" splits into five,
  // with the index at 3 and the leaf at 4. Deeper or shorter paths are ignored.
  if (levels.size() != 5) {
    return;
  }
  PathSubstitutions substitutions("demodpath", demodPrefix_);
  substitutions.set("demod", levels[3]);
  const auto engine = engines_.find(substitutions.resolve("$demodpath$/$demod$/sample"));
  if (engine == engines_.end()) {
    return;
  }
  const std::string& name = levels[4];
  // Called only for the two leaves whose value is used.
  const auto value = [this] { return eventValueAsDouble(*event_, session().apiLevel()); };
  if (name == "timeconstant") {
    engine->second->setTimeConstant(value());
  } else if (name == "order") {
    engine->second->setOrder(static_cast<std::int64_t>(value()));
  } else if (name != "rate") {
    return;
  }
  engine->second->reset();
}

void ZoomFFTModule::serveTransfer() {
  {
    // The mutex is released before the save below. A reader in a timed wait needs it to wake up
    // and check its deadline, so a slow save must not hold it.
    std::lock_guard<std::mutex> lock(transferMutex_);
    if (!transferRequested_) {
      return;
    }
  }
  LazyDeviceType deviceType(deviceType_);
  save_.saveOnRead(results_, deviceType);
  {
    std::lock_guard<std::mutex> lock(transferMutex_);
    transfer_.clear();
    if (finished_) {
      // A finished module keeps its results, so the nodes are shared with the reader and later
      // reads find them again.
      transfer_ = results_;
    } else {
      // While running, the history moves to the reader and the next read gets only what came after
      // it.
      std::swap(transfer_, results_);
      results_.clear();
      if (!chunkComplete_) {
        // The spectrum in progress goes on in the next step, in a chunk
        // shared with the reader rather than copied (see collectTransform).
        for (const auto& [path, node] : transfer_) {
          if (!node->empty()) {
            auto kept = std::static_pointer_cast<SpectrumNode>(node->cloneEmpty());
            kept->chunks().push_back(static_cast<SpectrumNode&>(*node).chunks().back());
            results_[path] = std::move(kept);
          }
        }
      }
    }
    transferRequested_ = false;
    transferDone_ = true;
  }
  transferCondition_.notify_one();
}

void ZoomFFTModule::readSpecifics(PathNodeMap& out) {
  // Runs on the caller's thread. With no results, out is left as it was.
  if (finished_) {
    std::lock_guard<std::mutex> lock(commandMutex_);
    if (!results_.empty()) {
      out = results_;
    }
    return;
  }
  if (isStopped() && endedLeavingResults()) {
    // No worker will serve the read: the caller takes the spectra as they stand.
    out.clear();
    results_.swap(out);
    return;
  }
  std::unique_lock<std::mutex> lock(transferMutex_);
  if (isStopped()) {
    return;
  }
  // A transfer that was served after an earlier read timed out is still waiting here and is taken
  // at once.
  if (!transferDone_) {
    transferRequested_ = true;
    wakeWorker();
    const auto deadline = std::chrono::steady_clock::now() + readTimeout_;
    // The loop covers spurious wake-ups and a worker that stops. The wait releases transferMutex_,
    // which serveTransfer() needs to fill transfer_.
    while (!transferDone_ && !isStopped()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        break;
      }
      transferCondition_.wait_for(
          lock, std::min<std::chrono::steady_clock::duration>(kReadWaitSlice, deadline - now));
    }
  }
  if (!transferDone_) {
    if (!isStopped()) {
      // The module thread serves this transfer later; the next read takes it.
      BOOST_THROW_EXCEPTION(QVAPIException("Timeout during read."));
    }
    logging::LogRecord(logging::warning) << "Thread exited during transfer lock of zoom FFT.";
  }
  transferDone_ = false;
  std::swap(out, transfer_);
}

}  // namespace qvn
