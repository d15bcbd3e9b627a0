#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/framework/core_module.hpp"

namespace qvn {

class ClientSession;

// The module "sweep". Until its devices are known it lists the sweeper's
// parameters and refuses everything else; the first device list (from
// "device", a "gridnode" naming a device, or a subscribed path) chooses the
// implementation for the devices' families, which then runs as its child
// and receives every call for the rest of its life.
class Sweeper : public CoreModule {
 public:
  Sweeper(threading::ExceptionCarrier& carrier, ClientSession& session,
          std::string baseDirectory, std::string saveText);
  ~Sweeper() override;

  // Joins the implementation as well: a stop request detaches it.
  void join() override;
  bool threw() const override;
  bool isStopped() const override;
  bool isRunning() const override;

 protected:
  // Ends the facade's own loop and starts the implementation again when it
  // has stopped.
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

  std::shared_ptr<CoreModule> implementation() const;
  // Makes the implementation for the devices the function gives, the first
  // time only; the devices are not even looked up afterwards.
  void selectImplementation(const std::function<std::vector<std::string>()>& devices);

  threading::ExceptionCarrier& carrier_;
  ClientSession& session_;
  const std::string baseDirectory_;
  const std::string saveText_;
  mutable std::mutex implementationMutex_;
  std::shared_ptr<CoreModule> implementation_;
  bool awaitingDevice_ = true;
  // The first start is the module's own; the implementation starts with its
  // selection.
  bool startedBefore_ = false;
};

// The implementation for the serials' device families. Throws
// QVAPIException with the families message for families no implementation
// sweeps together.
std::shared_ptr<CoreModule> makeSweeperModule(const std::vector<std::string>& serials,
                                              const std::string& moduleName,
                                              threading::ExceptionCarrier& carrier,
                                              ClientSession& session,
                                              const std::string& baseDirectory,
                                              const std::string& saveText);

}  // namespace qvn
