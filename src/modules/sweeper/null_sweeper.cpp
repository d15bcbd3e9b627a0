#include "modules/sweeper/null_sweeper.hpp"

#include <algorithm>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

const char* const kString = "String";
const char* const kDouble = "Double";
const char* const kInteger = "Integer (64 bit)";

[[noreturn]] void throwEmptySweeper() {
  BOOST_THROW_EXCEPTION(
      QVAPIException("Device has not been set. The parameter 'device' must be set to a device "
                     "ID in order for the sweeper module to work."));
}

}  // namespace

const std::vector<ModuleParamDescriptionEntry>& sweeperParameterEntries() {
  static const std::vector<ModuleParamDescriptionEntry> entries = {
      {"/device", kString, false},
      {"/gridnode", kString, false},
      {"/start", kDouble, false},
      {"/stop", kDouble, false},
      {"/loopcount", kInteger, false},
      {"/endless", kInteger, false},
      {"/samplecount", kInteger, false},
      {"/settling/time", kDouble, false},
      {"/settling/tc", kDouble, false},
      {"/settling/inaccuracy", kDouble, false},
      {"/xmapping", kInteger, false},
      {"/phaseunwrap", kInteger, false},
      {"/scan", kInteger, false},
      {"/order", kInteger, false},
      {"/bandwidth", kDouble, false},
      {"/maxbandwidth", kDouble, false},
      {"/bandwidthoverlap", kInteger, false},
      {"/omegasuppression", kDouble, false},
      {"/averaging/tc", kDouble, false},
      {"/averaging/sample", kInteger, false},
      {"/averaging/time", kDouble, false},
      {"/bandwidthcontrol", kInteger, false},
      {"/sincfilter", kInteger, false},
      {"/clearhistory", kInteger, false},
      {"/historylength", kInteger, false},
      {"/remainingtime", kDouble, true},
      {"/awgcontrol", kInteger, false},
      {"/filtermode", kInteger, false},
      {"/save/fileformat", kInteger, false},
      {"/save/directory", kString, false},
      {"/save/filename", kString, false},
      {"/save/csvseparator", kString, false},
      {"/save/csvlocale", kString, false},
      {"/save/save", kInteger, false},
      {"/save/saveonread", kInteger, false},
  };
  return entries;
}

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
void NullSweeper::doRead(PathNodeMap&) { throwEmptySweeper(); }
void NullSweeper::doReadForIteration(const std::string&) { throwEmptySweeper(); }
void NullSweeper::doSelectNextNode(std::string&, int&, std::uint64_t&) { throwEmptySweeper(); }
const CoreModule::NodeEntry& NullSweeper::doCurrentNode() { throwEmptySweeper(); }
PointerRepository& NullSweeper::doGetPointerRepository() { throwEmptySweeper(); }

}  // namespace qvn
