#pragma once

namespace qvn {

// Held while a connection wants fine-grained timer wake-ups. Linux timers
// already have that resolution, so holding one changes nothing.
class EnableHighResolutionTimer {
 public:
  EnableHighResolutionTimer() = default;
  EnableHighResolutionTimer(const EnableHighResolutionTimer&) = delete;
  EnableHighResolutionTimer& operator=(const EnableHighResolutionTimer&) = delete;
};

}  // namespace qvn
