#pragma once

#include <cstdint>
#include <string>

namespace qvn {

// Names the chunks a data module records: "007 14:03:07.1234" = a counter
// that runs 000..999 and wraps, and the local time of the chunk's first
// naming. Belongs to one thread at a time.
class ChunkNameGenerator {
 public:
  // A key other than the previous call's gives a new name; the same key gives
  // the previous name again. A first call with key 0 gives "".
  std::string makeHistoryEntryName(std::uint64_t key);

 private:
  std::int32_t counter_ = 0;
  std::uint64_t lastKey_ = 0;
  std::string name_;
};

}  // namespace qvn
