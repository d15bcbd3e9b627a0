#pragma once

#include <string>

#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl::eval_detail {

// An evaluator that this build does not have yet.
[[noreturn]] inline void notBuilt(const char* what) {
  BOOST_THROW_EXCEPTION(
      CompilerException(std::string("Internal compiler error: ") + what + " not built"));
}

}  // namespace qvn::korl::eval_detail
