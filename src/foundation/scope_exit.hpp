#pragma once

#include <functional>

namespace qvn {

// Runs a function when the guard is destroyed, however the scope is left. An
// exception of the function is logged with the context "ScopeExit dtor" and
// goes no further. A moved-from guard runs nothing, so the function runs once.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> function);
  ScopeExit(ScopeExit&& other) noexcept;
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit();

 private:
  std::function<void()> function_;
};

}  // namespace qvn
