/*
 * Queues save requests from a module and writes them on a background thread. Both enqueue
 * functions build a request and push it under the mutex; tryRun takes the oldest one out and
 * writes it with the mutex released, through writeReporting and writeRequest to the save
 * interface. The queue and the stop flag are guarded by the mutex, while the pending count is
 * atomic and can be read without it. Stopping wakes the waiting thread, and what is left in the
 * queue is written by onStop or join.
 */
#include "save/core/save_background.hpp"

#include <algorithm>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/regex.hpp>

#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/scope_exit.hpp"

namespace qvn {
namespace {

bool isDevicePath(const std::string& path) {
  // Compiled once, on first use. "/DEV12/demods" matches; "/dev/demods" and "/dev12" do not.
  static const boost::regex pattern("^/dev[0-9]+/", boost::regex::icase);
  return boost::regex_search(path, pattern);
}

constexpr std::int32_t kAutosaveContinued =
    static_cast<std::int32_t>(SaveRequestKind::autosaveContinued);

}  // namespace

// The given map keeps its paths and nodes, but the nodes' chunks now belong to the returned
// clones.
SaveNodeMap transferNodeMap(const SaveNodeMap& nodes) {
  SaveNodeMap moved;
  for (const auto& [path, node] : nodes) {
    auto clone = node->cloneEmpty();
    node->transfer(clone, node->chunkCount());
    moved[path] = clone;
  }
  return moved;
}

SaveBackground::SaveBackground(std::string name, threading::ExceptionCarrier& carrier,
                               std::string subFolder, std::int64_t joinTimeoutMs)
    : Runnable(std::move(name), carrier, joinTimeoutMs),
      carrier_(carrier),
      saveInterface_(std::move(subFolder)) {
  // The save interface catches and logs an Exception itself, so writeReporting never sees it; this
  // sink is how such a failure still reaches the carrier.
  saveInterface_.setFailureSink(
      [this](const std::exception_ptr& failure) { carrier_.handleException(failure); });
}

SaveNodeMap SaveBackground::copyNodesSince(const SaveNodeMap& nodes) {
  SaveNodeMap copy;
  for (const auto& [path, node] : nodes) {
    // A path seen for the first time starts at 0. The reference lets the assignment below update
    // the stored mark directly.
    std::uint64_t& last = lastSavedChunk_[path];
    auto clone = node->cloneChunksSince(last);
    if (!clone->empty()) {
      // The mark moves when the copy is made, not when it is written, so the next request starts
      // behind these chunks even while this one is still waiting.
      last = clone->lastChunkHeader()->createdtimestamp;
      copy[path] = clone;
    }
  }
  return copy;
}

SaveNodeMap SaveBackground::copyNodesForSave(const SaveNodeMap& nodes, bool selectedOnly) {
  SaveNodeMap copy;
  for (const auto& [path, node] : nodes) {
    if (node->empty()) {
      continue;
    }
    auto clone = node->cloneEmpty();
    if (selectedOnly) {
      node->copySelectedTo(clone, node->chunkCount());
    } else {
      node->copyTo(clone, node->chunkCount());
    }
    copy[path] = clone;
    // Taken from the source node, not the clone, so it also covers chunks that a selected-only
    // copy left out. A continued automatic save queued next takes just the chunks made after this
    // point.
    lastSavedChunk_[path] = node->lastChunkHeader()->createdtimestamp;
  }
  return copy;
}

std::int64_t SaveBackground::enqueue(const SaveNodeMap& nodes, const std::string& fileName,
                                     const SaveSettings& settings, const std::string& moduleName,
                                     const DeviceType& deviceType) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With 201 requests waiting, one continued automatic save is dropped before the new one is
  // added, so the length stays at 201. Other kinds are never dropped; if only those are waiting,
  // the queue grows.
  if (queue_.size() > kMaxQueued && settings.kind == kAutosaveContinued) {
    const auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const SaveRequest& r) {
      return r.settings.kind == kAutosaveContinued;
    });
    if (oldest != queue_.end()) {
      queue_.erase(oldest);
      // A dropped request never gets to writeReporting, which otherwise lowers the count.
      --pendingSaves_;
      logging::LogRecord(logging::Severity::warning)
          << "Saving cannot keep up with the volume of data. Dropping oldest save request";
    }
  }
  SaveNodeMap copy =
      settings.kind == kAutosaveContinued
          ? copyNodesSince(nodes)
          : copyNodesForSave(nodes, settings.kind ==
                                        static_cast<std::int32_t>(SaveRequestKind::selectedChunks));
  push({fileName, settings, std::move(copy), moduleName, deviceType});
  lock.unlock();
  condition_.notify_one();
  // Read after unlocking, so the thread may already have finished this request and the result can
  // be 0.
  return pendingSaves_;
}

// Neither applies the queue limit nor moves the last-saved marks, unlike enqueue.
std::int64_t SaveBackground::enqueueTransfer(const SaveNodeMap& nodes, const std::string& fileName,
                                             const SaveSettings& settings,
                                             const std::string& moduleName,
                                             const DeviceType& deviceType) {
  std::unique_lock<std::mutex> lock(mutex_);
  push({fileName, settings, transferNodeMap(nodes), moduleName, deviceType});
  lock.unlock();
  condition_.notify_one();
  return pendingSaves_;
}

// The caller must hold the mutex. Counting before it is released keeps the thread from finishing a
// request that has not been counted yet.
void SaveBackground::push(SaveRequest request) {
  queue_.push_back(std::move(request));
  ++pendingSaves_;
}

void SaveBackground::markStopRequested() {
  {
    // Set under the mutex so that the flag cannot change between the waiting thread's test and its
    // sleep, which would lose the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  condition_.notify_all();
}

void SaveBackground::requestStop() {
  Runnable::requestStop();
  markStopRequested();
}

void SaveBackground::join() {
  Runnable::requestStop();
  markStopRequested();
  Runnable::join();
  // A module's last step may queue after the thread's final drain.
  writeQueued();
}

void SaveBackground::tryRun() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping and after each wake-up, so a request queued earlier is
  // not missed and a spurious wake-up does no harm.
  condition_.wait(lock, [this] { return !queue_.empty() || stopRequested_; });
  // On a stop the queue is left as it is; writeQueued drains it later.
  if (queue_.empty() || stopRequested_) {
    return;
  }
  SaveRequest request = std::move(queue_.front());
  queue_.pop_front();
  // Writing can take long; without the unlock the module would block in enqueue meanwhile.
  lock.unlock();
  writeReporting(request);
}

void SaveBackground::writeReporting(SaveRequest& request) {
  // Declared outside the try block, so it runs after the handlers: when the count falls, a failure
  // caught here is already with the carrier.
  const ScopeExit done([this] { --pendingSaves_; });
  try {
    writeRequest(request);
  } catch (const Exception& e) {
    logging::LogRecord(logging::Severity::error) << describeException(e);
    carrier_.handleException(std::current_exception());
  } catch (const boost::exception& e) {
    logging::LogRecord(logging::Severity::error)
        << "Boost exception: " << boost::diagnostic_information(e);
    carrier_.handleException(std::current_exception());
  } catch (const std::exception& e) {
    logging::LogRecord(logging::Severity::error)
        << "std::exception: " << boost::diagnostic_information(e);
    carrier_.handleException(std::current_exception());
  }
}

// Filters after moving the chunks out, so "/dev3/x" stays and "/module/x" is discarded. If no path
// remains, the save interface still makes the directory but writes nothing.
void SaveBackground::writeRequest(SaveRequest& request) {
  SaveNodeMap nodes = transferNodeMap(request.nodes);
  for (auto it = nodes.begin(); it != nodes.end();) {
    it = isDevicePath(it->first) ? std::next(it) : nodes.erase(it);
  }
  saveInterface_.save(nodes, request.settings.directory, request.fileName, request.settings,
                      request.moduleName, request.deviceType);
}

void SaveBackground::run() { tryRun(); }

void SaveBackground::onStop() {
  writeQueued();
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared only after draining; left set, it would make tryRun of a restarted thread return at
  // once without writing.
  stopRequested_ = false;
}

void SaveBackground::writeQueued() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Tested again under the lock after each write, so requests queued during a write are written
  // too.
  while (!queue_.empty()) {
    SaveRequest request = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    writeReporting(request);
    lock.lock();
  }
}

}  // namespace qvn
