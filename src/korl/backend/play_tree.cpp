/*
 * Edits and queries the play tree on behalf of the passes that work on it. The editing functions
 * find a node's place through its parent link and let replaceChild rewrite the matching link
 * there, so linkParents has to cover a tree before nodes are removed or swapped in it. The walks
 * keep a list of pending nodes; findNextPlayOf relies on its last-in, first-out order, while the
 * balance and the parent links do not depend on it.
 */
#include "korl/backend/play_tree.hpp"

#include <vector>

#include <boost/throw_exception.hpp>

#include "foundation/exception.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

constexpr int kPrefetchError = 159;
constexpr int kNotConnected = 161;

// The bytes (or, with a play length, the samples) a load brings or a play
// releases, per piece of a split waveform.
std::int64_t loadAmount(const Node& node) {
  // The total is cut to signed 32 bits before the division, which drops the fraction: 1001 samples
  // on 2 channels in 4 pieces give 2002 / 4 = 500.
  const std::int32_t amount =
      node.playLength != 0
          ? static_cast<std::int32_t>(node.playLength * node.waveform->signal.channels)
          : static_cast<std::int32_t>(node.waveform->sizeInBytes());
  return amount / (node.splitCount > 0 ? node.splitCount : 1);
}

}  // namespace

void linkParents(const std::shared_ptr<Node>& node) {
  std::vector<std::shared_ptr<Node>> pending{node};
  while (!pending.empty()) {
    // Moved out of the list first: adopt pushes into pending, which may reallocate and would leave
    // a reference to the element dangling.
    std::shared_ptr<Node> current = std::move(pending.back());
    pending.pop_back();
    auto adopt = [&](const std::shared_ptr<Node>& child) {
      child->parent = current;
      pending.push_back(child);
    };
    if (current->next) adopt(current->next);
    for (const auto& alternative : current->branches) {
      if (alternative) adopt(alternative);
    }
    if (current->loopBody) adopt(current->loopBody);
  }
}

void removeFromTree(std::shared_ptr<Node> node) {
  // Nodes stay held until every removal below them is done, so a parent is
  // alive while its children are unlinked from it.
  std::vector<std::shared_ptr<Node>> removed;
  std::vector<std::shared_ptr<Node>> pending{std::move(node)};
  while (!pending.empty()) {
    std::shared_ptr<Node> current = std::move(pending.back());
    pending.pop_back();
    const std::weak_ptr<Node> parent = current->parent;
    // Of P, current, next, P then links to next and next names P as its parent. Without a living
    // parent there is no link to rewrite, and next just loses current as an owner.
    if (std::shared_ptr<Node> next = current->next) {
      if (!parent.expired()) {
        next->parent = parent;
        replaceChild(parent, current, next);
      }
      current->next.reset();
    } else {
      replaceChild(parent, current, nullptr);
    }
    if (current->loopBody) pending.push_back(current->loopBody);
    for (auto& alternative : current->branches) {
      if (alternative) pending.push_back(std::move(alternative));
    }
    removed.push_back(std::move(current));
  }
}

void swapWithPredecessor(const std::shared_ptr<Node>& node,
                         const std::shared_ptr<Node>& successor) {
  // Tested through the parent link and not node->next, so that the first node of a body or an
  // alternative passes too.
  if (successor->parent.lock() != node) {
    BOOST_THROW_EXCEPTION(QVAWGCompilerException(
        ErrorMessages::format(kPrefetchError, ErrorMessages::get(kNotConnected))));
  }
  // The moved node's instructions go in front of the first node above that
  // emits instructions of its own.
  std::shared_ptr<Node> above = node;
  // The search starts at node itself. emitNode places instructions by asmID, in the order of the
  // walk: a load with id 12 moved in front of play 7 takes id 7 and comes out ahead of the play's
  // instructions.
  while (above && (above->type == node_type::branch || above->type == node_type::loop)) {
    above = above->parent.lock();
  }
  if (above && above->asmID > 0) successor->asmID = above->asmID;

  // successor may also be the first node of node's body or of one of its
  // alternatives: its own successor then takes its place there.
  const std::weak_ptr<Node> parent = node->parent;
  // Saved before successor->next is overwritten. The chain P, node, successor, after ends up as P,
  // successor, node, after.
  std::shared_ptr<Node> after = successor->next;
  successor->parent = parent;
  replaceChild(parent, node, successor);
  successor->next = node;
  node->parent = successor;
  replaceChild(node, successor, after);
}

std::shared_ptr<Node> lastOfChain(std::shared_ptr<Node> node) {
  while (node && node->next) node = node->next;
  return node;
}

// The copy lists the same served plays, but their loadRef is not touched here.
std::shared_ptr<Node> cloneNode(const Node& node) {
  auto copy = std::make_shared<Node>(node.asmID, node.type);
  copy->waveform = node.waveform;
  copy->coreWaveforms = node.coreWaveforms;
  copy->splitCount = node.splitCount;
  copy->servedPlays.insert(copy->servedPlays.end(), node.servedPlays.begin(),
                           node.servedPlays.end());
  copy->cacheRegister = node.cacheRegister;
  copy->memoryRegister = node.memoryRegister;
  copy->indexRegister = node.indexRegister;
  copy->lengthRegister = node.lengthRegister;
  copy->wtrigValue = node.wtrigValue;
  return copy;
}

std::shared_ptr<Node> findNextPlayOf(const std::shared_ptr<Node>& start,
                                     const std::shared_ptr<Waveform>& waveform) {
  std::vector<std::shared_ptr<Node>> pending{start};
  while (!pending.empty()) {
    std::shared_ptr<Node> current = std::move(pending.back());
    pending.pop_back();
    // An empty alternative may skip the play: the search cannot see past it.
    if (!current) return nullptr;
    if (current->type == node_type::play && current->waveform == waveform) return current;
    // Pushed in reverse of the search order, as the last entry is taken first. Empty alternatives
    // go in too, so that the test above meets them.
    pending.insert(pending.end(), current->branches.begin(), current->branches.end());
    if (current->loopBody) pending.push_back(current->loopBody);
    // An unlock cuts off just its own chain: entries already pending are still searched, whereas
    // an empty one gives up the whole search.
    const bool unlocksIt = current->type == node_type::unlock && current->waveform == waveform;
    if (current->next && !unlocksIt) pending.push_back(current->next);
  }
  return nullptr;
}

std::int32_t cacheBalance(const Node& node) {
  std::int64_t balance = 0;
  std::vector<const Node*> pending{&node};
  while (!pending.empty()) {
    const Node* current = pending.back();
    pending.pop_back();
    if (!current) continue;
    // A load of 4096 bytes in 2 pieces adds 2048, and a play that releases such a piece takes 2048
    // off again. The root load has no waveform and counts for nothing.
    if (current->waveform) {
      if (current->type == node_type::load) balance += loadAmount(*current);
      if (current->type == node_type::play && current->releaseMode != 0) {
        balance -= loadAmount(*current);
      }
    }
    pending.push_back(current->next.get());
    pending.push_back(current->loopBody.get());
    for (const auto& alternative : current->branches) pending.push_back(alternative.get());
  }
  // The low 32 bits are kept: a sum of 0x80000000 comes out as -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(balance));
}

bool sameLoad(const Node& a, const Node& b) {
  return a.waveform == b.waveform && a.splitCount == b.splitCount &&
         a.indexRegister == b.indexRegister;
}

// Bodies and alternatives are not entered. The chain setprecomp, rate, play gives true, rate, play
// gives false, and a null node gives true.
bool setsPrecompBeforeNextPlay(const std::shared_ptr<Node>& node) {
  bool seen = false;
  for (const Node* current = node.get(); current; current = current->next.get()) {
    if (current->type == node_type::play || current->type == node_type::branch ||
        current->type == node_type::loop) {
      return seen;
    }
    if (current->type == node_type::setprecomp) seen = true;
  }
  return true;
}

}  // namespace qvn::korl
