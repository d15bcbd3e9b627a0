/*
 * Lets a test make a chosen allocation fail by replacing the binary's operator new and delete and,
 * with QVN_FAILING_MALLOC, the malloc family. Creating a FailingAllocation arms a process-wide
 * countdown, the replaced functions ask failsNow before they allocate, and the destructor disarms
 * it. With QVN_SANITIZER_ALLOCATOR nothing is replaced, the class does nothing and
 * allocationsCanFail tells tests so.
 */
#include "api/failing_allocation.hpp"

#ifdef QVN_SANITIZER_ALLOCATOR

namespace qvn::test {
FailingAllocation::FailingAllocation(long, bool, Allocations, bool) {}
FailingAllocation::~FailingAllocation() = default;
bool FailingAllocation::failed() const { return false; }
bool allocationsCanFail() { return false; }
}  // namespace qvn::test

#else

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#ifdef QVN_FAILING_MALLOC
// The C library's own allocator, under the names it keeps beside the
// interposed ones below.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
}
#endif

namespace qvn::test {
namespace {

// Goes past the interposed malloc, so that an operator new is not counted a second time as a
// malloc.
void* heapAllocate(std::size_t size) {
#ifdef QVN_FAILING_MALLOC
  return __libc_malloc(size);
#else
  return std::malloc(size);
#endif
}

// 0 while disarmed; else the number of the arming, which the counted
// threads carry.
std::atomic<unsigned> armedAs{0};
// Not atomic, unlike its neighbours, so objects must not be created by two threads at once.
unsigned armings = 0;
std::atomic<long> left{0};
std::atomic<bool> fired{false};
std::atomic<bool> countsEveryThread{false};
std::atomic<bool> exhausts{false};
std::atomic<Allocations> countedKind{Allocations::operatorNew};

// The last arming made by this thread. A number left from an earlier arming no longer matches, so
// it needs no reset.
thread_local unsigned tCountedIn = 0;

bool counts(Allocations kind, unsigned arming) {
  const Allocations counted = countedKind.load(std::memory_order_relaxed);
  // This kind picks the mallocs of all threads but the arming one, whatever countsEveryThread
  // says.
  if (counted == Allocations::mallocsOfOtherThreads) {
    return kind == Allocations::mallocs && tCountedIn != arming;
  }
  return counted == kind && (tCountedIn == arming || countsEveryThread.load());
}

bool failsNow(Allocations kind = Allocations::operatorNew) {
  // Pairs with the release store in the constructor: a thread that sees the new number also sees
  // the settings stored before it.
  const unsigned arming = armedAs.load(std::memory_order_acquire);
  if (arming == 0 || !counts(kind, arming)) {
    return false;
  }
  // fetch_sub gives the value before the decrement. With n = 3 the calls see 3, 2 and 1, and the
  // third fails; later ones see 0 and less and fail only when exhausts is set. Being atomic, it
  // lets one thread alone see the 1.
  const long before = left.fetch_sub(1);
  if (before != 1 && !(before < 1 && exhausts.load())) {
    return false;
  }
  fired = true;
  return true;
}

void* allocate(std::size_t size) {
  if (failsNow()) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like a failure here, so one byte is asked for.
  if (void* memory = heapAllocate(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (failsNow()) {
    throw std::bad_alloc();
  }
  const auto align = static_cast<std::size_t>(alignment);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at
  // 16 become 32.
  if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

FailingAllocation::FailingAllocation(long n, bool everyThread, Allocations counted,
                                     bool exhausted) {
  tCountedIn = ++armings;
  left = n;
  fired = false;
  countsEveryThread = everyThread;
  exhausts = exhausted;
  countedKind = counted;
  // Must stay last, since from here on allocations are counted with the settings above.
  armedAs.store(armings, std::memory_order_release);
}

// The state is global, so destroying any one object disarms whichever arming is current.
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
// The nothrow forms report the same failure as null, because an exception leaving a noexcept
// function would end the program.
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
#ifdef QVN_FAILING_MALLOC
extern "C" {

void* malloc(std::size_t size) noexcept {
  if (qvn::test::failsNow(qvn::test::Allocations::mallocs)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (qvn::test::failsNow(qvn::test::Allocations::mallocs)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* memory, std::size_t size) noexcept {
  // A refused realloc returns before touching the old block, which stays valid and owned by the
  // caller, as in the C library.
  if (qvn::test::failsNow(qvn::test::Allocations::mallocs)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(memory, size);
}

}  // extern "C"
#endif

// free takes blocks from malloc and aligned_alloc alike, so every form of delete can share it.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

#endif
