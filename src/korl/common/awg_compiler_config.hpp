#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korl/common/awg_device_props.hpp"
#include "korl/common/awg_device_type.hpp"

namespace qvn::korl {

// What one compilation of one Korl program for one AWG core needs to know.
// Every stage of the compiler keeps a reference to the record, so it must
// stay alive and unchanged from the construction of the compiler until its
// destruction; a driver changes the per-core fields only between compilers.
// The defaults are the ones both drivers use.
struct AWGCompilerConfig {
  AwgDeviceType deviceType = awg_device_type::none;
  SampleFormat sampleFormat = 0;
  // Hz; NaN: not given, the device's default clock applies.
  double sampleRate = std::numeric_limits<double>::quiet_NaN();
  // Entry point and load address of the program; first waveform address.
  std::uint32_t baseAddress = 0;
  std::uint16_t maxPlayChannels = 2;
  std::uint16_t maxAuxPlayChannels = 4;
  // Set: the cache model puts every waveform at position 0 and tracks no
  // occupancy; clear: waveforms must fit into the device's waveform memory.
  bool unmanagedCache = false;
  // The program plays through the core's waveform FIFO.
  bool fifoPlay = false;
  // Cores that this one program drives together.
  std::uint64_t coreCount = 1;
  // The core's index on its device.
  std::uint64_t awgIndex = 0;
  // Position among the coreCount cores, from 0.
  std::uint64_t coreNumber = 0;
  // Installed option names, compared exactly.
  std::vector<std::string> deviceOptions;
  // Passes of the assembly optimiser; 255 runs all.
  std::uint64_t optimizerFlags = 255;
  // Printouts on standard output: 0x01 listing, 0x02 syntax tree, 0x04 play
  // tree, 0x08 scopes, 0x10 flow graph (with timingAnalysis), 0x20 machine
  // code.
  std::uint32_t debugFlags = 0;
  // Loops with more iterations are not unrolled.
  std::uint64_t maxUnrollIterations = 0x20000;
  // Evaluation steps of the whole program, every unrolled copy and inlined
  // call counted: a compilation needing more is refused, so that nested
  // loops or recursive calls cannot run for hours or exhaust memory. Far
  // above what any real program takes.
  std::uint64_t maxEvaluationSteps = 10'000'000;
  bool sourceLineComments = false;
  bool timingAnalysis = false;
  // The ".c" and ".asm" sections of the image are zlib-compressed.
  bool compressSections = false;
  // Bytes of the on-disk cache of parsed waveform files; 0: no cache.
  std::uint64_t waveformCacheSize = 0;
  std::wstring waveformCacheDirectory;
};

// A record for the core kind with every field that both drivers set alike:
// the kind's target, sample format, base address and cache model, the rest
// at the defaults above.
AWGCompilerConfig makeCompilerConfig(const AwgDeviceProps& props);

// The name of a NORAX core grouping by the number of grouped cores: 1
// "4x2", 2 "2x4", 4 "1x8"; the empty text for other counts and kinds.
std::string channelGroupingName(const AWGCompilerConfig& config);

}  // namespace qvn::korl
