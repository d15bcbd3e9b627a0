#pragma once

#include <cstdint>

namespace qvn {

// A vector value. Holds the timestamp that the node operations stamp; the
// element buffers and transfer reassembly arrive with vector transfers.
struct CoreVectorData {
  std::uint64_t timestamp = 0;
};

}  // namespace qvn
