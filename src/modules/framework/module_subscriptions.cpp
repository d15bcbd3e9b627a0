/*
 * Keeps the interest in a subscribed node's signals: the state bits of each signal are the source,
 * and rebuild derives the selector list and the two flags from them, so it has to run again after
 * a state changes.
 */
#include "modules/framework/module_subscriptions.hpp"

#include <utility>

#include "paths/path_helpers.hpp"

namespace qvn {

SubscribedNode::SubscribedNode(std::string nodePath) : path(std::move(nodePath)) {
  const std::string first = firstPathLevel(path);
  if (first.rfind("dev", 0) == 0) {
    device = first;
  }
}

void SubscribedNode::rebuild() {
  signalSelectors.clear();
  hasInternal = false;
  hasUser = false;
  for (auto& entry : signals) {
    SignalSubscription& signal = entry.second;
    // A signal with state 0 may stay in the map; it adds no selectors.
    if (signal.state == 0) {
      continue;
    }
    if (signal.handler) {
      // The map is unordered, so the order of the selectors is not fixed.
      signal.handler->apply(signalSelectors);
    }
    hasInternal = hasInternal || (signal.state & SignalSubscription::kInternal) != 0;
    hasUser = hasUser || (signal.state & SignalSubscription::kUser) != 0;
  }
}

bool SubscribedNode::anySignalWanted() const {
  for (const auto& entry : signals) {
    if (entry.second.state != 0) {
      return true;
    }
  }
  return false;
}

int withInterest(int state, int side) { return state | side; }

// Clears one side's bit: state 3 without side 1 leaves 2.
int withoutInterest(int state, int side) { return state & ~side; }

}  // namespace qvn
