#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/path_substitutions.hpp"
#include "foundation/shared_maker.hpp"
#include "korl/driver/awg_compiler.hpp"
#include "modules/awg/awg_callbacks.hpp"
#include "modules/awg/awg_core_targets.hpp"
#include "modules/awg/awg_device.hpp"
#include "modules/framework/basic_core_module.hpp"

struct QVEvent;

namespace qvn {
namespace awg {

// CRC-16 with polynomial 0x1021 and start value 0xFFFF, unreflected: the
// checksum "elf/checksum" reports of an uploaded image.
std::uint16_t elfChecksum(const void* data, std::size_t size);

// Pacing of the AWG module; tests shorten it.
struct AwgModuleOptions {
  // A step without a pending action while executing.
  std::chrono::milliseconds idleSleep{10};
  // The wait for one event of the watched enable node per step.
  std::uint64_t eventPollMs = 1;
  // Between the other cores' enable writes and the master's.
  std::chrono::milliseconds enablePause{100};
  // Between two readings of a device's upload progress.
  std::chrono::milliseconds progressPoll{50};
  // Equal progress readings after which an upload has stalled.
  std::uint64_t progressStallLimit = 100;
  AwgCallbackTiming callbackTiming;
  // Builds the compiler of each core.
  korl::AWGCompilerMaker compilerMaker = korl::defaultAWGCompilerMaker();
};

// The module "awgModule": compiles a Korl program for every AWG core of the
// selected device or synchronised group, writes one ELF file per core below
// "<directory>/awg/elf" and uploads them, reporting through read-only
// parameters; mirrors the enable node of the selected core in "awg/enable".
// Everything but the parameter queue runs on the module's thread.
class AwgModule : public BasicCoreModule, public SharedMaker<AwgModule> {
 public:
  AwgModule(threading::ExceptionCarrier& carrier, ClientSession& session,
            const std::string& baseDirectory, const std::string& saveText,
            AwgModuleOptions options = {});
  ~AwgModule() override;

  enum PendingAction : std::int32_t { none = 0, upload = 1, compileAndUpload = 2 };

 protected:
  void run() override;
  double doProgress() override;

 private:
  void makeParameters();
  void finishAction();
  void pollEnableNode();

  void onSourceStringChanged();
  void onCompileStart();
  void onElfUploadRequested();
  void onDeviceChanged();
  void onDirectoryChanged();
  void onEnableChanged();
  void watchEnableNode();
  void writeEnableNodes(bool enable);

  void appendStatus(const std::string& text);
  void resetStatus(const std::string& text);
  void setStatus(std::int32_t code);
  bool detectCores(bool strict);
  boost::filesystem::path awgDataPath() const;
  boost::filesystem::path elfOutputPath(std::uint64_t position) const;
  static PathSubstitutions corePathSubstitutions(const std::string& device, std::uint64_t index);
  static std::string resolveEnablePath(const AwgDeviceProps& props, const std::string& device,
                                       std::uint64_t index);
  void clearWaveCache();
  void createDirectories();

  bool compile();
  // The "elf/file" a compile writes: the parameter, or a name made from the
  // source file or a default.
  std::string outputNameFor() const;
  korl::AWGCompilerConfig baseCompilerConfig();
  bool compileCore(const korl::AWGCompilerConfig& config,
                   const std::shared_ptr<CompilerCancelCallback>& cancel,
                   const std::vector<std::string>& waves, const std::string& sourceFile,
                   std::uint64_t k);
  bool uploadElf();
  bool uploadCore(std::uint64_t position);
  void checkRevision(const detail::AwgDevice& device, const std::string& file);
  void awaitDeviceProgress(const detail::AwgDevice& device, std::uint64_t core,
                           std::uint64_t position);

  const AwgModuleOptions options_;
  std::unique_ptr<QVEvent> eventBuffer_;
  std::int32_t pendingAction_ = none;
  AwgDeviceAccessor deviceAccessor_;
  std::int32_t sequencerType_ = 0;
  bool awgEnable_ = false;
  std::set<std::string> clearedCacheDirectories_;
  AwgCoreTargets targets_;
  std::int32_t compileStatus_ = -1;
  // The enable node this module subscribed for itself; empty: none.
  std::string watchedEnablePath_;

  std::shared_ptr<ModuleParamString> sourceFileParam_;
  std::shared_ptr<ModuleParamString> sourceStringParam_;
  std::shared_ptr<ModuleParamString> waveformsParam_;
  std::shared_ptr<ModuleParamString> statusStringParam_;
  std::shared_ptr<ModuleParamInt> statusParam_;
  std::shared_ptr<ModuleParamInt> startParam_;
  std::shared_ptr<ModuleParamInt> uploadAfterCompileParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> indexParam_;
  std::shared_ptr<ModuleParamInt> sequencerTypeParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> elfFileParam_;
  std::shared_ptr<ModuleParamInt> elfUploadParam_;
  std::shared_ptr<ModuleParamInt> elfStatusParam_;
  std::shared_ptr<ModuleParamInt> checksumParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> mdsGroupParam_;
  std::shared_ptr<ModuleParamInt> enableParam_;
};

}  // namespace awg
}  // namespace qvn
