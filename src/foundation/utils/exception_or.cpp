#include "foundation/utils/exception_or.hpp"

#include <kj/exception.h>

#include "foundation/exception.hpp"

namespace qvn::utils::ts::detail {

void rethrowStored(const std::exception_ptr& e) {
  if (e == nullptr) {
    BOOST_THROW_EXCEPTION(Exception("The result holds an empty exception."));
  }
  std::rethrow_exception(e);
}

std::exception_ptr currentOrNoActiveException() {
  std::exception_ptr current = std::current_exception();
  if (current == nullptr) {
    return std::make_exception_ptr(
        Exception("Attempting to capture an exception, but no exception is active."));
  }
  try {
    std::rethrow_exception(current);
  } catch (const kj::Exception& e) {
    // What kj throws is registered with the thread that threw it and ends the
    // process when it is destroyed on another one; results cross threads, so
    // they hold a plain copy.
    return std::make_exception_ptr(kj::Exception(e));
  } catch (...) {
    return current;
  }
}

}  // namespace qvn::utils::ts::detail
