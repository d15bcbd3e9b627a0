/*
 * Collects sections and loadable segments and writes them as a 32-bit little-endian ELF file. The
 * adding methods check addresses and keep a running estimate of the file size, so oversized input
 * is mostly refused early. Writing first fixes every offset and then sends the bytes out in rising
 * order, without seeking. Waveforms are held by pointer and encoded during writing, so their
 * samples must not change in between. The text address has to be set before the text section is
 * added, which takes it over.
 */
#include "korl/elf/elf_writer.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include "foundation/utils/huge_pages.hpp"
#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl {
namespace {

// The largest 32-bit value. End addresses are compared with kLimit + 1, since a range may end
// exactly at 4 GiB.
constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kTextAlignment = 64;
constexpr std::uint32_t kHeaderBytes = sizeof(Elf32_Ehdr);

// The first offset from `from` that is congruent to `address` modulo
// `alignment`, as a loader needs for a segment.
std::uint64_t congruentOffset(std::uint64_t from, std::uint64_t address, std::uint64_t alignment) {
  if (alignment <= 1) return from;
  // From 100 with address 70 and alignment 64, the remainders are 36 and 6: (6 + 64 - 36) % 64 =
  // 34 gives 134, which also leaves 6. Adding the alignment before subtracting keeps the unsigned
  // value from wrapping.
  return from + (address % alignment + alignment - from % alignment) % alignment;
}

std::uint64_t alignUp(std::uint64_t from, std::uint64_t alignment) {
  // From 13 with alignment 4 this gives 16; a multiple stays as it is. Alignments 0 and 1 return
  // early, which also avoids dividing by zero.
  return alignment <= 1 ? from : (from + alignment - 1) / alignment * alignment;
}


// Writes at rising offsets, zeros in the gaps; counts what it wrote.
class ImageOutput {
 public:
  explicit ImageOutput(std::ostream& out) : out_(out) {}
  // A gap of 5000 bytes goes out as 4096 and then 904. An offset already reached writes nothing,
  // as the output cannot go back.
  void padTo(std::uint64_t offset) {
    static const char kZeros[4096] = {};
    while (written_ < offset) {
      const std::uint64_t step = std::min<std::uint64_t>(offset - written_, sizeof kZeros);
      bytes(kZeros, step);
    }
  }
  void bytes(const void* data, std::uint64_t size) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    written_ += size;
  }
  // The waveform's encoded samples, size bytes.
  void encoded(const Signal& signal, int sampleFormat, std::uint64_t size) {
    writeEncoded(signal, sampleFormat, out_);
    // Counts the size given by the caller, which must match what writeEncoded puts out; otherwise
    // the padding that follows would be wrong.
    written_ += size;
  }

 private:
  std::ostream& out_;
  // Counted from the start of the image, not taken from the stream's position.
  std::uint64_t written_ = 0;
};

}  // namespace

ElfWriter::ElfWriter(std::uint16_t elfType) : elfType_(elfType) {
  // The null section and ".shstrtab" come first, as every image has them.
  sections_.push_back({"", SHT_NULL, 0, 0, 0, 0, {}});
  // Its index 1 is fixed: write names it in the header and recognises the section by it.
  sections_.push_back({".shstrtab", SHT_STRTAB, 0, 1, 0, 0, {}});
  // Starts at 52 + 2 * 40 + 1 + 9 + 1 = 143 bytes: the file header, two section headers, the empty
  // name and ".shstrtab" with its closing zero.
  fileBound_ = kHeaderBytes + 2 * sizeof(Elf32_Shdr) + 1 + std::strlen(".shstrtab") + 1;
}

void ElfWriter::setTextAddress(std::uint64_t address) {
  if (address > kLimit) {
    throw ElfException("the program address '" + std::to_string(address) +
                       "' does not fit 32 bits");
  }
  textAddress_ = address;
}

void ElfWriter::reserveFileBytes(std::uint64_t bytes, std::uint32_t alignment,
                                 const std::string& what) {
  // Adds the contents, the largest padding, a section header, a program header and the description
  // in place of the name. Ten program words add 40 + 64 + 40 + 32 + 15 + 1 = 192. It is an
  // estimate; write checks the final layout again.
  const std::uint64_t bound = fileBound_ + bytes + alignment + sizeof(Elf32_Shdr) +
                              sizeof(Elf32_Phdr) + what.size() + 1;
  // The bytes are tested on their own as well, since a huge count could wrap the sum. The bound
  // changes only after both tests pass.
  if (bytes > kLimit || bound > kLimit) {
    throw ElfException(what + " would take the image past 4 GiB");
  }
  fileBound_ = bound;
}

void ElfWriter::addToSegment(Segment& segment, Section section) {
  // The current size is the index the section gets from the push below, so this line must come
  // first.
  segment.sections.push_back(sections_.size());
  if (section.alignment > segment.alignment) segment.alignment = section.alignment;
  sections_.push_back(std::move(section));
}

void ElfWriter::addTextSection(const std::vector<std::uint32_t>& words) {
  const std::uint64_t bytes = 4 * std::uint64_t{words.size()};
  reserveFileBytes(bytes, kTextAlignment, "section '.text'");
  // One word at address 0xFFFFFFFC ends exactly at 4 GiB and passes; two words do not.
  if (textAddress_ + bytes > kLimit + 1) {
    throw ElfException("section '.text' at address '" + std::to_string(textAddress_) +
                       "' would pass 4 GiB");
  }
  Section text{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kTextAlignment,
               static_cast<std::uint32_t>(textAddress_), bytes, {}};
  text.bytes.resize(bytes);
  // Copies the words in the host's byte order, which has to be little-endian to match the header.
  // The test avoids passing a null pointer for an empty program.
  if (bytes != 0) std::memcpy(text.bytes.data(), words.data(), bytes);
  segments_.push_back({PF_R | PF_X, kTextAlignment, text.address, bytes, true, {}});
  // The reference to the last segment stays valid, because addToSegment grows the section list and
  // not the segment list.
  addToSegment(segments_.back(), std::move(text));
}

// Adds a section that belongs to no segment and has no address, so it is in the file but not
// loaded. The data is copied, and the caller may release it afterwards.
void ElfWriter::addSection(const void* data, std::uint32_t size, const std::string& name) {
  reserveFileBytes(size, 4, "section '" + name + "'");
  Section section{name, SHT_PROGBITS, 0, 4, 0, size, {}};
  if (size != 0) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    section.bytes.assign(begin, begin + size);
  }
  sections_.push_back(std::move(section));
}

// Adds one segment for the waveform, with gap zero bytes ahead of it where file bytes are written.
// Returns the encoded size without the gap.
std::uint64_t ElfWriter::addWaveform(const std::shared_ptr<Waveform>& waveform,
                                     std::uint32_t sampleFormat, bool mapped, std::uint32_t gap) {
  const Waveform& wave = *waveform;
  const std::uint64_t size = encodedSize(wave.signal);
  // A mapped placeholder gets address space but no file bytes; an unmapped one is written like
  // other waveforms.
  const bool reserveOnly = mapped && wave.signal.isPlaceholder;
  const std::string named = "waveform '" + wave.name + "'";
  // Keeps the segment's start, address minus gap, from wrapping below zero.
  if (gap > wave.address) {
    throw ElfException(named + " at address '" + std::to_string(wave.address) +
                       "' cannot follow a gap of '" + std::to_string(gap) + "' bytes");
  }
  if (size > kLimit || wave.address + size > kLimit + 1) {
    throw ElfException(named + " of '" + std::to_string(size) + "' bytes at address '" +
                       std::to_string(wave.address) + "' would pass 4 GiB");
  }
  // Checked before the bytes exist: a placeholder allocates them on demand.
  reserveFileBytes(reserveOnly ? 0 : std::uint64_t{gap} + size, wave.alignment, named);

  Segment segment{PF_R, wave.alignment, wave.address - gap, 0, !reserveOnly, {}};
  if (!reserveOnly && gap != 0) {
    // With address 0x1000 and gap 0x100, the segment and this fill start at 0xF00, and the samples
    // follow at 0x1000.
    Section fill{".dd_" + wave.name, SHT_PROGBITS, SHF_ALLOC, wave.alignment,
                 segment.address,    gap,          {}};
    reserveLarge(fill.bytes, gap);
    fill.bytes.assign(gap, 0);
    addToSegment(segment, std::move(fill));
  }
  Section data{".wf_" + wave.name, reserveOnly ? std::uint32_t{SHT_NOBITS} : std::uint32_t{SHT_PROGBITS},
               SHF_ALLOC, wave.alignment, wave.address, size, {}};
  if (!reserveOnly && size != 0) {
    // Holds the waveform instead of its bytes; write takes this pointer as the sign to encode the
    // samples.
    data.waveform = waveform;
    data.sampleFormat = static_cast<int>(sampleFormat);
  }
  addToSegment(segment, std::move(data));
  segment.memorySize = (reserveOnly ? 0 : gap) + size;
  segments_.push_back(std::move(segment));
  return size;
}

// Returns false for a bad stream or a layout that does not fit, the latter before the first byte
// goes out. An error during the output also gives false, but part of the image may then be in the
// stream.
bool ElfWriter::write(std::ostream& out) {
  if (!out.good()) return false;

  // Names of ".shstrtab": an empty name at 0, then each name once per
  // section.
  std::vector<std::uint8_t> names(1, 0);
  std::vector<std::uint32_t> nameOffsets(sections_.size(), 0);
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    // ".shstrtab" gets offset 1, and the next name 1 + 9 + 1 = 11.
    nameOffsets[i] = static_cast<std::uint32_t>(names.size());
    names.insert(names.end(), sections_[i].name.begin(), sections_[i].name.end());
    names.push_back(0);
  }

  // The layout: header, program headers, the segments' sections from
  // offsets congruent to their addresses, the plain sections, the names and
  // the section headers.
  std::uint64_t offset = kHeaderBytes;
  if (!segments_.empty()) offset += segments_.size() * sizeof(Elf32_Phdr);
  std::vector<std::uint64_t> offsets(sections_.size(), 0);
  std::vector<bool> placed(sections_.size(), false);
  std::vector<std::uint64_t> segmentOffsets(segments_.size(), 0);
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = segments_[s];
    offset = congruentOffset(offset, segment.address, segment.alignment);
    segmentOffsets[s] = offset;
    // Sections of one segment follow each other without padding, since the segment is mapped as
    // one block: the fill has to end where the samples begin.
    for (std::size_t index : segment.sections) {
      offsets[index] = offset;
      placed[index] = true;
      if (sections_[index].type != SHT_NOBITS) offset += sections_[index].size;
    }
  }
  // Known only now that the names are collected, and needed before the loop below, which places
  // this section among those outside segments.
  sections_[1].size = names.size();
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (placed[i]) continue;
    offset = alignUp(offset, sections_[i].alignment);
    offsets[i] = offset;
    offset += sections_[i].size;
  }
  offset = alignUp(offset, 4);
  const std::uint64_t end = offset + sections_.size() * sizeof(Elf32_Shdr);
  // Tests the real end of the file, after all padding and headers.
  if (end > kLimit) return false;
  // Program headers beyond what the header's count holds are not written.
  if (segments_.size() >= PN_XNUM) return false;

  // Written straight to the stream: a waveform's samples are encoded a
  // block at a time on their way out, never held whole a second time.
  Elf32_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = elfType_;
  header.e_machine = EM_NONE;
  header.e_version = EV_CURRENT;
  header.e_entry = static_cast<Elf32_Addr>(textAddress_);
  header.e_shoff = static_cast<Elf32_Off>(offset);
  header.e_ehsize = sizeof(Elf32_Ehdr);
  header.e_shentsize = sizeof(Elf32_Shdr);
  header.e_shstrndx = 1;
  Elf32_Shdr first{};
  // Counts beyond the header's 16-bit fields go into the first section
  // header, as ELF extends them.
  if (sections_.size() >= SHN_LORESERVE) {
    // The header's count then stays 0, which tells a reader to look here. This applies from 0xFF00
    // sections on.
    first.sh_size = static_cast<Elf32_Word>(sections_.size());
  } else {
    header.e_shnum = static_cast<Elf32_Half>(sections_.size());
  }
  if (!segments_.empty()) {
    header.e_phoff = kHeaderBytes;
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = static_cast<Elf32_Half>(segments_.size());
  }

  ImageOutput image(out);
  image.bytes(&header, sizeof header);
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = segments_[s];
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = static_cast<Elf32_Off>(segmentOffsets[s]);
    ph.p_vaddr = segment.address;
    ph.p_paddr = segment.address;
    // A segment with memory but no file bytes is one whose contents the file does not supply.
    ph.p_filesz = static_cast<Elf32_Word>(segment.fileBytes ? segment.memorySize : 0);
    ph.p_memsz = static_cast<Elf32_Word>(segment.memorySize);
    ph.p_flags = segment.flags;
    ph.p_align = segment.alignment;
    image.bytes(&ph, sizeof ph);
  }

  // Section contents by offset; they do not overlap.
  std::vector<std::size_t> order;
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (sections_[i].type != SHT_NOBITS && sections_[i].size != 0) order.push_back(i);
  }
  // The name table has index 1 but lies behind the segments' sections, so index order would ask
  // the output to go back.
  std::stable_sort(order.begin(), order.end(),
                   [&offsets](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
  for (const std::size_t i : order) {
    const Section& section = sections_[i];
    image.padTo(offsets[i]);
    // The name table's bytes are in the local list, not in the section itself.
    if (i == 1) {
      image.bytes(names.data(), section.size);
    } else if (section.waveform) {
      image.encoded(section.waveform->signal, section.sampleFormat, section.size);
    } else {
      image.bytes(section.bytes.data(), section.size);
    }
  }

  // Reaches the offset stored in e_shoff, which was rounded up to 4.
  image.padTo(offset);
  image.bytes(&first, sizeof first);
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    const Section& section = sections_[i];
    Elf32_Shdr sh{};
    sh.sh_name = nameOffsets[i];
    sh.sh_type = section.type;
    sh.sh_flags = section.flags;
    sh.sh_addr = section.address;
    sh.sh_offset = static_cast<Elf32_Off>(offsets[i]);
    sh.sh_size = static_cast<Elf32_Word>(section.size);
    sh.sh_addralign = section.alignment;
    image.bytes(&sh, sizeof sh);
  }
  // A failed write leaves its error state in the stream, so one test here covers the writes above.
  return out.good();
}

bool ElfWriter::write(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The flush brings out errors that buffering would otherwise hide until the file is closed.
  return out.is_open() && write(out) && out.flush().good();
}

}  // namespace qvn::korl
