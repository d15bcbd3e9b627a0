#pragma once

#include <cstdint>

#include "paths/device_serial.hpp"

namespace qvn {

// One device's answer to an asynchronous sync: the time stamp the server
// attached to the value it read back.
struct SyncTimestamp {
  DeviceSerial device;
  std::uint64_t timestamp = 0;
};

}  // namespace qvn
