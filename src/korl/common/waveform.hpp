#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korl/common/device_constants.hpp"
#include "korl/common/signal.hpp"
#include "korl/common/value.hpp"

namespace qvn::korl {

// "waveform '<name>' of '<samples>' samples does not fit the 32-bit
// waveform memory": a waveform no 32-bit address or length can describe.
std::string waveformTooLongText(const std::string& name, std::uint64_t samples);

// One waveform of a compilation's wavetable, always held by shared pointer.
struct Waveform {
  // The file a waveform was read from; shared by its copies.
  struct File {
    std::string path;  // UTF-8
    // 0 plain columns; "% Time (s)" files: 1 with one value column, 2 with
    // several.
    std::int32_t format = 0;
    // 1: a line holds one sample of every channel; 0: a whole channel.
    std::int32_t columnPerChannel = 1;
    // 1 while every field read is an integer (a raw sample word).
    std::int32_t integerWords = 1;
    // SHA-1 of the content, five words; empty until the cache needs it.
    std::vector<std::uint32_t> key;
  };

  // The device-dependent fields start at the device's alignment and
  // minimum length.
  Waveform(std::string name, std::int32_t kind, const DeviceConstants& constants);

  // Bytes of waveform memory the waveform takes with the device's minimum
  // length (0 when it is empty).
  std::uint32_t sizeInBytes() const;

  // Reads the samples as n channels: the marker bits get n entries (new
  // ones copy the last, 0 when there was none). std::invalid_argument for 0.
  void setChannelCount(std::size_t n);
  // One channel per marker-bits entry; not a placeholder. Throws as Signal.
  void setSignalData(std::vector<double> samples, std::vector<std::uint8_t> markers,
                     std::vector<std::uint8_t> channelMarkerBits);

  std::string name;
  // 0 read from a text file, 1 from a raw binary file, 2 made by the
  // compiler.
  std::int32_t kind;
  // The generating call's text.
  std::string function;
  std::shared_ptr<File> file;
  bool markedForLoad = false;
  std::uint8_t playUsage = 0;
  // Byte address in waveform memory.
  std::uint32_t address = 0;
  // The builtin that made it ("filler" for fillers) and its arguments.
  std::string generator;
  std::vector<Value> arguments;
  std::int32_t useCount = 1;
  // A sample was written: never reused.
  bool modified = false;
  bool skipCachePlacement = false;
  // Another file waveform has the same name.
  bool notUnique = false;
  std::uint32_t playConfig = 0;
  std::uint32_t alignment;
  // Bytes reserved in waveform memory.
  std::uint32_t allocationSize = 0;
  bool fixedAllocation = false;
  bool inCache = false;
  // The source line that made it; -1 for none.
  std::int32_t line = -1;
  // Wave index; -1 for none.
  std::int32_t index = -1;
  std::uint32_t minLength;
  const DeviceConstants* deviceConstants;
  Signal signal{0};
};

}  // namespace qvn::korl
