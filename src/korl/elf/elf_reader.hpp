#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qvn::korl {

// One section of an image read by ElfReader. A section without file bytes
// (SHT_NOBITS) has a size but no bytes.
struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> bytes;
};

// The sections of a 32-bit little-endian ELF file. Every offset and size is
// checked against the file: a damaged image never reads past its bytes, and
// asking for a section of it that cannot be read throws an ElfException
// naming the damage.
class ElfReader {
 public:
  // Throws ElfException when the file is no ELF file, or not a 32-bit
  // little-endian one, or has more than maxBytes (refused before it is read).
  explicit ElfReader(const std::string& path,
                     std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

  // The section of exactly that name with the lowest index; throws
  // ElfException when there is none. Valid as long as the reader lives.
  const ElfSection& getSection(const std::string& name) const;
  // Every section read, in the image's order.
  const std::vector<ElfSection>& sections() const { return sections_; }

 private:
  void load(const std::string& file);

  std::vector<ElfSection> sections_;
  // What made the rest of the sections unreadable; empty when nothing did.
  std::string damage_;
};

// True when the file can be read and starts with the ELF magic.
bool isElfFile(const std::string& path);

}  // namespace qvn::korl
