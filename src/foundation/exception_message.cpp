/*
 * Turns a held exception into text by rethrowing it and letting the catch clauses pick the
 * wording.
 */
#include "foundation/exception_message.hpp"

#include <kj/exception.h>

#include "foundation/exception.hpp"

namespace qvn {

// Precondition: held is not null, since rethrowing a null pointer is undefined. Exception must be
// caught before its base std::exception to keep its message unprefixed.
std::string exceptionMessage(const std::exception_ptr& held) {
  try {
    std::rethrow_exception(held);
  } catch (const Exception& e) {
    return e.what();
  } catch (const kj::Exception& e) {
    return std::string("Unexpected exception occurred: ") + e.getDescription().cStr();
  } catch (const std::exception& e) {
    return std::string("std::exception occurred: ") + e.what();
  } catch (...) {
    return "Unexpected exception occurred.";
  }
}

}  // namespace qvn
