#pragma once

#include <exception>
#include <string>

namespace qvn {

// The message of a held exception of any kind: a library exception's own
// message; "Unexpected exception occurred: " and the description of a
// kj::Exception; "std::exception occurred: " and what() of another standard
// exception; "Unexpected exception occurred." for anything else.
std::string exceptionMessage(const std::exception_ptr& held);

}  // namespace qvn
