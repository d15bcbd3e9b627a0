#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/framework/core_module.hpp"
#include "modules/framework/module_param_descriptions.hpp"

namespace qvn {

// The sweeper before its devices are known: it lists the sweeper's 35
// parameters and refuses every other module operation with QVAPIException
// "Device has not been set. The parameter 'device' must be set to a device ID
// in order for the sweeper module to work.". Never started as a child; its
// start hook only ends its own loop.
class NullSweeper : public CoreModule {
 public:
  explicit NullSweeper(threading::ExceptionCarrier& carrier);

 protected:
  void onStart() override;

 private:
  void doExecute() override;
  void doTrigger() override;
  void doFinish() override;
  bool doFinished() override;
  double doProgress() override;
  bool doChangedSince(std::uint64_t& lastTimestamp) override;
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, std::uint32_t flags) override;
  std::string doListNodesJSON(const std::string& path, std::uint32_t flags) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  void doSet(const std::string& path, std::complex<double> value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, std::int64_t value) override;
  void doSet(const std::string& path, const std::string& value) override;
  PathNodeMap doGet(const std::string& path) override;
  std::int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override;
  void doSaveResults(const PathNodeMap& results, const std::string& fileName,
                     const SaveSettings& settings, const DeviceType& deviceType) override;
  void doRead(PathNodeMap& out) override;
  void doReadForIteration(const std::string& path) override;
  void doSelectNextNode(std::string& path, int& valueType, std::uint64_t& chunkCount) override;
  const NodeEntry& doCurrentNode() override;
  PointerRepository& doGetPointerRepository() override;

  // Built at the first listing.
  const ModuleParamDescriptions& descriptions();

  std::once_flag descriptionsBuilt_;
  std::unique_ptr<ModuleParamDescriptions> descriptions_;
};

}  // namespace qvn
