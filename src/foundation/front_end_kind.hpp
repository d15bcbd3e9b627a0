#pragma once

#include <cstdint>

namespace qvn {

// Which front end initialised first in this process: the C API or Python.
// Read by the module-name lookup.
using FrontEndKind = std::int32_t;
constexpr FrontEndKind kCFrontEnd = 0;
constexpr FrontEndKind kPythonFrontEnd = 1;

// Records the kind unless one was recorded before: the first writer of the
// process wins. Any thread may call it.
void recordFrontEndKind(FrontEndKind kind);
// The recorded kind; kCFrontEnd before any record.
FrontEndKind frontEndKind();

}  // namespace qvn
