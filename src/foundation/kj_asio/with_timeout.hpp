#pragma once

#include <chrono>
#include <utility>

#include <kj/async.h>
#include <kj/timer.h>

#include "foundation/kj_asio/delay_for.hpp"

namespace qvn::kj_asio {

// Races the promise against a deadline of timeout from now, on the precise
// monotonic clock that the timer follows; the loser is cancelled at once. When
// the deadline wins, the result is what onTimeout returns. A failure of the
// promise passes through unchanged: only the deadline is a time-out.
template <class T, class F>
kj::Promise<T> withTimeout(kj::Timer& timer, std::chrono::milliseconds timeout,
                           kj::Promise<T> promise, F&& onTimeout) {
  return promise.exclusiveJoin(delayFor(timer, timeout.count()).then(std::forward<F>(onTimeout)));
}

}  // namespace qvn::kj_asio
