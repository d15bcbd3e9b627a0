#pragma once

#include <cstdint>

namespace qvn {

// How a waiting loop sleeps: a blocking loop sleeps its thread, a loop inside
// the event loop's fiber waits there instead. Never deleted through this type.
class ExecutionFlow {
 public:
  virtual void sleep(std::int64_t milliseconds) = 0;

 protected:
  ~ExecutionFlow() = default;
};

// Sleeps the calling thread with sleepMilliseconds.
class BlockingExecutionFlow final : public ExecutionFlow {
 public:
  void sleep(std::int64_t milliseconds) override;
};

}  // namespace qvn
