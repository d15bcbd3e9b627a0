#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "foundation/shared_maker.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "foundation/threading/runnable.hpp"
#include "paths/device_type.hpp"
#include "save/base/save_settings.hpp"
#include "save/core/save_interface.hpp"

namespace qvn {

// One queued save: its own copy of the node data and of the settings.
struct SaveRequest {
  std::string fileName;
  SaveSettings settings;
  SaveNodeMap nodes;
  std::string moduleName;
  DeviceType deviceType;
};

// The background save thread of a data module: the module queues requests,
// the thread writes them oldest first through the save entry. Only device
// nodes ("/dev" + digits + "/", any case) are saved. A failed save is logged
// at error and handed to the exception carrier, so the module's next call
// reports it. pendingCount counts the queued requests and the one being
// written: 0 means everything queued has been written (or has failed).
//
// The queueing operations and pendingCount are called by the module thread;
// the save thread writes without holding the lock. Requests still queued
// when the thread is stopped are written before it ends, those queued later
// by join, and a stopped thread can be started again.
class SaveBackground : public threading::Runnable, public SharedMaker<SaveBackground> {
 public:
  static constexpr std::int64_t kJoinTimeoutMs = 10000;
  // Above this many queued requests an automatic save (kind 2) drops the
  // oldest queued automatic save.
  static constexpr std::size_t kMaxQueued = 200;

  SaveBackground(std::string name, threading::ExceptionCarrier& carrier, std::string subFolder,
                 std::int64_t joinTimeoutMs = kJoinTimeoutMs);

  // Queues a copy of the nodes, by kind: the chunks made since the path's
  // last saved chunk (kind 2; a path without new chunks is left out), the
  // selected chunks (kind 1) or every chunk. Nodes without chunks are left
  // out. Returns the pending count.
  std::int64_t enqueue(const SaveNodeMap& nodes, const std::string& fileName,
                       const SaveSettings& settings, const std::string& moduleName,
                       const DeviceType& deviceType);
  // Queues the nodes' chunks, moved out of the given nodes. Returns the
  // pending count.
  std::int64_t enqueueTransfer(const SaveNodeMap& nodes, const std::string& fileName,
                               const SaveSettings& settings, const std::string& moduleName,
                               const DeviceType& deviceType);
  std::int64_t pendingCount() const { return pendingSaves_; }

  void requestStop() override;
  void join() override;

  // One work step: waits for a request (or a stop) and writes it.
  void tryRun();

 protected:
  void run() override;
  // Writes what is still queued, then lets a restart take requests again.
  void onStop() override;

 private:
  void push(SaveRequest request);
  void markStopRequested();
  // Writes every queued request, on the calling thread.
  void writeQueued();
  void writeRequest(SaveRequest& request);
  // Writes one request, logging a failure and handing it to the carrier.
  void writeReporting(SaveRequest& request);
  SaveNodeMap copyNodesSince(const SaveNodeMap& nodes);
  SaveNodeMap copyNodesForSave(const SaveNodeMap& nodes, bool selectedOnly);

  threading::ExceptionCarrier& carrier_;
  std::deque<SaveRequest> queue_;
  std::atomic<std::int64_t> pendingSaves_{0};
  bool stopRequested_ = false;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::map<std::string, std::uint64_t> lastSavedChunk_;
  SaveInterface saveInterface_;
};

// Moves every chunk of the nodes into empty clones.
SaveNodeMap transferNodeMap(const SaveNodeMap& nodes);

}  // namespace qvn
