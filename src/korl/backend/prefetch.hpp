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

  // Gives every play and table a load in front of it and registers the
  // waveforms each core uses; then the multiplicities of alternative paths
  // and the split counts of streamed waveforms (padding played waveforms to
  // the device granularity). CacheException "cache memory full" when the
  // cache is too small to split anything.
  void prepare();
  void preparePass();
  void computeMultiplicity();
  void computeSplits();

  // A core's used waveforms in the order first registered; std::out_of_range
  // for an index beyond the group.
  const std::vector<std::shared_ptr<Waveform>>& usedWaveforms(std::size_t core) const;
  // Flags the waveforms the wavetable must place inside the cache window.
  void markFixedAllocations();
  // Over the lists of the group (NORAX group) or of this core.
  std::uint32_t highestWaveEnd() const;
  std::uint32_t largestWaveTotal() const;

  // Places the loads (all at the start when they fit or the core plays from
  // memory, else as early as the cache allows), propagates the play state
  // and allocates the cache. QVAWGCompilerException for programs the core
  // cannot play; CacheException passes through.
  void optimize();

  // Adds the node's waveforms to the used lists and ORs cacheLoaded into
  // their cache-loaded flag.
  void registerWaveform(Node& node, bool cacheLoaded);
  // A new load for a play or table that has none (and plays a waveform),
  // else null.
  std::shared_ptr<Node> ensureLoad(const std::shared_ptr<Node>& node);
  void insertLoadForPlay(const std::shared_ptr<Node>& node);
  // Hands everything load a serves to target (unless target is itself a
  // copy) and removes load from the tree.
  void mergeLoads(const std::shared_ptr<Node>& load, const std::shared_ptr<Node>& target);

  std::shared_ptr<Node> loadAllAtStart(const std::shared_ptr<Node>& root);
  void hoistLoads(const std::shared_ptr<Node>& root);
  void moveLoadsBeforeSync(const std::shared_ptr<Node>& root);

  // Along the chain from node and everything below it.
  void propagatePlayState(const std::shared_ptr<Node>& node);
  // Whether a play needs a configuration instruction in front of it.
  bool configChangeNeeded(const Node& play) const;
  // A play of zeros or of a held value that the core plays without a
  // configuration of its own.
  bool holdPlayByWvfs(const Node& node) const;
  // Replays the chain from node against cache; each alternative and loop
  // body runs on a clone.
  void allocateCache(const std::shared_ptr<Node>& node, const std::shared_ptr<Cache>& cache);

  // The command list with every node's instructions in front of its
  // placeholder (the placeholders stay). QVAWGCompilerException "invalid
  // identifier while placing the fetch and play commands" for a node whose
  // placeholder is missing. A cancel callback answering true after a node
  // stops the walk: the result then holds what was made so far.
  std::vector<AsmCommand> emit(std::vector<AsmCommand> commands);
  // The OR of the inverted play masks of every emitted configuration.
  std::int32_t playMaskUnion() const;
  bool anyRepeatChannelMask() const;

  // The load length of n bytes as the core's prefetch takes it.
  std::uint32_t prefetchLength(std::uint32_t bytes) const;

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
  // The instructions of one node, each stamped with its placeholder's scope.
  struct Emission;
  // Instructions to insert, per placeholder id, in the order made.
  struct Insertions;

  void emitChain(Insertions& insertions, const std::shared_ptr<Node>& start);
  void emitNode(Insertions& insertions, Node& node);
  void emitLoad(Emission& out, Node& load);
  void emitRoot(Emission& out);
  void emitPlay(Emission& out, Node& play);
  void emitTable(Emission& out, Node& table);
  void emitPlainLoad(Emission& out, Node& load);
  void emitStreamedPlay(Emission& out, Node& play);
  void emitConfigWord(Emission& out, std::uint32_t word, bool scoped);
  void playInstruction(Emission& out, std::int32_t address, std::uint32_t bytes, bool now);
  void playFromLengthRegister(Emission& out, std::int32_t address, std::int32_t lengthRegister,
                              bool now);
  void holdPlayInstruction(Emission& out, bool hold, std::int32_t lengthRegister,
                           std::uint32_t samples);
  void chunkPlay(Emission& out, const std::string& label, std::int32_t address,
                 std::uint32_t bytes, std::uint32_t mask, bool now);
  // A fresh register with the index register's value shifted once per
  // channel of the node's waveform.
  std::int32_t indexOffset(Emission& out, const Node& node);
  bool syncsEveryPlay() const;

  void cleanupBranch(const std::shared_ptr<Node>& branch,
                     std::vector<std::shared_ptr<Node>>& pending);
  // The loops whose bodies hold a node, outermost first.
  using LoopNest = std::shared_ptr<const std::vector<std::shared_ptr<Node>>>;
  // A copy of the setvar at the head of the body of each loop, innermost
  // first.
  void copySetvarIntoLoops(const std::shared_ptr<Node>& setvar,
                           const std::vector<std::shared_ptr<Node>>& loops);
  void prepareLock(const std::shared_ptr<Node>& lock);
  void splitPlay(Node& play);
  // One step of hoistLoads for the load node; true when the tree changed
  // and the walk must start over.
  bool hoistLoad(const std::shared_ptr<Node>& load, std::vector<std::shared_ptr<Node>>& pending);
  bool hoistOutOfLoop(const std::shared_ptr<Node>& load, const std::shared_ptr<Node>& loop);
  void adoptLoadsOf(const std::shared_ptr<Node>& startLoad);
  void prepareAlternative(Node& first, const PlayConfig& config, std::int32_t rate,
                          std::int32_t flags) const;
  void propagateBranch(Node& branch, PlayConfig& config, std::int32_t rate, std::int32_t& flags);
  void propagateLoop(Node& loop, PlayConfig& config, std::int32_t& rate, std::int32_t& flags);
  void allocateLoad(const std::shared_ptr<Node>& load, Cache& cache);
  // The register that holds a load's address: memory or cache.
  std::int32_t& loadRegister(Node& node) const;
  std::int32_t freshRegister() const;
  bool isGroupedNorax() const;
  std::vector<const std::vector<std::shared_ptr<Waveform>>*> scannedLists() const;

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
  bool cancelled_ = false;
};

}  // namespace qvn::korl
