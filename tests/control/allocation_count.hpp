#pragma once

namespace qvn::test {

// Allocations through operator new so far in this test binary.
long allocationCount();

}  // namespace qvn::test
