#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "dsp/demodulator_filter.hpp"
#include "modules/sweeper/demod_state.hpp"
#include "paths/node_path.hpp"

// Helpers shared by the general sweeper's source files.

namespace qvn::general_sweeper {

inline double nepOfOrder(std::int64_t order, double x) {
  return DemodulatorFilter{static_cast<std::uint64_t>(order)}.timeConstantToBandwidthNep(x);
}

inline double settlingFactor(std::int64_t order, double inaccuracy) {
  return DemodulatorFilter{static_cast<std::uint64_t>(order)}.settlingTimeFactor(inaccuracy);
}

inline std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline NodePath devicePath(const std::string& serial, const std::string& relative) {
  return NodePath("/" + serial + "/" + relative);
}

inline std::string demodPath(const std::string& serial, std::size_t demod, const char* leaf) {
  return "/" + serial + "/demods/" + std::to_string(demod) + "/" + leaf;
}

// The grid node (without device part) is an oscillator frequency with a
// one-digit index.
bool isOscillatorFrequency(const std::string& gridNode);

// The demodulator is subscribed or measures a subscribed impedance channel.
inline bool isUsed(const DemodState& demod) { return demod.subscribed || demod.impControlled; }

}  // namespace qvn::general_sweeper
