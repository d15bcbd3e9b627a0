#pragma once

#include <cstdint>

namespace qvn {

// How a set operation waits.
enum class SetValueMode : std::int32_t {
  // Returns when the server acknowledged the request.
  plain = 0,
  // Returns when the value has been applied; the caller wants the value the
  // server reports as set.
  synchronous = 1,
  // Sent and not awaited.
  asynchronous = 2,
  // Held by the server until the transaction ends.
  transactional = 3,
};

}  // namespace qvn
