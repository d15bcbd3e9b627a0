#pragma once

#include <cstdint>

namespace qvn {

// How a waiting loop sleeps: a blocking loop sleeps its thread, a loop inside
// the event loop's fiber waits there instead. Never deleted through this type.
class ExecutionFlow {
 public:
  virtual void sleep(std::int64_t milliseconds) = 0;
  // Waits until the descriptor has data to read or the time has passed,
  // whichever comes first; a flow that cannot watch descriptors sleeps.
  virtual void awaitReadable(int /*descriptor*/, std::int64_t milliseconds) {
    sleep(milliseconds);
  }

 protected:
  ~ExecutionFlow() = default;
};

// Sleeps the calling thread with sleepMilliseconds.
class BlockingExecutionFlow final : public ExecutionFlow {
 public:
  void sleep(std::int64_t milliseconds) override;
};

}  // namespace qvn
