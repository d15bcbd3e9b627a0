#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qvn::awg {

namespace detail {
class AwgDevice;
}

// What the AWG module compiles for and uploads to: the module's selection
// and, after a detection, one entry per target core (position k of
// awgDevices and coreIndices is core k). Used on the module's thread only.
struct AwgCoreTargets {
  std::string device;
  std::uint64_t index = 0;
  std::string sourceFile;
  std::string sourceString;
  std::string waveforms;
  bool uploadAfterCompile = true;
  std::string elfFile;
  bool elfUpload = false;
  std::int32_t mdsGroup = 0;
  bool compileStart = false;
  // The whole status text the module shows.
  std::ostringstream statusText;
  std::vector<std::string> devices;
  std::uint64_t coreCount = 0;
  std::vector<std::shared_ptr<detail::AwgDevice>> awgDevices;
  std::vector<std::uint64_t> coreIndices;
  // Position of the group's master core.
  std::uint64_t masterIndex = 0;
  // Core index of the enable node the module watches.
  std::uint64_t enableIndex = 0;
};

}  // namespace qvn::awg
