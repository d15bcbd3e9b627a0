/*
 * Runs the public calls of a module by taking its mutex and forwarding to the matching private
 * virtual operation, whose body the derived class supplies. Two macros generate the method bodies:
 * one only locks, the other also lets the module raise an error before it answers. A result or an
 * exception from the operation passes through unchanged, and the mutex is released on either way
 * out.
 */
#include "modules/framework/core_module.hpp"

#include <utility>

namespace qvn {
CoreModule::CoreModule(std::string name, threading::ExceptionCarrier& carrier,
                       std::int64_t joinTimeoutMs)
    : threading::Runnable(std::move(name), carrier, joinTimeoutMs) {}

// Expands to the whole body of a method, since the lock is a local that must live until the
// return. The call is evaluated before the lock is destroyed, so a result returned by value is
// complete while other threads are still kept out. Returning a void expression is legal in a void
// method, so one macro serves both kinds.
#define QVN_LOCKED(call)                                    \
  std::lock_guard<std::recursive_mutex> lock(moduleMutex_); \
  return call

// A state query: the module may refuse it first.
#define QVN_QUERY(name, call)                               \
  std::lock_guard<std::recursive_mutex> lock(moduleMutex_); \
  checkStateQuery(name);                                    \
  return call

void CoreModule::execute() { QVN_LOCKED(doExecute()); }
void CoreModule::trigger() { QVN_LOCKED(doTrigger()); }
void CoreModule::finish() { QVN_LOCKED(doFinish()); }
// The check and the answer share one lock, so no other public call can come between them. When the
// check throws, doFinished is not reached.
bool CoreModule::finished() { QVN_QUERY("finished", doFinished()); }
double CoreModule::progress() { QVN_QUERY("progress", doProgress()); }
bool CoreModule::hasChangedSince(std::uint64_t& lastTimestamp) {
  QVN_LOCKED(doChangedSince(lastTimestamp));
}
void CoreModule::subscribe(const std::string& path) { QVN_LOCKED(doSubscribe(path)); }
void CoreModule::unsubscribe(const std::string& path) { QVN_LOCKED(doUnsubscribe(path)); }
std::vector<std::string> CoreModule::listNodes(const std::string& path, std::uint32_t flags) {
  QVN_LOCKED(doListNodes(path, flags));
}
std::string CoreModule::listNodesJSON(const std::string& path, std::uint32_t flags) {
  QVN_LOCKED(doListNodesJSON(path, flags));
}
void CoreModule::setVector(const std::string& path, const CoreVectorData& value) {
  QVN_LOCKED(doSet(path, value));
}
void CoreModule::setComplex(const std::string& path, std::complex<double> value) {
  QVN_LOCKED(doSet(path, value));
}
// The parameter type of the public method selects the doSet overload: an integer 3 passed here
// becomes 3.0 and is set as a double, while through setInt it stays an integer.
void CoreModule::setDouble(const std::string& path, double value) {
  QVN_LOCKED(doSet(path, value));
}
void CoreModule::setInt(const std::string& path, std::int64_t value) {
  QVN_LOCKED(doSet(path, value));
}
void CoreModule::setString(const std::string& path, const std::string& value) {
  QVN_LOCKED(doSet(path, value));
}
PathNodeMap CoreModule::get(const std::string& path) { QVN_LOCKED(doGet(path)); }
std::int64_t CoreModule::getInt(const std::string& path) { QVN_LOCKED(doGetInt(path)); }
double CoreModule::getDouble(const std::string& path) { QVN_LOCKED(doGetDouble(path)); }
std::complex<double> CoreModule::getComplex(const std::string& path) {
  QVN_LOCKED(doGetComplex(path));
}
std::string CoreModule::getString(const std::string& path) { QVN_LOCKED(doGetString(path)); }
CoreVectorData CoreModule::getVector(const std::string& path) { QVN_LOCKED(doGetVector(path)); }
void CoreModule::save(const std::string& fileName) { QVN_LOCKED(doSave(fileName)); }
void CoreModule::saveResults(const PathNodeMap& results, const std::string& fileName,
                             const SaveSettings& settings, const DeviceType& deviceType) {
  QVN_LOCKED(doSaveResults(results, fileName, settings, deviceType));
}
void CoreModule::read(PathNodeMap& out) { QVN_QUERY("read", doRead(out)); }
void CoreModule::readForIteration(const std::string& path) { QVN_LOCKED(doReadForIteration(path)); }
void CoreModule::selectNextNode(std::string& path, int& valueType, std::uint64_t& chunkCount) {
  QVN_LOCKED(doSelectNextNode(path, valueType, chunkCount));
}
// Only the reference is made under the mutex, which is free again once this returns. A caller that
// reads the entry while other threads use the module keeps them out with hold().
const CoreModule::NodeEntry& CoreModule::currentNode() { QVN_LOCKED(doCurrentNode()); }
PointerRepository& CoreModule::pointerRepository() { QVN_LOCKED(doGetPointerRepository()); }

#undef QVN_LOCKED
#undef QVN_QUERY

}  // namespace qvn
