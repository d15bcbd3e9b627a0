#pragma once

#include <cstdint>

// Bits of the flags word of a poll into node data: sample-loss handling and
// alignment; other bits are ignored.

namespace qvn::pollflags {

// Insert the samples found missing.
inline constexpr std::int32_t FILL = 0x0001;
// Align the time-stamped demodulator streams of a node tree to one start.
inline constexpr std::int32_t ALIGN = 0x0002;
// Throw ApiSampleLossException when a loss is found.
inline constexpr std::int32_t THROW = 0x0004;
// Find and flag lost samples.
inline constexpr std::int32_t DETECT = 0x0008;

}  // namespace qvn::pollflags
