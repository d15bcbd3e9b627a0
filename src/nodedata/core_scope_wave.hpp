#pragma once

#include <cstdint>

namespace qvn {

// One scope shot. Holds the time fields that the node operations stamp; the
// shot's channel settings and samples arrive with the scope event parsers.
struct CoreScopeWave {
  std::uint64_t timestamp = 0;
  std::uint64_t firstsampletimestamp = 0;
  std::uint64_t triggertimestamp = 0;
};

}  // namespace qvn
