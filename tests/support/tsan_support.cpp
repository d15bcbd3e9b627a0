// Linked into every test program and every program of a thread-sanitizer
// build only.
//
// kj's mutex lives in an uninstrumented library, so the sanitizer cannot see
// the order it puts between threads and would report every hand-over through a
// kj executor or cross-thread fulfiller as a race. The wrappers below forward
// to kj and tell the sanitizer that a lock acquires and an unlock releases, so
// races in our own code are still found. Boost.Regex's cache of matcher
// memory gets the same treatment: a block put back by one thread and taken by
// another is handed over by atomics inside the uninstrumented library.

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
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <sanitizer/tsan_interface.h>

#include "interpose.hpp"

#pragma GCC visibility push(default)
#include <boost/preprocessor/stringize.hpp>
#include <boost/regex/config.hpp>
#include <kj/mutex.h>

namespace kj::_ {
namespace {

using qvn::interpose::next;

constexpr const char* kUnlock = "_ZN2kj1_5Mutex6unlockENS1_11ExclusivityEPNS1_6WaiterE";

// Unless the program exports the wrappers, kj keeps calling its own and every
// hand-over is reported; stop before the reports bury the real ones.
__attribute__((constructor)) void requireWrappersExported() {
  if (::dlsym(RTLD_DEFAULT, kUnlock) == ::dlsym(RTLD_NEXT, kUnlock)) {
    std::fputs("tsan_support: the kj lock wrappers are not exported by this program\n", stderr);
    std::abort();
  }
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
  static const auto real = next<void (*)(Mutex*, Exclusivity, Waiter*)>(kUnlock);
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

#define QVN_REGEX_DETAIL "_ZN5boost16re_detail_" BOOST_PP_STRINGIZE(BOOST_VERSION)

namespace boost::BOOST_REGEX_DETAIL_NS {

void* get_mem_block() {
  static const auto real =
      qvn::interpose::next<void* (*)()>(QVN_REGEX_DETAIL "13get_mem_blockEv");
  void* block = real();
  __tsan_acquire(block);
  return block;
}

void put_mem_block(void* block) {
  static const auto real =
      qvn::interpose::next<void (*)(void*)>(QVN_REGEX_DETAIL "13put_mem_blockEPv");
  __tsan_release(block);
  real(block);
}

}  // namespace boost::BOOST_REGEX_DETAIL_NS

// libstdc++'s timed mutex waits with pthread_mutex_clocklock, which the
// sanitizer does not intercept: it saw only the unlocks, reported each as an
// unlock of an unlocked mutex and missed the order the lock puts between
// threads. The wrapper tells it of every lock taken.
extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* deadline) {
  static const auto real = qvn::interpose::next<int (*)(pthread_mutex_t*, clockid_t,
                                                         const struct timespec*)>(
      "pthread_mutex_clocklock");
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  const int result = real(mutex, clock, deadline);
  __tsan_mutex_post_lock(mutex, result == 0 ? 0 : __tsan_mutex_try_lock_failed, 0);
  return result;
}

// Reports inside uninstrumented third-party code: Boost.Log reads its
// once-only initialisation flag without an atomic. gRPC hands buffers, slices
// and its own bookkeeping between its threads with Abseil's locks and atomics,
// which the sanitizer cannot see; the copies, frees and socket calls these
// libraries make themselves are therefore not checked. An exception handed to
// another thread in an exception_ptr is freed by whichever thread drops the
// last reference, ordered by libstdc++'s uninstrumented atomic count. A sink
// removed while another thread's log record still holds it is freed when
// Boost.Log drops that record, by a count the sanitizer does not see either.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::log::v2_mt_posix::aux::lazy_singleton\n"
         "race:boost::log::v2_mt_posix::record_view::public_data::destroy\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "mutex:boost::log::v2_mt_posix::sources::aux::global_storage\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libprotobuf.so\n"
         "called_from_lib:libabsl_cord.so\n"
         "called_from_lib:libabsl_cord_internal.so\n"
         "called_from_lib:libabsl_graphcycles_internal.so\n"
         "called_from_lib:libabsl_status.so\n"
         "called_from_lib:libabsl_strings.so\n"
         "called_from_lib:libabsl_time.so\n"
         "called_from_lib:libabsl_time_zone.so\n";
}

#pragma GCC visibility pop

#endif
