#pragma once

#include <cstdint>
#include <string>

namespace qvn {

// Devices number their units (demodulators, impedance channels, boxcars) from
// 0, and none has this many. A node path listed by a server may carry any
// number; one at or above the limit never sizes a per-unit table.
inline constexpr std::uint64_t kUnitCountLimit = 1024;

// The unit number spelt by the decimal `digits` of a node path; a number
// beyond 64 bits gives UINT64_MAX, which no limit admits.
std::uint64_t parseUnitNumber(const std::string& digits);

// True when unit `number` of the node `path` is below kUnitCountLimit;
// otherwise logs an error quoting the path, followed by `consequence`.
bool unitNumberFits(std::uint64_t number, const std::string& path, const std::string& consequence);

}  // namespace qvn
