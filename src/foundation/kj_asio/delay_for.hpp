#pragma once

#include <cstdint>

#include <kj/async.h>
#include <kj/timer.h>

namespace qvn::kj_asio {

// Resolves once ms milliseconds have passed on the precise monotonic clock, by
// the given timer; at once for ms <= 0, never for a delay beyond the clock.
kj::Promise<void> delayFor(kj::Timer& timer, std::int64_t ms);

}  // namespace qvn::kj_asio
