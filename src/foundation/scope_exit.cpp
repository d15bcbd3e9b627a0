/*
 * Holds a callable and runs it at destruction, where an escaping exception would end the program.
 */
#include "foundation/scope_exit.hpp"

#include <utility>

#include "foundation/exception_text.hpp"

namespace qvn {

ScopeExit::ScopeExit(std::function<void()> function) : function_(std::move(function)) {}

ScopeExit::ScopeExit(ScopeExit&& other) noexcept : function_(std::move(other.function_)) {
  // A moved-from std::function is left unspecified, so it is emptied explicitly.
  other.function_ = nullptr;
}

ScopeExit::~ScopeExit() {
  if (function_) {
    try {
      function_();
    } catch (...) {
      logException(std::current_exception(), "ScopeExit dtor");
    }
  }
}

}  // namespace qvn
