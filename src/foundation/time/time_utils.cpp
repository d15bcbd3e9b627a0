/*
 * Converts between time stamps, seconds, device ticks and text, and sleeps the calling thread. The
 * numeric conversions avoid undefined casts: secondsToTicks checks its divisor, then leaves NaN
 * and overflow to truncateToInt64. No function here keeps state between calls.
 */
#include "foundation/time/time_utils.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <thread>

#include <boost/date_time/posix_time/posix_time_io.hpp>

#include "foundation/exception.hpp"

namespace qvn {

std::int64_t timestampDelta(std::uint64_t from, std::uint64_t to) {
  // Unsigned subtraction wraps, so from 2^64 - 2 to 3 gives 5, and from 3 to 1 gives -2.
  return static_cast<std::int64_t>(to - from);
}

std::int64_t truncateToInt64(double value) {
  using Limits = std::numeric_limits<std::int64_t>;
  // NaN fails both range comparisons below and would reach the cast, whose result is then
  // undefined.
  if (std::isnan(value)) {
    return 0;
  }
  // 2^63 is exact in a double; everything below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) {
    return Limits::max();
  }
  // Strictly less, because -2^63 itself fits the type.
  if (value < -kLimit) {
    return Limits::min();
  }
  return static_cast<std::int64_t>(value);
}

std::int64_t secondsToTicks(double seconds, double timeBase) {
  // The negated comparison also refuses NaN, which a plain timeBase <= 0.0 would let through.
  if (!(timeBase > 0.0) || std::isinf(timeBase)) {
    std::ostringstream text;
    text.precision(17);
    text << "Time base '" << timeBase << "' s per tick is not a positive finite number.";
    BOOST_THROW_EXCEPTION(QVAPIException(text.str()));
  }
  return truncateToInt64(seconds / timeBase);
}

std::int64_t secondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatTimestamp(const boost::posix_time::ptime& time, bool compact) {
  std::ostringstream out;
  // The locale takes ownership of the facet and deletes it.
  out.imbue(std::locale(out.getloc(), new boost::posix_time::time_facet(
                                          compact ? "%Y%m%d_%H%M%S" : "%Y/%m/%d %H:%M:%S")));
  out << time;
  return out.str();
}

void sleepMilliseconds(std::int64_t milliseconds) {
  if (milliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

}  // namespace qvn
