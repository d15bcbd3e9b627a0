#include "korl/common/state_changes.hpp"

#include <algorithm>
#include <limits>

namespace qvn::korl::state_changes {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

struct Watched {
  const void* entry;
  bool read;
};

// Watches nest as deep as loops that count do; deeper ones count as read.
constexpr std::size_t kWatchSlots = 64;

// Trivially destructible: a thread that first compiles when memory has run
// out must not need any to register a destructor.
struct ThreadState {
  std::uint64_t scopes = 0;
  std::uint64_t oldestChanged = kNone;
  Watched watched[kWatchSlots] = {};
  std::size_t watches = 0;
  std::uint32_t readsAside = 0;
};

ThreadState& state() {
  thread_local ThreadState perThread;
  return perThread;
}

}  // namespace

std::uint64_t nextScopeSerial() { return ++state().scopes; }

void note(std::uint64_t scopeSerial) {
  std::uint64_t& oldest = state().oldestChanged;
  oldest = std::min(oldest, scopeSerial);
}

Window::Window() : outer_(state().oldestChanged) { state().oldestChanged = kNone; }

Window::~Window() { note(outer_); }

std::uint64_t Window::oldestChanged() const { return state().oldestChanged; }

void noteRead(const void* entry) {
  ThreadState& s = state();
  if (s.readsAside != 0) return;
  for (std::size_t i = 0; i < std::min(s.watches, kWatchSlots); ++i) {
    if (s.watched[i].entry == entry) s.watched[i].read = true;
  }
}

ReadWatch::ReadWatch(const void* entry) : slot_(state().watches++) {
  if (slot_ < kWatchSlots) state().watched[slot_] = {entry, false};
}

ReadWatch::~ReadWatch() { state().watches = slot_; }

bool ReadWatch::read() const { return slot_ >= kWatchSlots || state().watched[slot_].read; }

Aside::Aside() : outer_(state().oldestChanged) {
  state().oldestChanged = kNone;
  ++state().readsAside;
}

Aside::~Aside() {
  --state().readsAside;
  state().oldestChanged = outer_;
}

std::uint64_t Aside::oldestChanged() const { return state().oldestChanged; }

}  // namespace qvn::korl::state_changes
