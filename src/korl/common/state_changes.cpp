#include "korl/common/state_changes.hpp"

#include <algorithm>
#include <limits>

namespace qvn::korl::state_changes {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

struct ThreadState {
  std::uint64_t scopes = 0;
  std::uint64_t oldestChanged = kNone;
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

}  // namespace qvn::korl::state_changes
