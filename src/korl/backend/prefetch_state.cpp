/*
 * Carries the play configuration, the rate and the precompensation flags through the node tree and
 * decides from the result where a play needs a configuration change. propagatePlayState walks a
 * chain along next and hands branches and loops to propagateBranch and propagateLoop, which seed
 * the nested chains through prepareAlternative and call it again. It leaves in stateConfig the
 * configuration in effect after a node, which configChangeNeeded compares, so the propagation has
 * to run first. allocateCache is a separate walk over the same tree that gives loads their cache
 * ranges; it has to meet a load before the plays that read its cachePointer.
 */
#include <algorithm>

#include <boost/throw_exception.hpp>

#include "foundation/exception.hpp"
#include "korl/backend/play_tree.hpp"
#include "korl/backend/prefetch.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

constexpr int kPrefetchErrorText = 159;
constexpr int kBranchPrecompDiffers = 192;
constexpr int kLoopPrecompIndeterminate = 193;

[[noreturn]] void throwCompilerError(int message) {
  BOOST_THROW_EXCEPTION(QVAWGCompilerException(ErrorMessages::get(message)));
}

// Whether node's configuration after it differs from the play's; the play
// is the right-hand side, so its rate decides whether hold counts.
bool differsFrom(const std::shared_ptr<Node>& node, const Node& play) {
  // A missing node counts as different, so an unknown predecessor leads to a configuration change
  // instead of a skipped one.
  return !node || node->stateConfig != play.stateConfig;
}

}  // namespace

// Reads globalRate as well as playConfig, so both must be set before the call. A rate of -1 defers
// to the global rate: with globalRate 0 the play can be held, with globalRate 2 it can't. Table
// nodes are excluded by the type test.
bool Prefetch::holdPlayByWvfs(const Node& node) const {
  const PlayConfig& config = node.playConfig;
  return node.type == node_type::play && (config.noWave || config.hold) &&
         (config.rate == 0 || (config.rate == -1 && node.globalRate < 1)) &&
         deviceConstants_.emptyPlayHandling;
}

// Seeds the first node of a nested chain with the state at its entry, because propagatePlayState
// reads its starting state from that node. A field the node itself defines is left alone: a play's
// configuration, a rate node's rate, a setprecomp node's flags.
void Prefetch::prepareAlternative(Node& first, const PlayConfig& config, std::int32_t rate,
                                  std::int32_t flags) const {
  if (first.type != node_type::play) first.playConfig = config;
  if (first.type != node_type::rate) first.globalRate = rate;
  if (first.type != node_type::setprecomp) first.precompState = flags;
  // Has to come last, as holdPlayByWvfs reads the fields filled in above. A held play passes on
  // the configuration it was entered with.
  first.stateConfig = holdPlayByWvfs(first) ? config : first.playConfig;
}

// The starting state comes from the first node's own fields, so a caller must fill them
// beforehand. config, rate and flags then hold the running state, updated node by node.
void Prefetch::propagatePlayState(const std::shared_ptr<Node>& node) {
  PlayConfig config = node->stateConfig;
  std::int32_t rate = node->globalRate;
  std::int32_t flags = node->precompState;
  for (Node* current = node.get(); current; current = current->next.get()) {
    switch (current->type) {
      case node_type::play:
      case node_type::table:
        current->globalRate = rate;
        // A play without a rate of its own takes the running one: -1 becomes 2 behind a rate node
        // of 2. This comes before the hold test, which looks at the rate.
        if (current->playConfig.rate == -1) current->playConfig.rate = rate;
        current->precompState = flags;
        current->playConfig.precompFlags = flags;
        // A held play leaves config as it was, so the next play is compared with the configuration
        // before the hold, and it takes no part in the uniformity check.
        if (holdPlayByWvfs(*current)) break;
        config = current->playConfig;
        // A table entry changes the running configuration but is neither recorded as the first
        // play nor compared with it.
        if (current->type != node_type::play) break;
        // A channel mask of -1 marks that no first play has been recorded yet.
        if (firstPlayConfig_.channelMask == -1) {
          firstPlayConfig_ = current->playConfig;
          firstPlay_ = current->shared_from_this();
          uniformConfig_ = true;
        } else if (firstPlayConfig_ != current->playConfig) {
          uniformConfig_ = false;
        }
        break;
      case node_type::branch:
        // The rate goes in by value: a rate set inside an alternative does not reach the nodes
        // behind the branch. A loop, in contrast, hands its rate back.
        propagateBranch(*current, config, rate, flags);
        break;
      case node_type::loop:
        propagateLoop(*current, config, rate, flags);
        break;
      case node_type::rate:
        current->playConfig = config;
        rate = current->globalRate;
        current->precompState = flags;
        break;
      case node_type::setprecomp:
        current->playConfig = config;
        current->globalRate = rate;
        flags = current->precompState;
        break;
      default:
        current->playConfig = config;
        current->globalRate = rate;
        current->precompState = flags;
        break;
    }
    current->stateConfig = config;
  }
}

// Walks the alternatives from the same entry state and merges their ends into one. If
// configuration A is in effect and one alternative ends with A and another with B, the merged
// state is a default PlayConfig, which stands for no agreed configuration.
void Prefetch::propagateBranch(Node& branch, PlayConfig& config, std::int32_t rate,
                               std::int32_t& flags) {
  branch.globalRate = rate;
  PlayConfig reference = config;
  bool same = true;
  bool first = true;
  bool flagsSame = true;
  std::int32_t referenceFlags = flags;
  for (const auto& alternative : branch.branches) {
    if (!alternative) continue;
    prepareAlternative(*alternative, config, rate, flags);
    propagatePlayState(alternative);
    const std::shared_ptr<Node> last = lastOfChain(alternative);
    if (first) {
      first = false;
      // Without an else the state in front of the branch is one of the ends.
      if (!branch.hasEmptyAlternative) {
        reference = last->stateConfig;
        referenceFlags = last->precompState;
      }
    }
    // An end that is itself the default configuration is already undetermined, so it counts as
    // disagreement even when the ends match.
    if (last->stateConfig != reference || last->stateConfig == PlayConfig()) same = false;
    if (last->precompState != referenceFlags) flagsSame = false;
  }
  config = same ? reference : PlayConfig();
  branch.playConfig = config;
  // Differing flags are tolerated only if setsPrecompBeforeNextPlay accepts the chain behind the
  // branch; the reference flags are then carried on.
  if (!flagsSame && !setsPrecompBeforeNextPlay(branch.next)) {
    throwCompilerError(kBranchPrecompDiffers);
  }
  flags = referenceFlags;
  branch.precompState = referenceFlags;
}

void Prefetch::propagateLoop(Node& loop, PlayConfig& config, std::int32_t& rate,
                             std::int32_t& flags) {
  loop.playConfig = config;
  loop.stateConfig = config;
  loop.globalRate = rate;
  loop.precompState = flags;
  const std::shared_ptr<Node>& body = loop.loopBody;
  // Without a body the state passes through unchanged.
  if (!body) return;
  prepareAlternative(*body, config, rate, flags);
  propagatePlayState(body);
  const std::shared_ptr<Node> last = lastOfChain(body);
  config = last->playConfig;
  loop.playConfig = config;
  rate = last->globalRate;
  if (last->precompState == flags) return;
  // The body was walked once, with the entry flags. If those are 0 and the body ends with 1, a
  // second pass starts with 1 although its plays were stamped with 0, so both the body and the
  // chain behind the loop must pass this test.
  if (!setsPrecompBeforeNextPlay(body) || !setsPrecompBeforeNextPlay(loop.next)) {
    throwCompilerError(kLoopPrecompIndeterminate);
  }
  flags = last->precompState;
}

// Needs the parent links as well as stateConfig: parent is the preceding node in a chain, or the
// owning loop or branch for the first node of a nested chain. Where no predecessor can be found
// the answer is true.
bool Prefetch::configChangeNeeded(const Node& play) const {
  if (holdPlayByWvfs(play)) return false;

  // A loop passed on the way up to the previous play may have left another
  // configuration behind.
  std::shared_ptr<const Node> from = play.shared_from_this();
  std::shared_ptr<Node> above = play.parent.lock();
  bool passedLoop = false;
  while (above && above->type != node_type::play) {
    if (above->type == node_type::loop) {
      if (differsFrom(above, play)) return true;
      // Arriving from next instead of the body means that the loop lies in front of the play and
      // does not enclose it.
      if (above->loopBody != from) passedLoop = true;
    }
    from = above;
    above = above->parent.lock();
  }
  // With a play of A, a loop ending in B and then a play of B, the loop matches but the play
  // before it does not, so the change is still made.
  if (above && passedLoop && differsFrom(above, play)) return true;

  // The configuration in effect right in front of the node.
  std::shared_ptr<const Node> node = play.shared_from_this();
  while (true) {
    std::shared_ptr<Node> parent = node->parent.lock();
    if (!parent) return true;
    if (parent->next == node) return differsFrom(parent, play);
    if (parent->loopBody == node) {
      // The first node of a body has two predecessors: the end of the previous pass, held in the
      // loop's stateConfig, and the node in front of the loop. Both must match.
      if (differsFrom(parent, play)) return true;
      std::shared_ptr<Node> outer = parent->parent.lock();
      if (outer && outer->next == parent) return differsFrom(outer, play);
      node = parent;
      continue;
    }
    // parent is a branch and node starts one of its alternatives.
    const auto& entries = parent->branches;
    if (std::find(entries.begin(), entries.end(), node) == entries.end()) return true;
    std::shared_ptr<Node> outer = parent->parent.lock();
    // The branch's own stateConfig describes its merged ends, so the node in front of the branch
    // is compared.
    if (outer && outer->next == parent) return differsFrom(outer, play);
    std::shared_ptr<const Node> climb = parent;
    // The branch opens a nested chain itself: climb until an owner is reached through next or
    // through a loop body.
    while (std::shared_ptr<Node> owner = climb->parent.lock()) {
      if (owner->next == climb) return differsFrom(owner, play);
      if (owner->loopBody == climb) {
        return differsFrom(owner, play) || differsFrom(owner->parent.lock(), play);
      }
      climb = owner;
    }
    return true;
  }
}

// Alternatives and loop bodies work on a clone, while the walk behind them goes on with the cache
// passed in.
void Prefetch::allocateCache(const std::shared_ptr<Node>& node,
                             const std::shared_ptr<Cache>& cache) {
  std::shared_ptr<Node> current = node;
  while (current) {
    // A load merged into an earlier one leaves the tree: go on behind it.
    std::shared_ptr<Node> next = current->next;
    switch (current->type) {
      case node_type::load:
        if (current->waveform) allocateLoad(current, *cache);
        break;
      case node_type::play:
      case node_type::table:
        if (std::shared_ptr<Node> load = current->loadRef.lock()) {
          cache->play(load->cachePointer, current->releaseMode);
        } else if (!current->playConfig.noWave) {
          BOOST_THROW_EXCEPTION(QVAWGCompilerException(
              ErrorMessages::format(kPrefetchErrorText, "play without load")));
        }
        break;
      case node_type::branch:
        for (const auto& alternative : current->branches) {
          if (alternative) allocateCache(alternative, cache->clone());
        }
        break;
      case node_type::loop:
        if (current->loopBody) allocateCache(current->loopBody, cache->clone());
        break;
      case node_type::lock:
        // The mark sits on the waveform object, not in the cache, so it holds for the walk from
        // here on until an unlock node clears it.
        if (current->waveform) current->waveform->skipCachePlacement = true;
        break;
      case node_type::unlock:
        if (current->waveform) current->waveform->skipCachePlacement = false;
        break;
      default:
        break;
    }
    current = std::move(next);
  }
}

// Tries sharing first: the range of a streamed original, then an original still in the cache, and
// only then a new range. A load that serves no play gets no range here unless allResident_ is set.
void Prefetch::allocateLoad(const std::shared_ptr<Node>& load, Cache& cache) {
  const std::shared_ptr<Waveform>& waveform = load->waveform;
  std::shared_ptr<Node> original = load->loadRef.lock();
  if (original && original->cachePointer && original->cachePointer->count > 1) {
    // A copy streams through the range of the load it was copied from.
    load->cachePointer = original->cachePointer;
    return;
  }
  if (original && cache.contains(original->cachePointer)) {
    cache.keep(original->cachePointer);
    std::shared_ptr<Node> first = findLoadOf(original->cachePointer->waveform);
    if (first != load) mergeLoads(load, first);
    return;
  }
  std::shared_ptr<Node> firstServed =
      load->servedPlays.empty() ? nullptr : load->servedPlays.front().lock();
  // A first play of length 0 gives no length to size a part by, so the whole waveform is
  // allocated.
  if (allResident_ || (firstServed && firstServed->playLength == 0)) {
    load->cachePointer =
        cache.allocate(waveform, waveform->sizeInBytes(), maxMultiplicity_, allResident_);
  } else if (firstServed) {
    // Sized by the first served play: 2 channels and a play length of 1000 give 2 * 1000 * 2 =
    // 4000.
    load->cachePointer = cache.allocate(
        waveform, waveform->signal.channels * firstServed->playLength * 2, maxMultiplicity_, false);
  }
}

}  // namespace qvn::korl
