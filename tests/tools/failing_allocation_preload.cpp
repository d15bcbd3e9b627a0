// The failing operator new of tests/api, as a library that a Python test
// preloads into an interpreter and arms through ctypes: the interpreter's own
// allocations do not pass through operator new, so only the C++ code of the
// extension and its libraries is counted.

#include <optional>

#include "api/failing_allocation.hpp"

namespace {
std::optional<qvn::test::FailingAllocation> armed;
}  // namespace

extern "C" {

// Fails the nth allocation (from 1) of the calling thread; of every thread
// when everyThread is not 0.
__attribute__((visibility("default"))) void qvnFailAllocation(long n, int everyThread) {
  armed.reset();
  armed.emplace(n, everyThread != 0);
}

// Disarms; 1 when the chosen allocation came and failed.
__attribute__((visibility("default"))) int qvnStopFailingAllocation() {
  const bool failed = armed && armed->failed();
  armed.reset();
  return failed ? 1 : 0;
}
}
