#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korl/common/waveform.hpp"
#include "korl/elf/raw_wave.hpp"

namespace qvn::korl {

// Builds the 32-bit little-endian ELF image of a compiled program (type 2)
// or of a parsed-waveform cache file (type 3). Sizes, offsets and addresses
// of this format are 32-bit: whatever would pass 4 GiB is refused with an
// ElfException naming it.
class ElfWriter {
 public:
  explicit ElfWriter(std::uint16_t elfType);

  // The program's load address and the image's entry point.
  void setTextAddress(std::uint64_t address);
  void addTextSection(const std::vector<std::uint32_t>& words);
  void addSection(const void* data, std::uint32_t size, const std::string& name);
  // Adds the waveform's segment and sections; its samples are encoded when
  // the image is written, so the waveform must not change until then. Gives
  // the number of encoded bytes.
  std::uint64_t addWaveform(const std::shared_ptr<Waveform>& waveform, std::uint32_t sampleFormat,
                            bool mapped, std::uint32_t gap);

  // False when the image cannot be written; nothing is thrown.
  bool write(std::ostream& out);
  bool write(const std::string& path);

 private:
  struct Section {
    std::string name;
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t alignment;
    std::uint32_t address;
    std::uint64_t size;
    std::vector<std::uint8_t> bytes;
    // A waveform's section holds no bytes: its samples are encoded as the
    // image is written.
    std::shared_ptr<const Waveform> waveform = nullptr;
    int sampleFormat = 0;
  };
  struct Segment {
    std::uint32_t flags;
    std::uint32_t alignment;
    std::uint32_t address;
    std::uint64_t memorySize;
    bool fileBytes;
    std::vector<std::size_t> sections;  // indices into sections_
  };

  void addToSegment(Segment& segment, Section section);
  void reserveFileBytes(std::uint64_t bytes, std::uint32_t alignment, const std::string& what);

  std::uint16_t elfType_;
  std::uint64_t textAddress_ = 0;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
  // An upper bound of the file size, padding included.
  std::uint64_t fileBound_;
};

}  // namespace qvn::korl
