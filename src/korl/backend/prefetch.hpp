#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/transfer_callbacks.hpp"
#include "korl/asm/asm_commands.hpp"
#include "korl/asm/play_node.hpp"
#include "korl/backend/cache.hpp"
#include "korl/common/awg_compiler_config.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/scope/resources.hpp"

namespace qvn::korl {

// The play tree of one compilation and the passes that turn it into load
// and play instructions: buildRoot hangs the evaluated tree behind a root
// load, then prepare, optimize and emit run in that order. The configuration
// and device constants are referenced and must outlive the object. Runs on
// the compiling thread only; fresh registers come from that thread's
// Resources counter.
class Prefetch {
 public:
  using WarningCallback = std::function<void(const std::string&)>;

  Prefetch(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
           std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<Resources> resources,
           WarningCallback warningCallback);

  // Kept weak: asked between nodes during emission while its owner holds it.
  void setCancelCallback(const std::shared_ptr<CancelCallback>& callback);

  // Makes the root load, with the placeholder's id, in front of start and
  // makes it the placeholder's node; the root records the whole cache as
  // free, and every node below gets its parent.
  void buildRoot(std::shared_ptr<Node> start, AsmCommand& rootPlaceholder);

  // The first load of waveform in the tree, or null.
  std::shared_ptr<Node> findLoadOf(const std::shared_ptr<Waveform>& waveform) const;

  // One line per node, numbers in hexadecimal; the stream's format flags
  // are restored afterwards.
  void dump(std::ostream& out = std::cout) const;

  const std::shared_ptr<Node>& root() const { return root_; }
  const Cache& cache() const { return *cache_; }
  std::uint32_t maxMultiplicity() const { return maxMultiplicity_; }
  bool allResident() const { return allResident_; }
  const PlayConfig& firstPlayConfig() const { return firstPlayConfig_; }
  const std::shared_ptr<Node>& firstPlay() const { return firstPlay_; }
  bool uniformConfig() const { return uniformConfig_; }
  const std::vector<PlayConfig>& emittedConfigs() const { return emittedConfigs_; }

 private:
  void dumpChain(std::ostream& out, const std::shared_ptr<Node>& start, std::size_t indent) const;
  void dumpNode(std::ostream& out, const Node& node, std::size_t indent) const;
  std::int32_t shownRegister(const Node& node) const;

  const AWGCompilerConfig& config_;
  const DeviceConstants& deviceConstants_;
  std::shared_ptr<Node> root_;
  std::shared_ptr<AsmCommands> asmCommands_;
  std::shared_ptr<Resources> resources_;
  std::shared_ptr<Cache> cache_;
  std::vector<std::vector<std::shared_ptr<Waveform>>> usedWaveforms_;
  std::uint32_t maxMultiplicity_ = 1;
  bool allResident_ = false;
  PlayConfig firstPlayConfig_;
  std::vector<PlayConfig> emittedConfigs_;
  std::shared_ptr<Node> firstPlay_;
  bool uniformConfig_ = false;
  WarningCallback warningCallback_;
  std::weak_ptr<CancelCallback> cancelCallback_;
};

}  // namespace qvn::korl
