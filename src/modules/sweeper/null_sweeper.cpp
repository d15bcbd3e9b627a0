#include "modules/sweeper/null_sweeper.hpp"

#include <algorithm>

#include "foundation/exception.hpp"
#include "modules/sweeper/sweeper_parameters.hpp"

namespace qvn {
namespace {

[[noreturn]] void throwEmptySweeper() {
  BOOST_THROW_EXCEPTION(
      QVAPIException("Device has not been set. The parameter 'device' must be set to a device "
                     "ID in order for the sweeper module to work."));
}

}  // namespace

NullSweeper::NullSweeper(threading::ExceptionCarrier& carrier) : CoreModule("sweep", carrier) {}

void NullSweeper::onStart() { stopLoop(); }

const ModuleParamDescriptions& NullSweeper::descriptions() {
  std::call_once(descriptionsBuilt_, [this] {
    auto entries = sweeperParameterEntries();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    descriptions_ = std::make_unique<ModuleParamDescriptions>("sweep", std::move(entries));
  });
  return *descriptions_;
}

std::vector<std::string> NullSweeper::doListNodes(const std::string& path, std::uint32_t flags) {
  return descriptions().listNodes(path, flags);
}

std::string NullSweeper::doListNodesJSON(const std::string& path, std::uint32_t flags) {
  return descriptions().listNodesJSON(path, flags);
}

void NullSweeper::doExecute() { throwEmptySweeper(); }
void NullSweeper::doTrigger() { throwEmptySweeper(); }
void NullSweeper::doFinish() { throwEmptySweeper(); }
bool NullSweeper::doFinished() { throwEmptySweeper(); }
double NullSweeper::doProgress() { throwEmptySweeper(); }
bool NullSweeper::doChangedSince(std::uint64_t&) { throwEmptySweeper(); }
void NullSweeper::doSubscribe(const std::string&) { throwEmptySweeper(); }
void NullSweeper::doUnsubscribe(const std::string&) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, const CoreVectorData&) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, std::complex<double>) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, double) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, std::int64_t) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, const std::string&) { throwEmptySweeper(); }
PathNodeMap NullSweeper::doGet(const std::string&) { throwEmptySweeper(); }
std::int64_t NullSweeper::doGetInt(const std::string&) { throwEmptySweeper(); }
double NullSweeper::doGetDouble(const std::string&) { throwEmptySweeper(); }
std::complex<double> NullSweeper::doGetComplex(const std::string&) { throwEmptySweeper(); }
std::string NullSweeper::doGetString(const std::string&) { throwEmptySweeper(); }
CoreVectorData NullSweeper::doGetVector(const std::string&) { throwEmptySweeper(); }
void NullSweeper::doSave(const std::string&) { throwEmptySweeper(); }
void NullSweeper::doSaveResults(const PathNodeMap&, const std::string&, const SaveSettings&,
                                const DeviceType&) {
  throwEmptySweeper();
}
void NullSweeper::doRead(PathNodeMap&) { throwEmptySweeper(); }
void NullSweeper::doReadForIteration(const std::string&) { throwEmptySweeper(); }
void NullSweeper::doSelectNextNode(std::string&, int&, std::uint64_t&) { throwEmptySweeper(); }
const CoreModule::NodeEntry& NullSweeper::doCurrentNode() { throwEmptySweeper(); }
PointerRepository& NullSweeper::doGetPointerRepository() { throwEmptySweeper(); }

}  // namespace qvn
