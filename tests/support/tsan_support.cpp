// Linked into every test program and every program of a thread-sanitizer
// build only.
//
// kj's mutex lives in an uninstrumented library, so the sanitizer cannot see
// the order it puts between threads and would report every hand-over through a
// kj executor or cross-thread fulfiller as a race. The wrappers below forward
// to kj and tell the sanitizer that a lock acquires and an unlock releases, so
// races in our own code are still found.

// GCC names a thread-sanitizer build with a macro, clang with a feature test.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVN_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QVN_THREAD_SANITIZER 1
#endif

#if defined(QVN_THREAD_SANITIZER)

#include <dlfcn.h>

#include <sanitizer/tsan_interface.h>

#pragma GCC visibility push(default)
#include <kj/mutex.h>

namespace kj::_ {
namespace {

template <class F>
F next(const char* symbol) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

bool Mutex::lock(Exclusivity exclusivity, Maybe<Duration> timeout, LockSourceLocationArg location) {
  static const auto real = next<bool (*)(Mutex*, Exclusivity, Maybe<Duration>, LockSourceLocationArg)>(
      "_ZN2kj1_5Mutex4lockENS1_11ExclusivityENS_5MaybeINS_8QuantityIlNS0_15NanosecondLabelEEEEENS_"
      "18NoopSourceLocationE");
  const bool locked = real(this, exclusivity, kj::mv(timeout), location);
  if (locked) {
    __tsan_acquire(this);
  }
  return locked;
}

void Mutex::unlock(Exclusivity exclusivity, Waiter* waiterToSkip) {
  static const auto real = next<void (*)(Mutex*, Exclusivity, Waiter*)>(
      "_ZN2kj1_5Mutex6unlockENS1_11ExclusivityEPNS1_6WaiterE");
  __tsan_release(this);
  real(this, exclusivity, waiterToSkip);
}

void Mutex::wait(Predicate& predicate, Maybe<Duration> timeout, LockSourceLocationArg location) {
  static const auto real = next<void (*)(Mutex*, Predicate&, Maybe<Duration>, LockSourceLocationArg)>(
      "_ZN2kj1_5Mutex4waitERNS1_9PredicateENS_5MaybeINS_8QuantityIlNS0_15NanosecondLabelEEEEENS_"
      "18NoopSourceLocationE");
  __tsan_release(this);
  real(this, predicate, kj::mv(timeout), location);
  __tsan_acquire(this);
}

}  // namespace kj::_

// Reports inside uninstrumented third-party code: Boost.Log reads its
// once-only initialisation flag without an atomic, and Boost.Regex hands
// matcher memory between threads through a block cache whose atomics the
// sanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::log::v2_mt_posix::aux::lazy_singleton\n"
         "mutex:boost::log::v2_mt_posix::sources::aux::global_storage\n"
         "race:boost::re_detail_*::get_mem_block\n"
         "race:boost::re_detail_*::put_mem_block\n";
}

#pragma GCC visibility pop

#endif
