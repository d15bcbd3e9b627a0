#include "korl/common/state_changes.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace qvn::korl::state_changes {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

struct Watched {
  const void* entry;
  bool read;
};

struct ThreadState {
  std::uint64_t scopes = 0;
  std::uint64_t oldestChanged = kNone;
  std::vector<Watched> watched;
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
  if (state().readsAside != 0) return;
  for (Watched& w : state().watched) {
    if (w.entry == entry) w.read = true;
  }
}

ReadWatch::ReadWatch(const void* entry) : slot_(state().watched.size()) {
  state().watched.push_back({entry, false});
}

ReadWatch::~ReadWatch() { state().watched.resize(slot_); }

bool ReadWatch::read() const { return state().watched[slot_].read; }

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
