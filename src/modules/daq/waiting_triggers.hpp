#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "modules/trigger/qv_trigger.hpp"

namespace qvn {

// A trigger waiting for its frame, with the delay (seconds) in force when it
// was recorded.
struct WaitingTrigger {
  TriggerQueueEntry entry;
  double delay = 0.0;
};

// The data acquisition module's trigger queue. Each trigger keeps the delay
// in force when it was recorded: a delay changed while triggers wait moves
// only the frames of later ones, so that no frame is cut from buffers
// recycled before it moved there. The module thread's alone.
class WaitingTriggers {
 public:
  // Where the evaluators append; stamp() follows every such append.
  TriggerQueue& queue() { return queue_; }
  // Gives the triggers appended to queue() since the last stamp the delay.
  void stamp(double delay) { delays_.resize(queue_.size(), delay); }
  void push(const TriggerQueueEntry& entry, double delay) {
    queue_.push_back(entry);
    delays_.push_back(delay);
  }

  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  WaitingTrigger front() const { return {queue_.front(), delays_.front()}; }
  void popFront() {
    queue_.pop_front();
    delays_.pop_front();
  }
  void clear() {
    queue_.clear();
    delays_.clear();
  }

  // Removes the triggers `take` accepts and returns them, oldest first; the
  // others keep their order.
  template <class Take>
  std::vector<WaitingTrigger> takeIf(Take take) {
    std::vector<WaitingTrigger> taken;
    TriggerQueue keptQueue;
    std::deque<double> keptDelays;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      const WaitingTrigger trigger{queue_[i], delays_[i]};
      if (take(trigger)) {
        taken.push_back(trigger);
      } else {
        keptQueue.push_back(trigger.entry);
        keptDelays.push_back(trigger.delay);
      }
    }
    queue_.swap(keptQueue);
    delays_.swap(keptDelays);
    return taken;
  }

 private:
  TriggerQueue queue_;
  std::deque<double> delays_;
};

}  // namespace qvn
