#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korl/common/waveform.hpp"

// The nodes of the play and prefetch tree. The placeholder builders make the
// program's nodes; the back end's tree passes add, move and read them. All
// of it belongs to the one thread of a compilation.

namespace qvn::korl {

namespace node_type {
// The kind of a node; every node has exactly one bit.
enum NodeType : std::int32_t {
  load = 1,  // without waveform: the root
  play = 2,
  branch = 4,
  loop = 8,
  setvar = 16,
  rate = 32,
  lock = 64,
  unlock = 128,
  sync_pellaro = 256,
  table = 512,
  wtrig = 1024,
  dummyplay = 2048,
  setprecomp = 4096,
  sync_vandor = 8192,
  plainload = 0x4000,
  awg_ready = 0x8000,
};
}  // namespace node_type
using node_type::NodeType;

// The play configuration of one play; copied as a whole.
struct PlayConfig {
  // 1 first channel, 2 second, 3 both.
  std::int32_t channelMask = -1;
  // -1: the play gave none, the global rate applies.
  std::int32_t rate = 0;
  // Seven bits per channel.
  std::int32_t playMask = 0;
  bool repeatChannelMask = false;
  std::int32_t markerBits = 0;
  // 1 or 2 for a digitally triggered play.
  std::int32_t digTriggerIndex = 0;
  std::int32_t precompFlags = 0;
  bool playNow = false;
  // Holds the last value.
  bool hold = false;
  // Plays zeros or a held value.
  bool noWave = false;

  // playNow never counts; hold only when the right side has a rate above 0.
  bool operator==(const PlayConfig& other) const;
  bool operator!=(const PlayConfig& other) const { return !(*this == other); }
};
static_assert(sizeof(PlayConfig) == 32, "a play configuration is copied as 32 bytes");

// One occupied range of the waveform cache; shared by the cache and the load
// node that occupies it.
struct CachePointer {
  std::uint32_t position = 0;
  std::uint32_t size = 0;
  // Double-buffer address mask of a streamed waveform.
  std::uint32_t mask = 0;
  // Chunks of a streamed waveform.
  std::uint32_t count = 1;
  std::shared_ptr<Waveform> waveform;
  // 0 resident, 1 playing and freed at the next play, 2 playing and kept,
  // 3 free.
  std::int32_t state = 3;
};

// One node of the play tree. next, branches and loopBody own the nodes below;
// parent, loadRef and servedPlays are weak, so a node removed from the tree
// dies unless its placeholder command still holds it.
struct Node : std::enable_shared_from_this<Node> {
  Node(std::int32_t asmID, NodeType type) : asmID(asmID), type(type) {}
  // Frees the nodes below without recursion: a chain may be millions long.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Puts node in front of this one, in whichever link held this one. This
  // node must be owned by a shared_ptr (std::bad_weak_ptr otherwise).
  void insertBefore(const std::shared_ptr<Node>& node);

  // The placeholder command in front of which the node's instructions go.
  std::int32_t asmID;
  // Pieces a streamed waveform is loaded and played in; 1: not split.
  std::int32_t splitCount = 1;
  std::uint32_t freeCache = 0;
  std::shared_ptr<CachePointer> cachePointer;
  std::weak_ptr<Node> loadRef;
  bool forcePrefetch = false;
  NodeType type;
  PlayConfig playConfig;
  // The configuration in effect after the node.
  PlayConfig stateConfig;
  std::int32_t memoryRegister = -1;
  std::int32_t cacheRegister = -1;
  // Of a setvar the register written; of a play or load the index register
  // of an indexed play (0 or less: not indexed).
  std::int32_t indexRegister = -1;
  // 0: the whole waveform.
  std::uint32_t playLength = 0;
  std::int32_t lengthRegister = -1;
  std::int32_t tableIndex = -1;
  std::vector<std::weak_ptr<Node>> servedPlays;
  std::shared_ptr<Node> next;
  std::vector<std::shared_ptr<Node>> branches;
  std::shared_ptr<Node> loopBody;
  std::weak_ptr<Node> parent;
  std::shared_ptr<Waveform> waveform;
  std::vector<std::shared_ptr<Waveform>> coreWaveforms;
  // 3: the range is freed when the next play starts; 0: it stays.
  std::int32_t releaseMode = 3;
  std::int32_t multiplicity = 1;
  std::int32_t globalRate = -1;
  std::int32_t precompState = 0;
  std::int32_t hoistCount = 0;
  // An if without else, a switch without default, or removed alternatives.
  bool hasEmptyAlternative = false;
  // Of a loop: no branch can bypass the body on entry.
  bool bodyAlwaysRuns = false;
  std::uint32_t wtrigValue = 0;

  // "Node (asm id <id>, type <name>)".
  std::string toString() const;
};

// "load", "play", ... as the listing names them; "unknown" for any other.
std::string nodeTypeToString(std::int32_t type);

// Puts replacement into the link of parent that held old: next, the first
// equal branches entry (erased when replacement is empty) or loopBody. An
// expired parent changes nothing.
void replaceChild(const std::weak_ptr<Node>& parent, const std::shared_ptr<Node>& old,
                  const std::shared_ptr<Node>& replacement);

}  // namespace qvn::korl
