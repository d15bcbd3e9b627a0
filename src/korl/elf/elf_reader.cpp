/*
 * Reads a whole ELF file into memory and copies its sections out of it. A file of the wrong kind
 * is refused by an exception from the constructor, whereas a damaged section table or section is
 * noted as text and ends the reading. Sections read before the damage stay usable, and the note
 * surfaces when a lookup fails to find its name.
 */
#include "korl/elf/elf_reader.hpp"

#include <elf.h>

#include <cstring>
#include <fstream>

#include "foundation/exception.hpp"
#include "foundation/input_bounds.hpp"
#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl {
namespace {

// Whether count bytes from offset lie inside a file of size bytes; in 64
// bits, so that no sum wraps.
bool inside(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
  // With a size of 100, offset 90 and count 10 pass and count 11 fails. Offset 101 already fails
  // the first test, which keeps size - offset from wrapping.
  return offset <= size && count <= size - offset;
}

std::string quoted(std::uint64_t value) { return "'" + std::to_string(value) + "'"; }

}  // namespace

bool isElfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  // A file shorter than four bytes, or one that did not open, fails the read and counts as no ELF
  // file.
  return in.read(magic, 4) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

ElfReader::ElfReader(const std::string& path, std::size_t maxBytes) {
  // Looks at four bytes first, so a file of another kind is not read whole.
  if (!isElfFile(path)) throw ElfException("'" + path + "' is not a valid ELF file");
  std::ifstream in(path, std::ios::binary);
  std::string file;
  try {
    file = readBounded(in, "ELF file '" + path + "'", maxBytes);
  } catch (const Exception& e) {
    throw ElfException(e.what());
  }
  // The size test comes first because the two others index into the identification bytes.
  if (file.size() < EI_NIDENT || file[EI_CLASS] != ELFCLASS32 ||
      file[EI_DATA] != ELFDATA2LSB) {
    throw ElfException("Unsupported binary file format\n");
  }
  load(file);
}

// Fills sections_ in file order. Damage does not throw here: it is noted in damage_ and ends the
// loading.
void ElfReader::load(const std::string& file) {
  // The host is little-endian, as the images read.
  const std::uint64_t size = file.size();
  if (size < sizeof(Elf32_Ehdr)) {
    damage_ = "the ELF header ends after " + quoted(size) + " bytes";
    return;
  }
  Elf32_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  const std::uint64_t count = header.e_shnum;
  if (count == 0) return;
  // The entry size must match exactly, since the table is copied as an array of Elf32_Shdr. The
  // count is held in 64 bits, so the product cannot wrap.
  if (header.e_shentsize != sizeof(Elf32_Shdr) ||
      !inside(header.e_shoff, count * sizeof(Elf32_Shdr), size)) {
    damage_ = "the table of " + quoted(count) + " section headers at offset " +
              quoted(header.e_shoff) + " does not fit the file of " + quoted(size) + " bytes";
    return;
  }
  std::vector<Elf32_Shdr> headers(count);
  // Copied instead of cast in place, because the table's offset need not be aligned for the
  // struct.
  std::memcpy(headers.data(), file.data() + header.e_shoff, count * sizeof(Elf32_Shdr));

  if (header.e_shstrndx >= count) {
    damage_ = "the section-name table " + quoted(header.e_shstrndx) + " does not exist";
    return;
  }
  const Elf32_Shdr& names = headers[header.e_shstrndx];
  if (names.sh_type == SHT_NOBITS || !inside(names.sh_offset, names.sh_size, size)) {
    damage_ = "the section-name table " + quoted(header.e_shstrndx) + " lies outside the file";
    return;
  }
  const char* nameBytes = reinterpret_cast<const char*>(file.data()) + names.sh_offset;

  for (std::uint64_t i = 0; i < count; ++i) {
    const Elf32_Shdr& sh = headers[i];
    // The search for the closing zero stops at the end of the name table, so an unterminated name
    // gives a null pointer just as an offset beyond the table does.
    const char* end =
        sh.sh_name < names.sh_size
            ? static_cast<const char*>(std::memchr(nameBytes + sh.sh_name, 0,
                                                   names.sh_size - sh.sh_name))
            : nullptr;
    if (end == nullptr) {
      damage_ = "the name of section " + quoted(i) + " lies outside the section-name table";
      return;
    }
    ElfSection section;
    section.name.assign(nameBytes + sh.sh_name, end);
    section.type = sh.sh_type;
    section.address = sh.sh_addr;
    section.size = sh.sh_size;
    // Sections without file bytes keep their stated size, which is not checked against the file.
    if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL) {
      if (!inside(sh.sh_offset, sh.sh_size, size)) {
        damage_ = "section '" + section.name + "' of " + quoted(sh.sh_size) +
                  " bytes at offset " + quoted(sh.sh_offset) + " lies outside the file of " +
                  quoted(size) + " bytes";
        return;
      }
      section.bytes.assign(file.begin() + sh.sh_offset,
                           file.begin() + sh.sh_offset + sh.sh_size);
    }
    sections_.push_back(std::move(section));
  }
}

const ElfSection& ElfReader::getSection(const std::string& name) const {
  for (const ElfSection& section : sections_) {
    if (section.name == name) return section;
  }
  // Reached when the name was not among the sections read, so damage is reported instead of
  // claiming that the section is absent.
  if (!damage_.empty()) {
    throw ElfException("section '" + name + "' cannot be read: " + damage_);
  }
  throw ElfException("section '" + name + "' not found");
}

}  // namespace qvn::korl
