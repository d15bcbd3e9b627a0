/*
 * Draws 32-bit echo values from one process-wide generator, whose state a mutex guards because
 * every draw changes it.
 */
#include "binmsg/echo_generator.hpp"

#include <mutex>
#include <random>

#include "foundation/time/time_tracker.hpp"

namespace qvn::binmsg {

std::uint32_t drawEchoValue() {
  static std::mutex mutex;
  static std::mt19937_64 generator(static_cast<std::uint64_t>(TimeTracker::steadyNanoseconds()));
  const std::lock_guard<std::mutex> lock(mutex);
  return static_cast<std::uint32_t>(generator());
}

}  // namespace qvn::binmsg
