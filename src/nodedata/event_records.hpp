#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qvn/qv_types.h"

namespace qvn {

// A change of the server's node tree; code 16 without timestamp, any other
// code read as 48. The name ends at its first NUL, at most 32 bytes.
struct CoreTreeChange {
  CoreTreeChange() = default;
  CoreTreeChange(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  std::uint32_t action = 0;
  std::string name;
};

// The reply to an asynchronous command (code 50).
struct CoreAsyncReply {
  CoreAsyncReply() = default;
  CoreAsyncReply(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  std::uint64_t sampletimestamp = 0;
  std::uint16_t command = 0;
  std::int32_t resultcode = 0;
  std::uint32_t tag = 0;
};

}  // namespace qvn
