#pragma once

#include <cstdint>

// Module result waves. Each holds the header timestamp that the node
// operations stamp; signals and settings arrive with the module results.

namespace qvn {

struct CoreAdvisorWave {
  std::uint64_t timestamp = 0;
};

struct CoreSpectrumWave {
  std::uint64_t timestamp = 0;
};

struct CoreSweeperWave {
  std::uint64_t timestamp = 0;
};

}  // namespace qvn
