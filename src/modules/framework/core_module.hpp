#pragma once

#include <complex>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threading/exception_carrier.hpp"
#include "foundation/threading/runnable.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/path_node_map.hpp"
#include "paths/device_type.hpp"
#include "save/base/save_settings.hpp"

namespace qvn {

class PointerRepository;

// The interface through which the API session (and modules that drive other
// modules) use a measurement module: a worker thread named after the module,
// with public calls that each hold the module's recursive mutex for their
// whole duration and forward to one private virtual operation. Calls from
// several threads therefore run one after the other, a call may make another
// public call on the same thread, and an exception leaves the mutex free.
// The module's own worker thread never takes the mutex. Public calls may come
// at any time while the module exists, also after its thread has ended.
// Modules live in std::shared_ptr.
class CoreModule : public threading::Runnable {
 public:
  // One entry of the result iteration: a path and its node data.
  using NodeEntry = PathNodeMap::value_type;

  static constexpr std::int64_t kJoinTimeoutMs = 10000;

  void execute();
  void trigger();
  void finish();
  bool finished();
  double progress();
  bool hasChangedSince(std::uint64_t& lastTimestamp);
  void subscribe(const std::string& path);
  void unsubscribe(const std::string& path);
  std::vector<std::string> listNodes(const std::string& path, std::uint32_t flags);
  std::string listNodesJSON(const std::string& path, std::uint32_t flags);
  void setVector(const std::string& path, const CoreVectorData& value);
  void setComplex(const std::string& path, std::complex<double> value);
  void setDouble(const std::string& path, double value);
  void setInt(const std::string& path, std::int64_t value);
  void setString(const std::string& path, const std::string& value);
  PathNodeMap get(const std::string& path);
  std::int64_t getInt(const std::string& path);
  double getDouble(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  std::string getString(const std::string& path);
  CoreVectorData getVector(const std::string& path);
  void save(const std::string& fileName);
  // Queues the given results for the module's save thread, written with the
  // settings into the module's save directory.
  void saveResults(const PathNodeMap& results, const std::string& fileName,
                   const SaveSettings& settings, const DeviceType& deviceType);
  void read(PathNodeMap& out);
  void readForIteration(const std::string& path);
  void selectNextNode(std::string& path, int& valueType, std::uint64_t& chunkCount);
  const NodeEntry& currentNode();
  PointerRepository& pointerRepository();
  // Keeps other threads' calls out for a sequence of this thread's calls,
  // such as copying from the selected node into the repository.
  std::unique_lock<std::recursive_mutex> hold() {
    return std::unique_lock<std::recursive_mutex>(moduleMutex_);
  }

 protected:
  // The module's worker thread is named after it; escaped errors go to the
  // carrier; join waits at most joinTimeoutMs (tests shorten it).
  CoreModule(std::string name, threading::ExceptionCarrier& carrier,
             std::int64_t joinTimeoutMs = kJoinTimeoutMs);

  // Under the mutex, before finished, progress and read: raises when the
  // module can no longer answer them (callers poll them until done). Nothing
  // by default.
  virtual void checkStateQuery(const std::string& /*call*/) {}

 private:
  virtual void doExecute() = 0;
  virtual void doTrigger() = 0;
  virtual void doFinish() = 0;
  virtual bool doFinished() = 0;
  virtual double doProgress() = 0;
  virtual bool doChangedSince(std::uint64_t& lastTimestamp) = 0;
  virtual void doSubscribe(const std::string& path) = 0;
  virtual void doUnsubscribe(const std::string& path) = 0;
  virtual std::vector<std::string> doListNodes(const std::string& path, std::uint32_t flags) = 0;
  virtual std::string doListNodesJSON(const std::string& path, std::uint32_t flags) = 0;
  virtual void doSet(const std::string& path, const CoreVectorData& value) = 0;
  virtual void doSet(const std::string& path, std::complex<double> value) = 0;
  virtual void doSet(const std::string& path, double value) = 0;
  virtual void doSet(const std::string& path, std::int64_t value) = 0;
  virtual void doSet(const std::string& path, const std::string& value) = 0;
  virtual PathNodeMap doGet(const std::string& path) = 0;
  virtual std::int64_t doGetInt(const std::string& path) = 0;
  virtual double doGetDouble(const std::string& path) = 0;
  virtual std::complex<double> doGetComplex(const std::string& path) = 0;
  virtual std::string doGetString(const std::string& path) = 0;
  virtual CoreVectorData doGetVector(const std::string& path) = 0;
  virtual void doSave(const std::string& fileName) = 0;
  virtual void doSaveResults(const PathNodeMap& results, const std::string& fileName,
                             const SaveSettings& settings, const DeviceType& deviceType) = 0;
  virtual void doRead(PathNodeMap& out) = 0;
  virtual void doReadForIteration(const std::string& path) = 0;
  virtual void doSelectNextNode(std::string& path, int& valueType, std::uint64_t& chunkCount) = 0;
  virtual const NodeEntry& doCurrentNode() = 0;
  virtual PointerRepository& doGetPointerRepository() = 0;

  std::recursive_mutex moduleMutex_;
};

}  // namespace qvn
