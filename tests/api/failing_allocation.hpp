#pragma once

namespace qvn::test {

// Which allocations a FailingAllocation counts.
enum class Allocations {
  // Through operator new.
  operatorNew,
  // Through the C library's malloc, calloc and realloc (not those of operator
  // new); only where the binary defines QVN_FAILING_MALLOC, else none fails.
  mallocs,
  // As mallocs, but only on threads other than the one that made it: a call
  // whose work runs on a thread it starts, without the C library's own
  // allocations for starting it (they depend on how far the last thread got
  // with its end).
  mallocsOfOtherThreads,
};

// While alive, the nth allocation (from 1) that the thread which made it
// makes through this test binary's operator new (or malloc) fails: the
// throwing forms throw std::bad_alloc, the nothrow forms and malloc return
// null. Other threads' allocations are counted only when everyThread is set.
// With exhausted set, every counted allocation after the nth fails too, as
// when memory has run out. Only one may be alive at a time.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n, bool everyThread = false,
                             Allocations counted = Allocations::operatorNew,
                             bool exhausted = false);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the chosen allocation came and failed.
  bool failed() const;
};

// False where a sanitizer's run-time owns operator new.
bool allocationsCanFail();

}  // namespace qvn::test
