/*
 * Checks the ELF reader against images made by ElfWriter, so both must agree on the layout. A
 * fixture builds one small image in memory, and the tests store it whole, cut or patched at one
 * path and read it back. Refusals are compared by message, so changing the wording of an exception
 * breaks these tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/elf/elf_reader.hpp"
#include "korl/elf/elf_writer.hpp"

namespace qvn::korl {
namespace {

class ElfReaderTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at once from overwriting each other's file.
  ElfReaderTest() : path_(::testing::TempDir() + "korl_elf_reader_" + std::to_string(::getpid())) {}
  ~ElfReaderTest() override { std::remove(path_.c_str()); }

  void store(const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // reader opens the path.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  // An image with a program, two ".data" sections and ".version_bin".
  static std::string image() {
    ElfWriter elf(2);
    elf.setTextAddress(0x100);
    elf.addTextSection({7, 8});
    elf.addSection("first", 5, ".data");
    elf.addSection("second", 6, ".data");
    elf.addSection("\x01\x02\x03\x04", 4, ".version_bin");
    std::ostringstream out;
    EXPECT_TRUE(elf.write(out));
    return out.str();
  }
  // Opens a new reader on each call, so a refusal by the constructor and one by the lookup both
  // end up here; an empty result means the section was found.
  std::string errorOf(const std::string& section) {
    try {
      ElfReader(path_).getSection(section);
    } catch (const ElfException& e) {
      return e.what();
    }
    return "";
  }
  std::string path_;
};

TEST_F(ElfReaderTest, FindsSectionsByExactNameAtTheLowestIndex) {
  store(image());
  EXPECT_TRUE(isElfFile(path_));
  ElfReader reader(path_);
  const ElfSection& text = reader.getSection(".text");
  EXPECT_EQ(text.size, 8u);
  EXPECT_EQ(text.address, 0x100u);
  // Each program word takes four bytes, lowest first.
  EXPECT_EQ(text.bytes, (std::vector<std::uint8_t>{7, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(std::string(reader.getSection(".data").bytes.begin(),
                        reader.getSection(".data").bytes.end()), "first");
  EXPECT_EQ(reader.getSection(".version_bin").bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // Neither a prefix of an existing name nor a longer name may match.
  EXPECT_EQ(errorOf(".tex"), "ELF Exception: section '.tex' not found");
  EXPECT_EQ(errorOf(".text2"), "ELF Exception: section '.text2' not found");
}

TEST_F(ElfReaderTest, RefusesWhatIsNoLittleEndian32BitElfFile) {
  const std::string header = image().substr(0, 52);
  const std::string notElf = "ELF Exception: '" + path_ + "' is not a valid ELF file";
  const std::string unsupported = "ELF Exception: Unsupported binary file format\n";
  struct Case {
    std::string bytes;
    std::string what;
  };
  std::string class2 = header, bigEndian = header;
  // Byte 4 of the identification is the class, where 2 means 64-bit; byte 5 is the byte order,
  // where 2 means big-endian.
  class2[4] = 2;
  bigEndian[5] = 2;
  // The literals are split because E is a hex digit and would otherwise join the \x7f escape.
  for (const Case& c : {Case{"", notElf}, Case{"\x7f" "EL", notElf}, Case{"\x7f" "ELG", notElf},
                        Case{"\x7f" "ELF", unsupported}, Case{class2, unsupported},
                        Case{bigEndian, unsupported}}) {
    store(c.bytes);
    // The four magic bytes alone satisfy isElfFile, even where the reader then refuses the format.
    EXPECT_EQ(isElfFile(path_), c.what != notElf);
    EXPECT_EQ(errorOf(".text"), c.what) << c.bytes.size() << " bytes";
  }
  std::remove(path_.c_str());
  EXPECT_FALSE(isElfFile(path_));
  EXPECT_EQ(errorOf(".text"), notElf);
}

TEST_F(ElfReaderTest, FilesOverTheGivenBoundAreRefused) {
  const std::string whole = image();
  store(whole);
  // The bound is inclusive: a file of exactly that size is read, one byte less refuses it.
  EXPECT_EQ(ElfReader(path_, whole.size()).getSection(".data").size, 5u);
  try {
    ElfReader(path_, whole.size() - 1);
    ADD_FAILURE() << "no exception";
  } catch (const ElfException& e) {
    EXPECT_EQ(std::string(e.what()), "ELF Exception: ELF file '" + path_ + "' has " +
                                         std::to_string(whole.size()) + " bytes, more than the " +
                                         std::to_string(whole.size() - 1) + " bytes allowed.");
  }
}

TEST_F(ElfReaderTest, DamagedImagesFailNamingTheSection) {
  const std::string whole = image();
  // Cut at every length past the identification bytes: each section is
  // either whole or refused by name.
  for (std::size_t length = 16; length < whole.size(); ++length) {
    store(whole.substr(0, length));
    for (const char* name : {".text", ".data", ".version_bin"}) {
      try {
        // The constructor isn't told the section name, so damage at these lengths has to surface
        // in getSection to pass the check below.
        ElfReader reader(path_);
        const ElfSection& s = reader.getSection(name);
        ASSERT_EQ(s.bytes.size(), s.size);
      } catch (const ElfException& e) {
        ASSERT_NE(std::string(e.what()).find(std::string("section '") + name + "'"),
                  std::string::npos) << e.what();
      }
    }
  }
  // A section whose offset points past the end.
  std::string moved = whole;
  const std::uint32_t shoff = *reinterpret_cast<const std::uint32_t*>(whole.data() + 32);
  // ".version_bin" is the last section: its offset field is 16 bytes into it.
  const std::size_t field = shoff + 5 * 40 + 16;
  const std::uint32_t far = 0xFFFFFFF0u;
  moved.replace(field, 4, reinterpret_cast<const char*>(&far), 4);
  store(moved);
  EXPECT_EQ(errorOf(".data"), "");  // sections before the damage stay readable
  EXPECT_NE(errorOf(".version_bin").find("section '.version_bin' of '4' bytes at offset '4294967280'"),
            std::string::npos) << errorOf(".version_bin");
}

}  // namespace
}  // namespace qvn::korl
