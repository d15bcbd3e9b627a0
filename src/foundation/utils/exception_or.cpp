#include "foundation/utils/exception_or.hpp"

#include "foundation/exception.hpp"

namespace qvn::utils::ts::detail {

void rethrowStored(const std::exception_ptr& e) {
  if (e == nullptr) {
    BOOST_THROW_EXCEPTION(Exception("The result holds an empty exception."));
  }
  std::rethrow_exception(e);
}

std::exception_ptr currentOrNoActiveException() {
  if (std::exception_ptr current = std::current_exception()) {
    return current;
  }
  return std::make_exception_ptr(
      Exception("Attempting to capture an exception, but no exception is active."));
}

}  // namespace qvn::utils::ts::detail
