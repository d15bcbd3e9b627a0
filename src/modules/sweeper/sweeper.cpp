/*
 * Passes module calls on to an implementation object that is picked once, from the families of the
 * first devices it hears of. Until then a NullSweeper stands in. Setting "device" or a "gridnode"
 * that names a device, or subscribing a path, first goes through selectImplementation and is then
 * forwarded, so the call that triggers the choice also reaches the chosen module.
 * implementationMutex_ guards the pointer and the flags beside it; forwarded calls copy the
 * pointer under the lock and run after its release.
 */
#include "modules/sweeper/sweeper.hpp"

#include <algorithm>
#include <utility>

#include "foundation/exception.hpp"
#include "modules/framework/module_param.hpp"
#include "modules/sweeper/device_lists.hpp"
#include "modules/sweeper/general_sweeper.hpp"
#include "modules/sweeper/null_sweeper.hpp"
#include "modules/sweeper/wmb_sweeper.hpp"
#include "modules/sweeper/wmb_sweeper_nodes.hpp"
#include "paths/device_type.hpp"
#include "paths/path_helpers.hpp"

namespace qvn {

std::shared_ptr<CoreModule> makeSweeperModule(const std::vector<std::string>& serials,
                                              const std::string& moduleName,
                                              threading::ExceptionCarrier& carrier,
                                              ClientSession& session,
                                              const std::string& baseDirectory,
                                              const std::string& saveText) {
  const DeviceFamilySet families = deviceFamiliesOf(deviceTypesOf(serials, session));
  // all_of holds for an empty set, so serials that yield no family get the general sweeper too.
  if (std::all_of(families.begin(), families.end(), isGeneralSweeperFamily)) {
    return std::make_shared<GeneralSweeper>(moduleName, carrier, session, baseDirectory,
                                            saveText);
  }
  // A set that has a family failing the first test and a family failing this one gets no
  // implementation and ends in the exception below.
  if (!families.empty() && std::all_of(families.begin(), families.end(), isWmbSweeperFamily)) {
    return std::make_shared<WmbSweeper>(moduleName, carrier, session, baseDirectory, saveText);
  }
  BOOST_THROW_EXCEPTION(QVAPIException(unsupportedFamiliesMessage(families)));
}

// The NullSweeper is there from the start, so implementation_ is never null and the forwards need
// no check. It is not added as a child; only a chosen implementation is.
Sweeper::Sweeper(threading::ExceptionCarrier& carrier, ClientSession& session,
                 std::string baseDirectory, std::string saveText)
    : CoreModule("sweep", carrier),
      carrier_(carrier),
      session_(session),
      baseDirectory_(std::move(baseDirectory)),
      saveText_(std::move(saveText)),
      implementation_(std::make_shared<NullSweeper>(carrier)) {}

Sweeper::~Sweeper() = default;

// Returns a copy of the pointer, so the object outlives the caller's statement even if
// selectImplementation replaces it meanwhile.
std::shared_ptr<CoreModule> Sweeper::implementation() const {
  std::lock_guard<std::mutex> lock(implementationMutex_);
  return implementation_;
}

// The lock is held while the devices are looked up and the module is built, so a second caller
// waits and then finds the choice made. The mutex is not recursive: the function passed in must
// not call implementation().
void Sweeper::selectImplementation(const std::function<std::vector<std::string>()>& devices) {
  std::lock_guard<std::mutex> lock(implementationMutex_);
  if (!awaitingDevice_) {
    return;
  }
  // When the lookup or the factory throws, nothing has been assigned yet: the NullSweeper stays,
  // awaitingDevice_ stays true, and a later device list can still choose.
  auto chosen =
      makeSweeperModule(devices(), "sweep", carrier_, session_, baseDirectory_, saveText_);
  implementation_ = chosen;
  awaitingDevice_ = false;
  addChild(chosen);
}

void Sweeper::onStart() {
  stopLoop();
  std::lock_guard<std::mutex> lock(implementationMutex_);
  // A loaded machine may run the first start's thread only after a lost
  // server ended the implementation: starting it again then would meet the
  // dead connection and leave a second error for the module's one loss.
  const bool restart = std::exchange(startedBefore_, true);
  // The first start finds startedBefore_ false and skips this; a later one restarts only a chosen
  // implementation that is not running. The NullSweeper is never restarted here.
  if (restart && !awaitingDevice_ && !implementation_->isRunning()) {
    // A stop request detached it from the tree; its join lets it start again.
    implementation_->join();
    addChild(implementation_);
  }
}

// implementation() has released the lock before its join waits, so other threads can still forward
// calls in the meantime.
void Sweeper::join() {
  CoreModule::join();
  implementation()->join();
}

// These three answer for the implementation, not for the facade, whose own loop onStart ends.
bool Sweeper::threw() const { return implementation()->threw(); }
bool Sweeper::isStopped() const { return implementation()->isStopped(); }
bool Sweeper::isRunning() const { return implementation()->isRunning(); }

void Sweeper::doSet(const std::string& path, const std::string& value) {
  // Dropping the first character lets a path built as "/device" compare equal to "device".
  const std::string name = makeModuleParamPath("sweep", path).substr(1);
  if (name == "device") {
    selectImplementation([&] { return splitDevices(value); });
  } else if (name == "gridnode") {
    // A multiband grid node names its device as "/dev8.multiband/...": the
    // serial is the part before the dot, as the WMB sweeper reads it.
    const std::string gridNode = WmbSweeperNodes::normalizeMultibandGridNode(value);
    // A grid node from which no device can be extracted leaves the choice open and is only
    // forwarded.
    if (!extractDeviceFromPath(gridNode).empty()) {
      selectImplementation([&] { return devicesFromPath(gridNode, session_); });
    }
  }
  // Read after the selection, so a newly chosen implementation receives the value, in its original
  // text and not as the normalized grid node. If the selection throws, the value is not forwarded.
  implementation()->setString(path, value);
}

void Sweeper::doSubscribe(const std::string& path) {
  // The lambda captures by reference, which holds because it runs, if at all, before
  // selectImplementation returns.
  selectImplementation([&] { return devicesFromPath(path, session_); });
  implementation()->subscribe(path);
}

void Sweeper::doExecute() { implementation()->execute(); }
void Sweeper::doTrigger() { implementation()->trigger(); }
void Sweeper::doFinish() { implementation()->finish(); }
bool Sweeper::doFinished() { return implementation()->finished(); }
double Sweeper::doProgress() { return implementation()->progress(); }
// The timestamp travels by reference, so a change the implementation makes to it reaches the
// caller.
bool Sweeper::doChangedSince(std::uint64_t& lastTimestamp) {
  return implementation()->hasChangedSince(lastTimestamp);
}
void Sweeper::doUnsubscribe(const std::string& path) { implementation()->unsubscribe(path); }
std::vector<std::string> Sweeper::doListNodes(const std::string& path, std::uint32_t flags) {
  return implementation()->listNodes(path, flags);
}
std::string Sweeper::doListNodesJSON(const std::string& path, std::uint32_t flags) {
  return implementation()->listNodesJSON(path, flags);
}
void Sweeper::doSet(const std::string& path, const CoreVectorData& value) {
  implementation()->setVector(path, value);
}
void Sweeper::doSet(const std::string& path, std::complex<double> value) {
  implementation()->setComplex(path, value);
}
void Sweeper::doSet(const std::string& path, double value) {
  implementation()->setDouble(path, value);
}
void Sweeper::doSet(const std::string& path, std::int64_t value) {
  implementation()->setInt(path, value);
}
PathNodeMap Sweeper::doGet(const std::string& path) { return implementation()->get(path); }
std::int64_t Sweeper::doGetInt(const std::string& path) { return implementation()->getInt(path); }
double Sweeper::doGetDouble(const std::string& path) { return implementation()->getDouble(path); }
std::complex<double> Sweeper::doGetComplex(const std::string& path) {
  return implementation()->getComplex(path);
}
std::string Sweeper::doGetString(const std::string& path) {
  return implementation()->getString(path);
}
CoreVectorData Sweeper::doGetVector(const std::string& path) {
  return implementation()->getVector(path);
}
void Sweeper::doSave(const std::string& fileName) { implementation()->save(fileName); }
void Sweeper::doSaveResults(const PathNodeMap& results, const std::string& fileName,
                            const SaveSettings& settings, const DeviceType& deviceType) {
  implementation()->saveResults(results, fileName, settings, deviceType);
}
void Sweeper::doRead(PathNodeMap& out) { implementation()->read(out); }
void Sweeper::doReadForIteration(const std::string& path) {
  implementation()->readForIteration(path);
}
void Sweeper::doSelectNextNode(std::string& path, int& valueType, std::uint64_t& chunkCount) {
  implementation()->selectNextNode(path, valueType, chunkCount);
}
// The pointer copy ends with this statement, so the returned reference relies on implementation_
// to keep the object alive. The same goes for the pointer repository below.
const CoreModule::NodeEntry& Sweeper::doCurrentNode() { return implementation()->currentNode(); }
PointerRepository& Sweeper::doGetPointerRepository() {
  return implementation()->pointerRepository();
}

}  // namespace qvn
