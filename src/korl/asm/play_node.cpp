/*
 * Keeps the links of the play tree consistent while nodes are swapped in and out, compares play
 * configurations, and frees a tree without deep recursion. Ownership runs downwards through next,
 * branches and loopBody, so a change has to set the owning link and the weak parent link together.
 * insertBefore builds on replaceChild, which finds the link to change by comparing pointers.
 */
#include "korl/asm/play_node.hpp"

#include <new>
#include <algorithm>

namespace qvn::korl {

bool PlayConfig::operator==(const PlayConfig& other) const {
  // The rates must be equal as well, so looking at the right side's rate alone gives the same
  // result with the sides swapped.
  return channelMask == other.channelMask && rate == other.rate &&
         playMask == other.playMask && repeatChannelMask == other.repeatChannelMask &&
         markerBits == other.markerBits && digTriggerIndex == other.digTriggerIndex &&
         precompFlags == other.precompFlags && noWave == other.noWave &&
         (other.rate <= 0 || hold == other.hold);
}

void Node::insertBefore(const std::shared_ptr<Node>& node) {
  std::shared_ptr<Node> self = shared_from_this();
  node->next = self;
  node->parent = parent;
  // Runs before parent changes, as it has to search the old parent, whose link still holds this
  // node. Whatever node had in next was already let go by the assignment above.
  replaceChild(parent, self, node);
  parent = node;
}

void replaceChild(const std::weak_ptr<Node>& parent, const std::shared_ptr<Node>& old,
                  const std::shared_ptr<Node>& replacement) {
  std::shared_ptr<Node> owner = parent.lock();
  if (!owner) return;
  if (owner->next == old) {
    owner->next = replacement;
  } else if (owner->type == node_type::branch) {
    auto entry = std::find(owner->branches.begin(), owner->branches.end(), old);
    if (entry != owner->branches.end()) {
      if (replacement) {
        *entry = replacement;
      } else {
        // Erasing moves the later alternatives down by one, so indexes into branches don't survive
        // it.
        owner->branches.erase(entry);
      }
    }
  } else if (owner->loopBody == old) {
    owner->loopBody = replacement;
  }
  if (replacement) replacement->parent = owner;
}

Node::~Node() {
  std::vector<std::shared_ptr<Node>> pending;
  // Without room to queue it, a child goes the nested way.
  const auto take = [&pending](std::shared_ptr<Node>& child) {
    // An exception escaping a destructor ends the program. push_back leaves child untouched when
    // it can't grow, so reset still has the node to release.
    try {
      pending.push_back(std::move(child));
    } catch (const std::bad_alloc&) {
      child.reset();
    }
  };
  auto takeChildren = [&take](Node& node) {
    if (node.next) take(node.next);
    if (node.loopBody) take(node.loopBody);
    for (auto& alternative : node.branches) {
      if (alternative) take(alternative);
    }
    node.branches.clear();
  };
  takeChildren(*this);
  // For a chain a, b, c the end of a queues b; b hands over c and dies childless, so destructor
  // calls don't nest deeper as the chain grows.
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    // A node still held elsewhere keeps its subtree; only the last owner's
    // release may take the children over.
    if (node.use_count() == 1) takeChildren(*node);
  }
}

std::string nodeTypeToString(std::int32_t type) {
  switch (type) {
    case node_type::load: return "load";
    case node_type::play: return "play";
    case node_type::branch: return "branch";
    case node_type::loop: return "loop";
    case node_type::setvar: return "setvar";
    case node_type::rate: return "rate";
    case node_type::lock: return "lock";
    case node_type::unlock: return "unlock";
    case node_type::sync_pellaro: return "sync_pellaro";
    case node_type::table: return "table";
    case node_type::wtrig: return "wtrig";
    case node_type::dummyplay: return "dummyplay";
    case node_type::setprecomp: return "setprecomp";
    case node_type::sync_vandor: return "sync_vandor";
    case node_type::plainload: return "plainload";
    case node_type::awg_ready: return "awg_ready";
    default: return "unknown";
  }
}

std::string Node::toString() const {
  return "Node (asm id " + std::to_string(asmID) + ", type " + nodeTypeToString(type) + ")";
}

}  // namespace qvn::korl
