// Linked into every test program and every program of an address-sanitizer
// build only.
//
// kj runs a fiber on a stack of its own and switches to it without telling the
// sanitizer, which then takes the fiber's frames for the thread's stack: it
// cannot clean the stack when an exception is thrown there, and later reports
// the marks left behind as overflows. The wrappers below forward to kj and
// announce every switch, so the sanitizer always knows which stack runs.

// GCC names an address-sanitizer build with a macro, clang with a feature test.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QVN_ADDRESS_SANITIZER 1
#endif

#if defined(QVN_ADDRESS_SANITIZER)

#include <dlfcn.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <sanitizer/common_interface_defs.h>

#include "interpose.hpp"

#define QVN_EXPORT __attribute__((visibility("default")))

// kj's own names of the functions wrapped below.
#define QVN_KJ_ALLOC "_ZN2kj1_10FiberStack4Impl5allocEmP10ucontext_t"
#define QVN_KJ_CONSTRUCT_COMPLETE "_ZN2kj1_10FiberStackC1Em"
#define QVN_KJ_CONSTRUCT_BASE "_ZN2kj1_10FiberStackC2Em"
#define QVN_KJ_START "_ZN2kj1_10FiberStack12StartRoutine3runEii"
#define QVN_KJ_TO_FIBER "_ZN2kj1_10FiberStack13switchToFiberEv"
#define QVN_KJ_TO_MAIN "_ZN2kj1_10FiberStack12switchToMainEv"

namespace qvn::asan_support {
namespace {

struct Bounds {
  const void* bottom = nullptr;
  std::size_t size = 0;
};

using interpose::next;

// The stack of each fiber by its kj object; a new one at the address of a
// destroyed one replaces its entry.
std::mutex stacksMutex;
std::map<const void*, Bounds>& stacks() {
  static auto* byFiber = new std::map<const void*, Bounds>;
  return *byFiber;
}

// A fiber always switches back to the stack of the thread that resumed it.
thread_local Bounds threadStack;
// Saved by the thread's stack while kj builds a fiber and runs it up to its
// first switch back.
thread_local void* threadFakeStack = nullptr;

void construct(const char* symbol, void* self, std::size_t stackSize) {
  const auto real = next<void (*)(void*, std::size_t)>(symbol);
  real(self, stackSize);
  Bounds fiber;
  __sanitizer_finish_switch_fiber(threadFakeStack, &fiber.bottom, &fiber.size);
  std::lock_guard<std::mutex> lock(stacksMutex);
  stacks()[self] = fiber;
}

// A switch to a fiber not seen built cannot be announced, and an unannounced
// switch back would stop the sanitizer.
Bounds stackOf(void* self) {
  std::lock_guard<std::mutex> lock(stacksMutex);
  const auto found = stacks().find(self);
  if (found == stacks().end()) {
    std::fputs("asan_support: switch to a fiber whose construction was not seen\n", stderr);
    std::abort();
  }
  return found->second;
}

}  // namespace

QVN_EXPORT void* fiberAlloc(std::size_t stackSize, ucontext_t* context) __asm__(QVN_KJ_ALLOC);
QVN_EXPORT void constructComplete(void* self, std::size_t stackSize) __asm__(QVN_KJ_CONSTRUCT_COMPLETE);
QVN_EXPORT void constructBase(void* self, std::size_t stackSize) __asm__(QVN_KJ_CONSTRUCT_BASE);
QVN_EXPORT void fiberStart(int low, int high) __asm__(QVN_KJ_START);
QVN_EXPORT void switchToFiber(void* self) __asm__(QVN_KJ_TO_FIBER);
QVN_EXPORT void switchToMain(void* self) __asm__(QVN_KJ_TO_MAIN);

// The constructor enters the new stack right after this returns.
void* fiberAlloc(std::size_t stackSize, ucontext_t* context) {
  static const auto real = next<void* (*)(std::size_t, ucontext_t*)>(QVN_KJ_ALLOC);
  void* impl = real(stackSize, context);
  __sanitizer_start_switch_fiber(&threadFakeStack, context->uc_stack.ss_sp,
                                 context->uc_stack.ss_size);
  return impl;
}

void constructComplete(void* self, std::size_t stackSize) {
  construct(QVN_KJ_CONSTRUCT_COMPLETE, self, stackSize);
}

void constructBase(void* self, std::size_t stackSize) {
  construct(QVN_KJ_CONSTRUCT_BASE, self, stackSize);
}

void fiberStart(int low, int high) {
  static const auto real = next<void (*)(int, int)>(QVN_KJ_START);
  __sanitizer_finish_switch_fiber(nullptr, &threadStack.bottom, &threadStack.size);
  real(low, high);
}

void switchToFiber(void* self) {
  static const auto real = next<void (*)(void*)>(QVN_KJ_TO_FIBER);
  const Bounds fiber = stackOf(self);
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, fiber.bottom, fiber.size);
  real(self);
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
}

void switchToMain(void* self) {
  static const auto real = next<void (*)(void*)>(QVN_KJ_TO_MAIN);
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, threadStack.bottom, threadStack.size);
  real(self);
  __sanitizer_finish_switch_fiber(fakeStack, &threadStack.bottom, &threadStack.size);
}

}  // namespace qvn::asan_support

#endif
