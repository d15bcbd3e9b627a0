#include "control/allocation_count.hpp"

#ifdef QVN_SANITIZER_ALLOCATOR

bool qvn::test::allocationsCounted() { return false; }
long qvn::test::allocationCount() { return 0; }

#else

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};

}  // namespace

bool qvn::test::allocationsCounted() { return true; }
long qvn::test::allocationCount() { return allocations.load(); }

// Replaces the binary's operator new; kept out of the unity batch so that no
// caller sees both the allocation and the release inlined.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

#endif
