#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/exception_text.hpp"
#include "foundation/threading/runnable.hpp"

namespace qvn::threading {
namespace {

struct StartedRunnables {
  std::mutex mutex;
  // In the order of their first start.
  std::vector<std::weak_ptr<Runnable>> runnables;
};

std::atomic<bool> gProcessEnding{false};

StartedRunnables& startedRunnables() {
  static auto* started = new StartedRunnables();  // runnables may start while statics go
  return *started;
}

// exit() destroys the calling thread's thread-local objects before any static
// object, so the main thread's guard is the last moment at which every static
// is still whole. Other threads' guards end with their thread and do nothing.
class ExitGuard {
 public:
  ExitGuard() = default;
  ~ExitGuard() {
    if (::gettid() == ::getpid()) {
      gProcessEnding = true;
      Runnable::joinAllRunning();
    }
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
};

void armExitGuard() { thread_local ExitGuard guard; }

// A program linked with the library loads it on its main thread.
[[maybe_unused]] const bool kExitGuardArmed = (armExitGuard(), true);

bool sameOwner(const std::weak_ptr<Runnable>& a, const std::shared_ptr<Runnable>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void Runnable::noteStarted(const std::shared_ptr<Runnable>& runnable) {
  armExitGuard();
  StartedRunnables& started = startedRunnables();
  std::lock_guard lock(started.mutex);
  auto& list = started.runnables;
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }),
             list.end());
  if (std::none_of(list.begin(), list.end(), [&](const auto& weak) { return sameOwner(weak, runnable); })) {
    list.push_back(runnable);
  }
}

bool Runnable::processEnding() { return gProcessEnding; }

void Runnable::joinAllRunning() {
  std::vector<std::shared_ptr<Runnable>> running;
  {
    StartedRunnables& started = startedRunnables();
    std::lock_guard lock(started.mutex);
    for (auto it = started.runnables.rbegin(); it != started.runnables.rend(); ++it) {
      if (auto runnable = it->lock()) {
        running.push_back(std::move(runnable));
      }
    }
  }
  const auto joinLogged = [](Runnable& runnable) {
    try {
      runnable.join();
    } catch (...) {
      logException(std::current_exception(), "Runnable::joinAllRunning");
    }
  };
  // Roots first, the last started first: a module ends before the loops that
  // its session works through, which started before it.
  for (const auto& runnable : running) {
    if (!runnable->lockedParent() && runnable->isRunning()) {
      joinLogged(*runnable);
    }
  }
  for (const auto& runnable : running) {
    if (runnable->isRunning()) {
      joinLogged(*runnable);
    }
  }
}

}  // namespace qvn::threading
