#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace qvn {

// to - from, wrapping modulo 2^64: the signed distance between two sample
// time stamps, valid across a wrap of the counter.
std::int64_t timestampDelta(std::uint64_t from, std::uint64_t to);

// The value truncated toward zero; NaN gives 0 and values beyond the range
// give its nearest end.
std::int64_t truncateToInt64(double value);

// Seconds as device clock ticks of `timeBase` seconds each, truncated toward
// zero and saturated like truncateToInt64. Throws QVAPIException naming the
// time base when it is not a positive finite number.
std::int64_t secondsToTicks(double seconds, double timeBase);

// Whole seconds since 1970-01-01 00:00:00 UTC by the wall clock.
std::int64_t secondsSinceEpoch();

// "2024/01/31 13:05:09", or "20240131_130509" when compact; whole seconds.
std::string formatTimestamp(const boost::posix_time::ptime& time, bool compact);

// Blocks the calling thread for the given milliseconds; 0 or less returns at
// once without yielding.
void sleepMilliseconds(std::int64_t milliseconds);

}  // namespace qvn
