/*
 * Keeps one check function per thread and limits how often waiting loops run it; guards nest, each
 * restoring the check it replaced.
 */
#include "foundation/threading/interruption.hpp"

#include <chrono>

namespace qvn::threading {
namespace {

struct InterruptionState {
  InterruptionCheck check = nullptr;
  std::chrono::steady_clock::time_point last;
};

thread_local InterruptionState threadCheck;

}  // namespace

ScopedInterruptionCheck::ScopedInterruptionCheck(InterruptionCheck check)
    : previous_(threadCheck.check) {
  threadCheck.check = check;
  // The first check therefore runs no sooner than 50 ms after installation.
  threadCheck.last = std::chrono::steady_clock::now();
}

ScopedInterruptionCheck::~ScopedInterruptionCheck() { threadCheck.check = previous_; }

void checkInterruption() {
  if (threadCheck.check == nullptr) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - threadCheck.last < kInterruptionSlice) {
    return;
  }
  // Stored before the call, since a check that throws would skip a later update.
  threadCheck.last = now;
  threadCheck.check();
}

bool interruptionCheckInstalled() { return threadCheck.check != nullptr; }

}  // namespace qvn::threading
