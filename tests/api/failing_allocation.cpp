#include "api/failing_allocation.hpp"

#ifdef QVN_SANITIZER_ALLOCATOR

namespace qvn::test {
FailingAllocation::FailingAllocation(long, bool) {}
FailingAllocation::~FailingAllocation() = default;
bool FailingAllocation::failed() const { return false; }
bool allocationsCanFail() { return false; }
}  // namespace qvn::test

#else

#include <atomic>
#include <cstdlib>
#include <new>

namespace qvn::test {
namespace {

// 0 while disarmed; else the number of the arming, which the counted
// threads carry.
std::atomic<unsigned> armedAs{0};
unsigned armings = 0;
std::atomic<long> left{0};
std::atomic<bool> fired{false};
std::atomic<bool> countsEveryThread{false};

thread_local unsigned tCountedIn = 0;

bool failsNow() {
  const unsigned arming = armedAs.load(std::memory_order_acquire);
  if (arming == 0 || (tCountedIn != arming && !countsEveryThread.load()) ||
      left.fetch_sub(1) != 1) {
    return false;
  }
  fired = true;
  return true;
}

void* allocate(std::size_t size) {
  if (failsNow()) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (failsNow()) {
    throw std::bad_alloc();
  }
  const auto align = static_cast<std::size_t>(alignment);
  if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

FailingAllocation::FailingAllocation(long n, bool everyThread) {
  tCountedIn = ++armings;
  left = n;
  fired = false;
  countsEveryThread = everyThread;
  armedAs.store(armings, std::memory_order_release);
}

FailingAllocation::~FailingAllocation() { armedAs = 0; }

bool FailingAllocation::failed() const { return fired; }

bool allocationsCanFail() { return true; }

}  // namespace qvn::test

// Replace the binary's operator new and delete; kept out of the unity batch so
// that no caller sees both the allocation and the release inlined.
using qvn::test::allocate;
using qvn::test::allocateAligned;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

#endif
