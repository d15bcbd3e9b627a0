#pragma once

namespace qvn::test {

// While alive, the nth allocation (from 1) that the thread which made it
// makes through this test binary's operator new fails: the throwing forms
// throw std::bad_alloc, the nothrow forms return null. Other threads'
// allocations are counted only when everyThread is set. Only one may be
// alive at a time.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n, bool everyThread = false);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the chosen allocation came and failed.
  bool failed() const;
};

// False where a sanitizer's run-time owns operator new.
bool allocationsCanFail();

}  // namespace qvn::test
