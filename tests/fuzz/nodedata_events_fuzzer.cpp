/*
 * Passes each input's bytes unchanged to the event driver.
 */
#include <cstddef>
#include <cstdint>

#include "nodedata/event_fuzz_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvn::test::feedEventInput(data, size);
  return 0;
}
