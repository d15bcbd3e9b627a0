#pragma once

#include <exception>
#include <string>

#include "foundation/exception.hpp"

namespace qvn {

// "Exception: <message>" of the innermost nested exception, followed by
// "\nSource: <file below the source root>:<line>" when its throw location is
// known.
std::string describeException(const Exception& e);

// The what() text of the held exception; the text of a kj::Exception's
// description, "<unknown exception type>" for anything else.
std::string whatOf(const std::exception_ptr& held);

// The absolute form of a source file name as the compiler recorded it; names
// relative to the build folder ("../...") are resolved against it.
std::string resolveSourcePath(const std::string& name);

// Reports a caught exception of any type without throwing: a debug record
// while logging runs, otherwise a line on standard error. Call it from a
// catch-all handler; context (may be null) names the reporting place.
void logException(std::exception_ptr ex, const char* context) noexcept;

}  // namespace qvn
