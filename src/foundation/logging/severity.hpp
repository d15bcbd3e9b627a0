#pragma once

#include <cstdint>
#include <iosfwd>

namespace qvn::logging {

// Higher is more severe; a threshold lets records at or above it through.
// Values outside 0..6 are carried unchanged and print as empty text.
enum Severity : std::int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  status = 3,
  warning = 4,
  error = 5,
  fatal = 6,
};

// Writes the lower-case name of 0..6 and nothing for any other value.
std::ostream& operator<<(std::ostream& out, Severity severity);

}  // namespace qvn::logging
