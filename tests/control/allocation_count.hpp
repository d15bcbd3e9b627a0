#pragma once

namespace qvn::test {

// Whether this binary counts its allocations: not where a sanitizer's
// run-time owns operator new.
bool allocationsCounted();

// Allocations through operator new so far in this test binary.
long allocationCount();

}  // namespace qvn::test
