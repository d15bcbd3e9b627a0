/*
 * Turns a relative delay into an absolute deadline for the kj timer.
 */
#include "foundation/kj_asio/delay_for.hpp"

#include <limits>

#include <kj/time.h>

namespace qvn::kj_asio {

kj::Promise<void> delayFor(kj::Timer& timer, std::int64_t ms) {
  const kj::TimePoint now = kj::systemPreciseMonotonicClock().now();
  if (ms <= 0) {
    return timer.atTime(now);
  }
  const std::int64_t elapsedNs = (now - kj::origin<kj::TimePoint>()) / kj::NANOSECONDS;
  // Dividing the nanoseconds left on the clock, instead of multiplying ms, keeps the check itself
  // from overflowing.
  if (ms > (std::numeric_limits<std::int64_t>::max() - elapsedNs) / 1000000) {
    return kj::NEVER_DONE;
  }
  return timer.atTime(now + ms * kj::MILLISECONDS);
}

}  // namespace qvn::kj_asio
