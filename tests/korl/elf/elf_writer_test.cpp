/*
 * Checks how waveforms become 16-bit sample words and how ElfWriter turns text and waveforms into
 * a 32-bit ELF image. The encoding tests call makeRawWave directly. The writer tests fill an
 * ElfWriter, write it to a string stream and read the bytes back through Image, so they judge the
 * finished image. The text address is set before the text section is added, because the section's
 * segment lands there. Refusals come in two forms: setting an address or adding content throws
 * ElfException, while write returns false.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/elf/elf_writer.hpp"

namespace qvn::korl {
namespace {

// The byte count has to be even: the vector gets size / 2 words, but memcpy copies all size bytes.
// The words are in the host's byte order.
std::vector<std::int16_t> words(RawWave& raw) {
  std::vector<std::int16_t> out(raw.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The trace in the loop reads masks 0 and 1, so a case needs at least two of them.
struct LayoutCase {
  int format;
  std::vector<std::uint8_t> channelMarkerBits;
  std::vector<std::int16_t> expected;  // for the samples below, markers 3
};

// Fewer value bits remain as markers take the low ones. 0.5 becomes 16384 without markers, 8192 <<
// 1 | 1 = 16385 with one and 4096 << 2 | 3 = 16387 with two. 1.5 is clamped to 32767, 16383 or
// 8191 before the shift, and NaN counts as 0 but keeps its marker bits.
TEST(RawWaveTest, EncodesEachLayoutChosenByFormatAndMarkerBits) {
  // Markers 3 on every sample show which marker bits each layout keeps.
  const std::vector<double> samples{0.5, -0.5, 1.5, -1.5, kNaN, 0.5};
  const std::vector<std::uint8_t> markers(6, 3);
  const std::vector<LayoutCase> cases{
      // Vandor: one channel per mask; the OR of the masks picks the layout.
      {1, {0, 0}, {16384, -16384, 32767, -32767, 0, 16384}},
      {1, {1, 0}, {8192 << 1 | 1, -8192 * 2 + 1, 16383 << 1 | 1, -16383 * 2 + 1, 1, 16385}},
      {1, {2, 0}, {4096 << 2 | 3, -4096 * 4 + 3, 8191 << 2 | 3, -8191 * 4 + 3, 3, 16387}},
      {1, {1, 2}, {4096 << 2 | 3, -4096 * 4 + 3, 8191 << 2 | 3, -8191 * 4 + 3, 3, 16387}},
      {1, {3, 0}, {4096 << 2 | 3, -4096 * 4 + 3, 8191 << 2 | 3, -8191 * 4 + 3, 3, 16387}},
      // Higher mask bits are no markers.
      {1, {4, 0xFC}, {16384, -16384, 32767, -32767, 0, 16384}},
      // Every other format: two-marker words, markers or not.
      {0, {0, 0}, {4096 << 2 | 3, -4096 * 4 + 3, 8191 << 2 | 3, -8191 * 4 + 3, 3, 16387}},
      {2, {0, 0}, {4096 << 2 | 3, -4096 * 4 + 3, 8191 << 2 | 3, -8191 * 4 + 3, 3, 16387}},
      {7, {1, 0}, {4096 << 2 | 3, -4096 * 4 + 3, 8191 << 2 | 3, -8191 * 4 + 3, 3, 16387}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << c.format << " masks "
                                      << int(c.channelMarkerBits[0]) << ","
                                      << int(c.channelMarkerBits[1]));
    auto raw = makeRawWave(Signal(samples, markers, c.channelMarkerBits), c.format);
    // Six samples of two bytes each; the layout changes the bits within a word, not its size.
    EXPECT_EQ(raw->size(), 12u);
    EXPECT_EQ(words(*raw), c.expected);
  }
}

TEST(RawWaveTest, PlaceholdersAreZeroBytesOfTheirSize) {
  for (auto [channels, length] : {std::pair{1u, 0u}, {1u, 8u}, {2u, 64u}, {3u, 5u}}) {
    // The length counts samples per channel, and the mask vector sets the number of channels: 3
    // channels of 5 samples take 30 bytes. Mask 3 with format 1 would set marker bits on real
    // samples, yet a placeholder stays zero.
    auto raw = makeRawWave(Signal::placeholder(length, std::vector<std::uint8_t>(channels, 3)), 1);
    ASSERT_EQ(raw->size(), 2u * channels * length);
    const std::uint8_t* bytes = raw->data();
    for (std::size_t i = 0; i < raw->size(); ++i) ASSERT_EQ(bytes[i], 0);
  }
  // A size beyond 64 bits saturates instead of wrapping to something small.
  auto huge = makeRawWave(Signal::placeholder(std::numeric_limits<std::size_t>::max(), {0, 0}), 0);
  EXPECT_EQ(huge->size(), std::numeric_limits<std::uint64_t>::max());
}

// The header and the section and program headers of an image.
struct Image {
  // The bytes must hold at least a complete ELF header. The parameter hides the member of the same
  // name and has been moved from by now, hence this->bytes.
  explicit Image(std::string bytes) : bytes(std::move(bytes)) {
    std::memcpy(&header, this->bytes.data(), sizeof header);
  }
  // The caller keeps i below e_shnum. Copying the entry out avoids reading a struct at an offset
  // that may not be aligned for it.
  Elf32_Shdr section(std::size_t i) const {
    Elf32_Shdr s;
    std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  }
  Elf32_Phdr segment(std::size_t i) const {
    Elf32_Phdr p;
    std::memcpy(&p, bytes.data() + header.e_phoff + i * sizeof p, sizeof p);
    return p;
  }
  // sh_name is an offset into the section name table, and the string ends at the NUL found there.
  std::string name(std::size_t i) const {
    return bytes.data() + section(header.e_shstrndx).sh_offset + section(i).sh_name;
  }
  // Meant for sections with bytes in the file. An SHT_NOBITS section has a size but no bytes, so
  // this would return whatever follows its offset.
  std::string content(std::size_t i) const {
    const Elf32_Shdr s = section(i);
    return bytes.substr(s.sh_offset, s.sh_size);
  }
  std::string bytes;
  Elf32_Ehdr header;
};

Image written(ElfWriter& elf) {
  std::ostringstream out;
  EXPECT_TRUE(elf.write(out));
  return Image(out.str());
}

// The alignment of 16 is what the p_offset check in WaveformPlacements looks for. The static
// constants are fetched once and outlive the waveforms the tests build.
std::shared_ptr<Waveform> wave(const std::string& name, std::uint32_t address, Signal signal) {
  static const DeviceConstants constants = getDeviceConstants(AwgDeviceType::plxli);
  auto w = std::make_shared<Waveform>(name, 2, constants);
  w->address = address;
  w->alignment = 16;
  w->signal = std::move(signal);
  return w;
}

TEST(ElfWriterTest, HeaderAndEntryPoint) {
  for (std::uint16_t type : {2, 3}) {
    ElfWriter elf(type);
    Image image = written(elf);
    EXPECT_EQ(std::string(image.bytes, 0, 4), "\x7f" "ELF");
    EXPECT_EQ(image.header.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(image.header.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(image.header.e_ident[EI_OSABI], 0);
    EXPECT_EQ(image.header.e_type, type);
    EXPECT_EQ(image.header.e_machine, EM_NONE);
    EXPECT_EQ(image.header.e_entry, 0u);  // never set
    EXPECT_EQ(image.header.e_flags, 0u);
    // The null section and .shstrtab exist even in an empty image, so the first section added gets
    // index 2.
    ASSERT_EQ(image.header.e_shnum, 2);
    EXPECT_EQ(image.section(0).sh_type, SHT_NULL);
    EXPECT_EQ(image.name(1), ".shstrtab");
    EXPECT_EQ(image.header.e_phnum, 0);
  }
  ElfWriter elf(2);
  elf.setTextAddress(0x100);
  // The later address replaces the earlier one, in the entry point as well as in the text segment.
  elf.setTextAddress(0x2000);
  elf.addTextSection({1, 2, 3});
  Image image = written(elf);
  EXPECT_EQ(image.header.e_entry, 0x2000u);
  EXPECT_EQ(image.name(2), ".text");
  // Each instruction is a 32-bit little-endian word. The length is given because the literal holds
  // NUL bytes, which would otherwise end the string early.
  EXPECT_EQ(image.content(2), std::string("\1\0\0\0\2\0\0\0\3\0\0\0", 12));
  EXPECT_EQ(image.segment(0).p_vaddr, 0x2000u);
  EXPECT_EQ(image.segment(0).p_filesz, 12u);
}

TEST(ElfWriterTest, WaveformPlacements) {
  ElfWriter elf(2);
  // The last argument is the address where the fill starts: from 32 up to the waveform at 64
  // leaves 32 bytes for .dd_a.
  auto absolutePlaceholder = elf.addWaveform(wave("a", 64, Signal::placeholder(4, {0})), 1, false, 32);
  auto mappedPlaceholder = elf.addWaveform(wave("b", 256, Signal::placeholder(8, {0, 0})), 1, true, 0);
  auto mappedSamples = elf.addWaveform(wave("c", 512, Signal({0.5, -0.5}, 1)), 1, true, 0);
  // The result is the waveform's size in bytes without the fill: 4 samples x 1 channel x 2 bytes =
  // 8, then 8 x 2 x 2 = 32 and 2 x 1 x 2 = 4.
  EXPECT_EQ(absolutePlaceholder, 8u);
  EXPECT_EQ(mappedPlaceholder, 32u);
  EXPECT_EQ(mappedSamples, 4u);
  Image image = written(elf);
  // Two standing sections plus .dd_a, .wf_a, .wf_b and .wf_c make six, but three segments, as the
  // fill shares one with its waveform.
  ASSERT_EQ(image.header.e_shnum, 6);
  ASSERT_EQ(image.header.e_phnum, 3);

  // Absolute placeholder: the gap's fill and the zero bytes, in one segment.
  EXPECT_EQ(image.name(2), ".dd_a");
  EXPECT_EQ(image.content(2), std::string(32, '\0'));
  EXPECT_EQ(image.section(2).sh_addr, 32u);
  EXPECT_EQ(image.name(3), ".wf_a");
  EXPECT_EQ(image.section(3).sh_type, SHT_PROGBITS);
  EXPECT_EQ(image.content(3), std::string(8, '\0'));
  EXPECT_EQ(image.section(3).sh_addr, 64u);
  EXPECT_EQ(image.section(3).sh_offset, image.section(2).sh_offset + 32);
  EXPECT_EQ(image.segment(0).p_vaddr, 32u);
  EXPECT_EQ(image.segment(0).p_filesz, 40u);
  EXPECT_EQ(image.segment(0).p_offset % 16, 0u);

  // Mapped placeholder: no file bytes, the address and size only.
  EXPECT_EQ(image.name(4), ".wf_b");
  EXPECT_EQ(image.section(4).sh_type, SHT_NOBITS);
  EXPECT_EQ(image.section(4).sh_addr, 256u);
  EXPECT_EQ(image.section(4).sh_size, 32u);
  EXPECT_EQ(image.segment(1).p_filesz, 0u);
  EXPECT_EQ(image.segment(1).p_memsz, 32u);
  EXPECT_EQ(image.segment(1).p_flags, static_cast<Elf32_Word>(PF_R));

  // Mapped samples: their bytes, no fill.
  EXPECT_EQ(image.name(5), ".wf_c");
  EXPECT_EQ(image.section(5).sh_type, SHT_PROGBITS);
  // 0.5 is 16384 = 0x4000 and -0.5 is -16384 = 0xC000, low byte first.
  EXPECT_EQ(image.content(5), std::string("\x00\x40\x00\xc0", 4));
  EXPECT_EQ(image.segment(2).p_vaddr, 512u);
}

TEST(ElfWriterTest, WhatWouldPass4GiBIsRefusedByName) {
  ElfWriter elf(2);
  // Looks for the text anywhere in the message, so the prefix of ElfException does not matter.
  // Another exception type is not caught here and fails the test.
  auto expectRefused = [](auto call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << text;
    } catch (const ElfException& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  // 65535 channels x 40000 samples: 5.2 GB, never allocated.
  const std::vector<std::uint8_t> channels(65535, 0);
  expectRefused([&] { elf.addWaveform(wave("huge", 0, Signal::placeholder(40000, channels)), 1, true, 0); },
                "waveform 'huge'");
  expectRefused([&] { elf.addWaveform(wave("huge2", 0, Signal::placeholder(40000, channels)), 1, false, 0); },
                "waveform 'huge2'");
  // Fits alone, but not at its address.
  expectRefused([&] { elf.addWaveform(wave("late", 0xFFFFFFF0u, Signal::placeholder(16, {0})), 1, true, 0); },
                "waveform 'late'");
  // The fill would start at 32, behind the waveform's address 16, and an unsigned gap of 16 - 32
  // would wrap to almost 4 GiB.
  expectRefused([&] { elf.addWaveform(wave("early", 16, Signal({0.5}, 1)), 1, false, 32); },
                "waveform 'early'");
  expectRefused([&] { elf.setTextAddress(0x100000000ull); }, "'4294967296'");
  // Four bytes remain below 4 GiB from this address, while two instructions need eight.
  elf.setTextAddress(0xFFFFFFFCu);
  expectRefused([&] { elf.addTextSection({1, 2}); }, "section '.text'");
  // The refusals left the image as it was.
  Image image = written(elf);
  EXPECT_EQ(image.header.e_shnum, 2);
  EXPECT_EQ(image.header.e_phnum, 0);
}

// The header counts program headers in 16 bits: one count more than it holds
// refuses the image rather than writing a wrapped count. The sections go past
// their own 16-bit count on the way, which ELF extends.
TEST(ElfWriterTest, ProgramHeadersUpToTheHeaderCount) {
  ElfWriter elf(2);
  // Even an empty text section gets its own program header. 0xFFFE is the largest plain count,
  // because ELF reserves 0xFFFF in e_phnum as the mark of an extended count.
  for (int i = 0; i < 0xFFFE; ++i) elf.addTextSection({});
  std::ostringstream full;
  ASSERT_TRUE(elf.write(full));
  Elf32_Ehdr header;
  std::memcpy(&header, full.str().data(), sizeof header);
  EXPECT_EQ(header.e_phnum, 0xFFFE);
  // 65534 text sections and the two standing ones make 65536. ELF then stores 0 here and keeps the
  // real count in the first section header.
  EXPECT_EQ(header.e_shnum, 0);
  // Writing does not close the writer: it takes another section and can be written again.
  elf.addTextSection({});
  std::ostringstream over;
  EXPECT_FALSE(elf.write(over));
  // The count has to be checked before the first byte goes out, or a refused image would leave a
  // partial one behind.
  EXPECT_TRUE(over.str().empty());
}

TEST(ElfWriterTest, FailedWritesReportFalse) {
  ElfWriter elf(3);
  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  EXPECT_FALSE(elf.write(bad));
  EXPECT_FALSE(elf.write(std::string("/nonexistent-folder/x.elf")));
}

TEST(CompilerExceptionTest, BackEndTexts) {
  // An empty text leaves the bare exception name. With a text, ElfException puts its name in
  // front, whereas CsvException shows the text alone.
  EXPECT_STREQ(ElfException("").what(), "ELF Exception");
  EXPECT_STREQ(ElfException("section '.x' not found").what(),
               "ELF Exception: section '.x' not found");
  EXPECT_STREQ(CacheException("").what(), "Cache Exception");
  EXPECT_STREQ(CsvException("").what(), "CSV Exception");
  EXPECT_STREQ(CsvException("bad").what(), "bad");
  EXPECT_STREQ(OptimizeException("", 3).what(), "Optimize Exception");
  EXPECT_STREQ(TimingAnalysisException("").what(), "TimingAnalysis Exception");
  const ElfException copy = ElfException("x");
  EXPECT_STREQ(ElfException(copy).what(), "ELF Exception: x");
}

}  // namespace
}  // namespace qvn::korl
