#pragma once

#include <cstdint>
#include <string>

#include "korl/common/awg_device_type.hpp"

namespace qvn::korl {

// One AWG core kind: its compiler target, the node-path templates of its
// ELF upload and enable nodes ("$device$", "$index$"), the largest image its
// memory takes, the three values the compiler configuration takes over, and
// the template of its bitstream revision node ("$device$" only).
struct AwgDeviceProps {
  AwgDeviceType deviceType = awg_device_type::none;
  // Receives the image as a vector of uint32 words.
  std::string elfDataPath;
  // The device's side of an upload, a double in percent.
  std::string elfProgressPath;
  std::string enablePath;
  // Bytes.
  std::uint32_t maxElfSize = 0;
  std::uint32_t baseAddress = 0;
  SampleFormat sampleFormat = 0;
  bool unmanagedCache = false;
  std::string revisionPath;
};

}  // namespace qvn::korl
