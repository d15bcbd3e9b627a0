/*
 * Plans when waveforms are loaded into an instrument's cache by rewriting a tree of program nodes.
 * prepare() runs first: it gives plays their loads, lists the waveforms per core, counts
 * alternative paths and cuts oversized plays into pieces. optimize() builds on those lists and
 * counts: if the listed waveforms fit, or the cache is unmanaged, it loads them right after the
 * root, otherwise it warns and moves loads earlier where cache is free. Nodes own their
 * successors, while parent, loadRef and servedPlays are weak, so a load lives only as long as it
 * is linked in or held locally.
 */
#include <algorithm>
#include <limits>

#include <boost/throw_exception.hpp>

#include "foundation/exception.hpp"
#include "korl/backend/play_tree.hpp"
#include "korl/backend/prefetch.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

// Message numbers for ErrorMessages::get: the first and the last end up in exceptions, the two
// between them in the warning callback.
constexpr int kCacheFullMessage = 21;
constexpr int kWarnGroupNotFitting = 47;
constexpr int kWarnNotFitting = 48;
constexpr int kWaveMemoryFull = 49;

// Bit 0 of playUsage is set by registerWaveform and decides whether loadAllAtStart creates a load
// for the waveform.
bool isCacheLoaded(const Waveform& waveform) { return (waveform.playUsage & 1) != 0; }

// A unit of 0 means no rounding and also avoids the division by zero. With unit 16, 1000 becomes
// 1015 / 16 * 16 = 1008, and 1008 stays as it is.
std::uint64_t roundUp(std::uint64_t value, std::uint64_t unit) {
  return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

// Samples per channel the waveform takes in memory: its length rounded to
// the granularity and raised to the minimum, 0 when it is empty.
std::uint64_t paddedLength(const Waveform& waveform) {
  if (waveform.signal.length == 0) return 0;
  const DeviceConstants& constants = *waveform.deviceConstants;
  // Rounding comes before the minimum: with granularity 16 and minimum 32, a length of 20 gives 32
  // and a length of 40 gives 48.
  return std::max<std::uint64_t>(constants.minWaveformLength,
                                 roundUp(waveform.signal.length, constants.waveformGranularity));
}

std::uint32_t paddedBytes(const Waveform& waveform) {
  // The first factor is widened so that the whole product is computed in 64 bits. Bits are then
  // rounded up to full bytes: one channel of 3 padded samples at 12 bits is 36 bits, hence 5
  // bytes.
  const std::uint64_t bits = std::uint64_t{waveform.signal.channels} *
                             waveform.deviceConstants->bitsPerSample * paddedLength(waveform);
  return static_cast<std::uint32_t>((bits + 7) / 8);
}

// Successors in walk order: next, the alternatives, then the body, so the
// body is taken first and the alternatives from the last to the first.
void pushSuccessors(const Node& node, std::vector<std::shared_ptr<Node>>& pending) {
  if (node.next) pending.push_back(node.next);
  // Null alternatives are pushed too, which is why the walks test each node they take.
  pending.insert(pending.end(), node.branches.begin(), node.branches.end());
  if (node.loopBody) pending.push_back(node.loopBody);
}

// The list is used as a stack and must not be empty; the callers check that in their loop
// condition.
std::shared_ptr<Node> takeNext(std::vector<std::shared_ptr<Node>>& pending) {
  std::shared_ptr<Node> node = std::move(pending.back());
  pending.pop_back();
  return node;
}

}  // namespace

std::int32_t Prefetch::freshRegister() const { return resources_->nextRegister(); }

// Returns a reference, so callers both read and assign through it. Going through this one choice
// keeps a load and its plays on the same kind of register.
std::int32_t& Prefetch::loadRegister(Node& node) const {
  return config_.unmanagedCache ? node.memoryRegister : node.cacheRegister;
}

bool Prefetch::isGroupedNorax() const {
  return config_.coreCount > 1 && config_.deviceType == awg_device_type::norax;
}

// The order matters: preparePass drops empty alternatives before computeMultiplicity counts them,
// and computeSplits divides the cache by the maximum found there.
void Prefetch::prepare() {
  preparePass();
  computeMultiplicity();
  computeSplits();
}

// A core index without a list makes at() throw std::out_of_range.
const std::vector<std::shared_ptr<Waveform>>& Prefetch::usedWaveforms(std::size_t core) const {
  return usedWaveforms_.at(core);
}

// Adds the node's waveforms to the per-core lists: one for each core if the node carries a full
// set, otherwise its single waveform on this core. A list holds a waveform once, in order of first
// use.
void Prefetch::registerWaveform(Node& node, bool cacheLoaded) {
  auto add = [cacheLoaded](std::vector<std::shared_ptr<Waveform>>& list,
                           const std::shared_ptr<Waveform>& waveform) {
    // Set before the duplicate check and not cleared by a later call, so a waveform first listed
    // by a plainload still becomes cache loaded when a play registers it.
    waveform->playUsage |= cacheLoaded ? 1 : 0;
    if (std::find(list.begin(), list.end(), waveform) == list.end()) list.push_back(waveform);
  };
  if (node.coreWaveforms.size() == config_.coreCount) {
    for (std::size_t core = 0; core < node.coreWaveforms.size(); ++core) {
      if (node.coreWaveforms[core]) add(usedWaveforms_[core], node.coreWaveforms[core]);
    }
  } else if (node.waveform) {
    add(usedWaveforms_.at(config_.coreNumber), node.waveform);
  }
}

// Returns a new load, or null if the node is no play or table, already has a live load, or plays
// no wave. The caller must link the load into the tree: loadRef is weak and would expire with the
// returned pointer.
std::shared_ptr<Node> Prefetch::ensureLoad(const std::shared_ptr<Node>& node) {
  if (node->type != node_type::play && node->type != node_type::table) return nullptr;
  if (!node->loadRef.expired() || node->playConfig.noWave) return nullptr;
  auto load = std::make_shared<Node>(node->asmID, node_type::load);
  load->waveform = node->waveform;
  load->indexRegister = node->indexRegister;
  const std::int32_t reg = freshRegister();
  loadRegister(*load) = reg;
  // Load and play share one register, which is how the play finds what the load placed.
  loadRegister(*node) = reg;
  node->loadRef = load;
  load->servedPlays.push_back(node);
  registerWaveform(*node, true);
  return load;
}

void Prefetch::insertLoadForPlay(const std::shared_ptr<Node>& node) {
  if (std::shared_ptr<Node> load = ensureLoad(node)) node->insertBefore(load);
}

// Hands the plays of one load over to another and takes the first out of the tree. Null arguments
// or nodes of another type leave everything unchanged.
void Prefetch::mergeLoads(const std::shared_ptr<Node>& load, const std::shared_ptr<Node>& target) {
  if (!load || !target || load->type != node_type::load || target->type != node_type::load) {
    return;
  }
  // A target that itself refers to a live load, such as the reload copy made by hoistOutOfLoop,
  // takes over no plays.
  if (target->loadRef.expired()) {
    for (const auto& served : load->servedPlays) {
      std::shared_ptr<Node> play = served.lock();
      if (!play) continue;
      play->loadRef = target;
      loadRegister(*play) = loadRegister(*target);
      auto& list = target->servedPlays;
      if (std::none_of(list.begin(), list.end(),
                       [&](const std::weak_ptr<Node>& known) { return known.lock() == play; })) {
        list.push_back(play);
      }
    }
  }
  removeFromTree(load);
}

// Depth-first walk that adds loads, cleans branches and copies setvars. Nodes inserted before the
// current one are not visited, so ensureLoad registers the waveform itself and a copied setvar is
// not copied again.
void Prefetch::preparePass() {
  std::vector<std::shared_ptr<Node>> pending{root_};
  // Beside each pending node the loops whose bodies hold it, innermost
  // last, so that a setvar finds them without walking up its chain.
  std::vector<LoopNest> nests{std::make_shared<const std::vector<std::shared_ptr<Node>>>()};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = takeNext(pending);
    const LoopNest nest = std::move(nests.back());
    // Both stacks are popped before the null test, because they must stay equally long for each
    // node to meet its own nest.
    nests.pop_back();
    if (!node) continue;
    switch (node->type) {
      case node_type::load:
        if (node->waveform && node->servedPlays.empty()) registerWaveform(*node, true);
        break;
      case node_type::play:
      case node_type::table:
        insertLoadForPlay(node);
        break;
      case node_type::branch:
        cleanupBranch(node, pending);
        // cleanupBranch pushes a varying number of nodes, so the nests are filled up to the same
        // size, all with the branch's own nest.
        nests.resize(pending.size(), nest);
        continue;
      case node_type::loop:
        if (node->next) {
          pending.push_back(node->next);
          nests.push_back(nest);
        }
        if (node->loopBody) {
          // The nest is copied before the loop is added, since other pending nodes may share the
          // outer one. The code after the loop keeps the outer nest.
          auto inner = std::make_shared<std::vector<std::shared_ptr<Node>>>(*nest);
          inner->push_back(node);
          pending.push_back(node->loopBody);
          nests.push_back(std::move(inner));
        }
        continue;
      case node_type::setvar:
        copySetvarIntoLoops(node, *nest);
        break;
      case node_type::lock:
        if (!config_.unmanagedCache) prepareLock(node);
        break;
      case node_type::dummyplay:
        registerWaveform(*node, true);
        break;
      // A plainload lists its waveform without marking it cache loaded, so it counts in the size
      // checks but gets no start-up load from this use alone.
      case node_type::plainload:
        registerWaveform(*node, false);
        break;
      default:
        break;
    }
    if (node->next) {
      pending.push_back(node->next);
      nests.push_back(nest);
    }
  }
}

// Removes null alternatives and pushes what remains to be walked. {A, null, B} becomes {A, B},
// with hasEmptyAlternative recording that a path without nodes existed.
void Prefetch::cleanupBranch(const std::shared_ptr<Node>& branch,
                             std::vector<std::shared_ptr<Node>>& pending) {
  auto& entries = branch->branches;
  const std::size_t before = entries.size();
  entries.erase(std::remove(entries.begin(), entries.end(), nullptr), entries.end());
  if (entries.size() != before) branch->hasEmptyAlternative = true;
  // A branch with nothing left is replaced by its successor, provided it has a parent to relink.
  if (entries.empty()) {
    if (!branch->parent.expired()) {
      std::shared_ptr<Node> next = branch->next;
      replaceChild(branch->parent, branch, next);
      if (next) pending.push_back(next);
    }
    return;
  }
  if (branch->next) pending.push_back(branch->next);
  pending.insert(pending.end(), entries.begin(), entries.end());
}

// Puts a copy of the setvar at the head of each enclosing loop body, innermost first. hoistLoad
// stops at a setvar of the load's own index register, so the copy keeps a load that depends on a
// value changed during the iteration from leaving the body.
void Prefetch::copySetvarIntoLoops(const std::shared_ptr<Node>& setvar,
                                   const std::vector<std::shared_ptr<Node>>& loops) {
  for (auto loop = loops.rbegin(); loop != loops.rend(); ++loop) {
    const std::shared_ptr<Node> first = (*loop)->loopBody;
    if (!first) continue;
    auto copy = std::make_shared<Node>(setvar->asmID, node_type::setvar);
    copy->indexRegister = setvar->indexRegister;
    first->insertBefore(copy);
  }
}

void Prefetch::prepareLock(const std::shared_ptr<Node>& lock) {
  std::shared_ptr<Node> current = lock;
  std::shared_ptr<Node> shared;
  // Each search starts behind the play found last, so the loop advances through the chain and ends
  // when no further play of the waveform turns up.
  while (std::shared_ptr<Node> play = findNextPlayOf(current->next, lock->waveform)) {
    current = play;
    // ensureLoad creates a load only once loadRef has expired, so the play's own load is removed
    // first and the local reference to it ends with this statement.
    if (std::shared_ptr<Node> ownLoad = play->loadRef.lock()) removeFromTree(std::move(ownLoad));
    if (shared) {
      mergeLoads(play->loadRef.lock(), shared);
      continue;
    }
    shared = ensureLoad(play);
    if (shared) {
      shared->asmID = lock->asmID;
      lock->insertBefore(shared);
    }
  }
}

// Estimates how many alternative paths compete for the cache at each node and keeps the maximum
// for splitPlay.
void Prefetch::computeMultiplicity() {
  std::vector<std::shared_ptr<Node>> pending{root_};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = takeNext(pending);
    if (!node) continue;
    if (node->type == node_type::branch) {
      // Alternatives add up instead of multiplying: three entries at multiplicity 1 give 3 + 1 - 1
      // = 3, and a branch of two inside one of them gives 2 + 3 - 1 = 4.
      const std::int32_t m = static_cast<std::int32_t>(node->branches.size()) +
                             node->multiplicity - 1;
      if (m > static_cast<std::int32_t>(maxMultiplicity_)) {
        maxMultiplicity_ = static_cast<std::uint32_t>(m);
      }
      if (node->next) {
        node->next->multiplicity = node->multiplicity;
        pending.push_back(node->next);
      }
      for (const auto& entry : node->branches) {
        // An entry already at m has been walked with it.
        if (entry && entry->multiplicity < m) {
          entry->multiplicity = m;
          pending.push_back(entry);
        }
      }
    } else if (node->type == node_type::play || node->type == node_type::table) {
      if (node->next) {
        // Behind a play the count is at least 1, even if none was set so far.
        node->next->multiplicity = node->multiplicity != 0 ? node->multiplicity : 1;
        pending.push_back(node->next);
      }
    } else {
      for (const auto& child : {node->next, node->loopBody}) {
        if (!child) continue;
        child->multiplicity = node->multiplicity;
        pending.push_back(child);
      }
    }
  }
}

void Prefetch::computeSplits() {
  std::vector<std::shared_ptr<Node>> pending{root_};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = takeNext(pending);
    if (!node) continue;
    pushSuccessors(*node, pending);
    if (node->type == node_type::play && !node->playConfig.noWave && node->waveform) {
      splitPlay(*node);
    }
  }
}

// Pads the waveform in place, then decides into how many pieces the play must be cut to fit its
// share of the cache.
void Prefetch::splitPlay(Node& play) {
  Waveform& waveform = *play.waveform;
  Signal& signal = waveform.signal;
  if (signal.length != 0) {
    // With granularity 16 and a minLength of 32, 1000 samples grow to 1008. Zeros are appended for
    // samples and markers, while a placeholder changes only its length.
    const std::size_t padded = std::max<std::uint64_t>(
        waveform.minLength, roundUp(signal.length, deviceConstants_.waveformGranularity));
    if (padded != signal.length) {
      if (!signal.isPlaceholder) {
        signal.samples.resize(signal.channels * padded, 0.0);
        signal.markers.resize(signal.channels * padded, 0);
      }
      signal.length = padded;
    }
  }

  // The divisions below need a cache that can be halved and shared among
  // the alternative paths; a smaller one holds nothing.
  const std::uint64_t cacheBytes = deviceConstants_.cacheSizeBytes;
  // Used as a divisor below, so maxMultiplicity_ must be at least 1 even for a program without
  // branches.
  const std::uint64_t paths = maxMultiplicity_;
  if (cacheBytes < 2 || paths > cacheBytes) {
    BOOST_THROW_EXCEPTION(CacheException(ErrorMessages::get(kCacheFullMessage)));
  }
  const std::uint64_t share = cacheBytes / paths;
  const std::uint64_t half = cacheBytes / 2;
  const std::uint64_t bytes = paddedBytes(waveform);
  std::uint64_t count = 1;
  // The count is chosen so that one piece for each path together takes less than half the cache.
  // With 65536 bytes and 2 paths the share is 32768; a waveform of 100000 bytes gives 200000 /
  // 32768 + 1 = 7 pieces. Exceeding the share means paths * bytes is above the cache size, so a
  // split has at least 3 pieces.
  if (share < bytes && play.playLength == 0) count = paths * bytes / half + 1;
  const std::uint64_t samples = std::uint64_t{signal.channels} * play.playLength;
  if (share < samples) count = samples * paths / half + 1;
  if (count <= 1) return;

  play.splitCount = static_cast<std::int32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
  // A split play gets its own memory register. Its load must carry the same register and count,
  // and hoistLoad later uses that count to size one piece.
  play.memoryRegister = freshRegister();
  if (std::shared_ptr<Node> load = play.loadRef.lock()) {
    load->memoryRegister = play.memoryRegister;
    load->splitCount = play.splitCount;
  }
}

// Marks the waveforms that get a fixed allocation: the first one met that is not marked yet, those
// below the size limit, and larger ones whose play is not preceded by enough playing time. It
// reads allocationSize, which must be set beforehand.
void Prefetch::markFixedAllocations() {
  const std::uint64_t sizeLimit =
      std::uint64_t{deviceConstants_.fifoBlockBytes} * deviceConstants_.fifoSizedBlockCount;
  const std::uint64_t lookaheadBytes =
      std::uint64_t{deviceConstants_.fifoLookaheadBlocks} * deviceConstants_.fifoBlockBytes;
  bool first = true;
  std::vector<std::shared_ptr<Node>> pending{root_};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = takeNext(pending);
    if (!node) continue;
    pushSuccessors(*node, pending);
    if (node->type != node_type::play || !node->waveform || node->waveform->fixedAllocation) {
      continue;
    }
    Waveform& waveform = *node->waveform;
    if (waveform.allocationSize < sizeLimit || first) {
      waveform.fixedAllocation = true;
      first = false;
      continue;
    }
    // Parents lead back through the chain and out of enclosing loops and branches. The nearest
    // node that decides ends the search; if none does, the waveform stays unmarked.
    for (std::shared_ptr<Node> above = node->parent.lock(); above; above = above->parent.lock()) {
      if (above->type == node_type::play) {
        const std::uint64_t played =
            std::uint64_t{above->playLength} * deviceConstants_.bitsPerSample / 8;
        // A preceding play longer than the lookahead leaves enough time. With 4 blocks of 4096
        // bytes, 10000 samples of 16 bits are 20000 bytes, above 16384, so the search stops
        // without marking.
        if (lookaheadBytes < played) break;
        if (above->waveform && !above->waveform->fixedAllocation) {
          waveform.fixedAllocation = true;
          break;
        }
      } else if (above->type == node_type::branch || above->type == node_type::loop) {
        waveform.fixedAllocation = true;
        break;
      }
    }
  }
}

// The pointers refer into usedWaveforms_ and hold only while that container is not changed.
// Grouped norax cores are checked together, any other setup only for its own core.
std::vector<const std::vector<std::shared_ptr<Waveform>>*> Prefetch::scannedLists() const {
  std::vector<const std::vector<std::shared_ptr<Waveform>>*> lists;
  if (isGroupedNorax()) {
    for (const auto& list : usedWaveforms_) lists.push_back(&list);
  } else {
    lists.push_back(&usedWaveforms_.at(config_.coreNumber));
  }
  return lists;
}

// Furthest end of a listed waveform, counted from baseAddress: base 4096, address 12288 and 1008
// bytes give 9200. Addresses must not lie below the base, as the arithmetic is unsigned. Empty
// lists give 0.
std::uint32_t Prefetch::highestWaveEnd() const {
  std::uint32_t highest = 0;
  for (const auto* list : scannedLists()) {
    for (const auto& waveform : *list) {
      highest = std::max(highest, paddedBytes(*waveform) + waveform->address - config_.baseAddress);
    }
  }
  return highest;
}

// Totals are compared between cores, not added: cores needing 3000 and 5000 bytes give 5000.
std::uint32_t Prefetch::largestWaveTotal() const {
  std::uint32_t largest = 0;
  for (const auto* list : scannedLists()) {
    std::uint32_t total = 0;
    for (const auto& waveform : *list) total += paddedBytes(*waveform);
    largest = std::max(largest, total);
  }
  return largest;
}

void Prefetch::optimize() {
  const std::uint32_t cacheBytes = deviceConstants_.cacheSizeBytes;
  const AwgDeviceType type = config_.deviceType;
  const bool vandorKind = type == awg_device_type::norax || type == awg_device_type::wmbsg ||
                          type == awg_device_type::wmbqc;
  // For these two types the waveforms must end within the cache, so running over is an error here
  // and not a case for hoisting.
  if ((type == awg_device_type::wmbsg || type == awg_device_type::wmbqc) &&
      cacheBytes < highestWaveEnd()) {
    BOOST_THROW_EXCEPTION(QVAWGCompilerException(ErrorMessages::get(kWaveMemoryFull)));
  }
  std::shared_ptr<Node> last = root_;
  if (config_.unmanagedCache || cacheBytes >= largestWaveTotal()) {
    allResident_ = true;
    last = loadAllAtStart(root_);
  }
  // The ready or sync node goes behind the last start-up load, or directly behind the root when
  // nothing was loaded there, and is created only for the types tested here.
  std::shared_ptr<Node> ready;
  if (isGroupedNorax()) {
    ready = std::make_shared<Node>(last->asmID, node_type::sync_vandor);
  } else if (vandorKind) {
    ready = std::make_shared<Node>(last->asmID, node_type::awg_ready);
  }
  if (ready) {
    if (last->next) {
      last->next->insertBefore(ready);
    } else {
      last->next = ready;
    }
  }
  if (!allResident_) {
    warningCallback_(
        ErrorMessages::get(isGroupedNorax() ? kWarnGroupNotFitting : kWarnNotFitting));
    hoistLoads(root_);
  }
  // Follows the hoisting, which may have left loads directly behind a sync. The state and cache
  // passes come afterwards, so they work on the moved loads.
  moveLoadsBeforeSync(root_);

  root_->stateConfig = root_->playConfig;
  propagatePlayState(root_);
  allocateCache(root_, cache_);
}

// Chains one load per cache-loaded waveform behind the root, in list order, and returns the last
// one so that optimize can place its ready node after it. A root without successor is returned
// unchanged.
std::shared_ptr<Node> Prefetch::loadAllAtStart(const std::shared_ptr<Node>& root) {
  if (!root->next) return root;
  std::shared_ptr<Node> last = root;
  for (const auto& waveform : usedWaveforms_.at(config_.coreNumber)) {
    if (!isCacheLoaded(*waveform)) continue;
    auto load = std::make_shared<Node>(last->asmID, node_type::load);
    load->waveform = waveform;
    loadRegister(*load) = freshRegister();
    if (config_.unmanagedCache) load->forcePrefetch = waveform->inCache;
    last->next->insertBefore(load);
    last = load;
    adoptLoadsOf(load);
  }
  return last;
}

// The start-up load takes over every later load of its waveform.
void Prefetch::adoptLoadsOf(const std::shared_ptr<Node>& startLoad) {
  std::vector<std::shared_ptr<Node>> pending;
  // Starting behind the start-up load keeps the walk from finding and removing that load itself.
  if (startLoad->next) pending.push_back(startLoad->next);
  while (!pending.empty()) {
    std::shared_ptr<Node> node = takeNext(pending);
    if (!node) continue;
    // Successors are collected before the node may be unlinked below, so the walk goes on behind a
    // removed load.
    pushSuccessors(*node, pending);
    if (node->type != node_type::load || node->waveform != startLoad->waveform) continue;
    for (const auto& served : node->servedPlays) {
      startLoad->servedPlays.push_back(served);
      if (std::shared_ptr<Node> play = served.lock()) {
        play->loadRef = startLoad;
        loadRegister(*play) = loadRegister(*startLoad);
      }
    }
    replaceChild(node->parent, node, node->next);
  }
}

// Moves loads towards the start one step at a time until none can move further.
void Prefetch::hoistLoads(const std::shared_ptr<Node>& root) {
  std::vector<std::shared_ptr<Node>> pending{root};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = takeNext(pending);
    if (!node) continue;
    // The balance cannot change a record of 0: skip its walk of the rest.
    if (node->freeCache != 0) {
      const auto balance = static_cast<std::uint32_t>(cacheBalance(*node));
      // The record is unsigned, so a balance larger than it is not subtracted: 5000 less 3000
      // leaves 2000, while a balance of 6000 leaves 5000.
      if (node->freeCache >= balance) node->freeCache -= balance;
    }
    if (node->type != node_type::load) {
      pushSuccessors(*node, pending);
      continue;
    }
    if (hoistLoad(node, pending)) {
      // A move changes the links that the pending nodes were collected from, so the walk starts
      // over at the root.
      pending.assign(1, root);
    }
  }
}

// Tries one step upwards and returns true if the load was moved or merged. True restarts the whole
// walk, so it must stand for real progress or hoistLoads would not end. On false, stay() has
// pushed the successor.
bool Prefetch::hoistLoad(const std::shared_ptr<Node>& load,
                         std::vector<std::shared_ptr<Node>>& pending) {
  std::shared_ptr<Node> above = load->parent.lock();
  auto stay = [&] {
    if (load->next) pending.push_back(load->next);
    return false;
  };
  if (!above) return stay();
  const std::uint32_t bytes = load->waveform ? load->waveform->sizeInBytes() : 0;
  // Only one piece of a split waveform has to fit: 100000 bytes in 7 pieces need 14285. A load
  // without waveform needs 0 bytes.
  const std::uint32_t pieceBytes =
      bytes / static_cast<std::uint32_t>(std::max<std::int32_t>(load->splitCount, 1));

  switch (above->type) {
    case node_type::setvar:
      if (above->indexRegister != load->indexRegister) break;
      // Never past the write of the register the load uses.
      if (std::shared_ptr<Node> owner = above->parent.lock();
          owner && owner->type != node_type::loop) {
        load->asmID = above->asmID;
      }
      return stay();
    case node_type::play: {
      if (sameLoad(*load, *above)) {
        std::shared_ptr<Node> playedLoad = above->loadRef.lock();
        // A split load is not merged, and without a live load at the play above there is nothing
        // to merge into.
        if (load->splitCount >= 2 || !playedLoad) return stay();
        above->releaseMode = 0;
        mergeLoads(load, playedLoad);
        return true;
      }
      std::shared_ptr<Node> beforePlay = above->parent.lock();
      // After the swap the load stands right behind the node before the play, so the free space
      // recorded there counts. Without such a node the space is taken as 0.
      const std::uint32_t freeBytes = beforePlay ? beforePlay->freeCache : 0;
      if (freeBytes < pieceBytes) return stay();
      swapWithPredecessor(above, load);
      load->asmID = above->asmID;
      return true;
    }
    case node_type::load:
      load->asmID = above->asmID;
      if (above->waveform) {
        // Looks through the unbroken run of loads above for an equal one to merge with. Different
        // loads do not change places, since two neighbours would otherwise swap forever.
        for (std::shared_ptr<Node> earlier = above;
             earlier && earlier->type == node_type::load && earlier->waveform;
             earlier = earlier->parent.lock()) {
          if (sameLoad(*earlier, *load)) {
            mergeLoads(load, earlier);
            return true;
          }
        }
      }
      return stay();
    default:
      break;
  }

  const bool enough = above->freeCache >= pieceBytes;
  // A load may pass a wtrig even without room; other nodes that reach this point, loops included,
  // need enough free cache.
  if (!enough && above->type != node_type::wtrig) return stay();
  if (above->type != node_type::loop) {
    swapWithPredecessor(above, load);
    return true;
  }
  return hoistOutOfLoop(load, above) || stay();
}

// Handles a load whose parent is the loop: one behind the loop moves to the end of the body, one
// at the head of the body moves in front of the loop. An empty body or any other position returns
// false.
bool Prefetch::hoistOutOfLoop(const std::shared_ptr<Node>& load,
                              const std::shared_ptr<Node>& loop) {
  std::shared_ptr<Node> last = lastOfChain(loop->loopBody);
  if (!last) return false;
  if (loop->next == load) {
    // Loaded at the end of each iteration for the code after the loop.
    ++load->hoistCount;
    load->asmID = last->asmID;
    // Needs load->next, so it must run before that link is cleared below.
    replaceChild(loop, load, load->next);
    last->next = load;
    load->parent = last;
    load->next.reset();
    return true;
  }
  if (loop->loopBody != load) return false;
  // A load that entered from behind the loop serves the code after it and needs no reload copy on
  // leaving. Passing two nested loops raises the count to 2, and each exit takes one off.
  if (load->hoistCount > 0) {
    --load->hoistCount;
  } else if (load->loadRef.expired()) {
    // The copy reloads the waveform at the end of each iteration.
    std::shared_ptr<Node> copy = cloneNode(*load);
    copy->asmID = last->asmID;
    // Marks the copy as belonging to this load; when the copy itself reaches the head of a loop
    // body, the live reference prevents another copy.
    copy->loadRef = load;
    loadRegister(*copy) = loadRegister(*load);
    last->next = copy;
    copy->parent = last;
  }
  swapWithPredecessor(loop, load);
  return true;
}

// Moves the loads directly behind a sync_pellaro in front of it, keeping their order: sync, A, B
// becomes A, sync, B and then A, B, sync.
void Prefetch::moveLoadsBeforeSync(const std::shared_ptr<Node>& root) {
  std::shared_ptr<Node> sync;
  std::vector<std::shared_ptr<Node>> pending{root};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = takeNext(pending);
    if (!node) continue;
    // Taken before the swap, while node->next still leads to the following load.
    pushSuccessors(*node, pending);
    if (node->type == node_type::sync_pellaro) {
      sync = node;
    } else if (node->type == node_type::load && sync && node->parent.lock() == sync) {
      swapWithPredecessor(sync, node);
    } else {
      // A sync that ends a loop body or an alternative is not followed by
      // the load the walk takes after it.
      sync.reset();
    }
  }
}

}  // namespace qvn::korl
