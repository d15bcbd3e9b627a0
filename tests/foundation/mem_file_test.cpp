/*
 * Checks writeBuffer, which parses a text of hex byte tokens, @ addresses and comments into a
 * caller's buffer. load hands it a prefilled buffer and returns the result code, the bytes and the
 * used count together, for the tests to compare with a table row or fixed values. The last test
 * feeds it a file produced by another program instead of hand-written text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/filesystem/mem_file.hpp"
#include "foundation/result_code.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

struct Loaded {
  QVResult_enum code;
  std::vector<std::uint8_t> buffer;
  std::int32_t used;
};

Loaded load(const boost::filesystem::path& file, std::uint32_t size) {
  // The 0x5A fill and the -1 are marks that the call must overwrite: a zero found later was
  // written by writeBuffer, not left over from the allocation.
  Loaded loaded{0, std::vector<std::uint8_t>(size, 0x5A), -1};
  loaded.code = writeBuffer(file.c_str(), loaded.buffer.data(), size, &loaded.used);
  return loaded;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

struct MemCase {
  const char* name;
  std::string content;
  std::uint32_t size;
  QVResult_enum code;
  std::string bytes;  // the buffer in hex; every byte after it must be 0
  // One past the highest offset written, not a count of the bytes given: "@10 AB CD" fills offsets
  // 16 and 17 and yields 18.
  std::int32_t used;
};

// Addresses and bytes are hexadecimal, and an odd digit count gets a leading zero, so ABC becomes
// 0a bc. A token counts once a blank, a line end or a comment follows it, which is why a CD that
// ends its file is dropped. The long rows sit at limits: 4095 digits make 2048 bytes, 4096 are
// refused although the buffer has room, and 4093 blanks plus AB put the first slash at index 4095,
// the last of a 4096-byte block.
const MemCase kMemCases[] = {
    {"address", "@10\nAB CD\n", 32, result::success, std::string(32, '0') + "abcd", 18},
    {"pairs", "DEADBEEF\n", 4, result::success, "deadbeef", 4},
    {"odd digit count", "ABC\n", 4, result::success, "0abc", 2},
    {"blanks", "\taB\r\n 1\n", 4, result::success, "ab01", 2},
    {"backwards address overwrites", "11 22 33 @1 44\n", 4, result::success, "114433", 3},
    {"bare at sign is offset 0", "11 @ 22\n", 4, result::success, "22", 1},
    {"address saturates, never wraps", "@100000000 AB\n", 4, result::bufferTooSmall, "", 0},
    {"line comment ends a token", "AB// note\nCD\n", 4, result::success, "abcd", 2},
    {"line comment after address", "@1// x\nCD\n", 4, result::success, "00cd", 2},
    {"slash star slash is closed", "/*/AB\n", 4, result::success, "ab", 1},
    {"block comments", "/* x * / */ AB /**/ CD\n", 4, result::success, "abcd", 2},
    {"open token at end is dropped", "AB CD", 4, result::success, "ab", 1},
    {"slash at end of file", "AB/", 4, result::success, "ab", 1},
    {"comment up to end of file", "AB /* CD\n", 4, result::success, "ab", 1},
    {"x in a token", "0x12\n", 4, result::commandFailed, "", 0},
    {"at sign after data", "AB@1\n", 4, result::commandFailed, "", 0},
    {"non-hex after address", "@1G\n", 4, result::commandFailed, "", 0},
    {"slash then x", "AB /x\n", 4, result::commandFailed, "ab", 1},
    {"byte-order mark", "\xEF\xBB\xBF" "AB\n", 4, result::commandFailed, "", 0},
    {"fits exactly", "AABB\n", 2, result::success, "aabb", 2},
    {"one byte too many", "AABBCC\n", 2, result::bufferTooSmall, "aabb", 2},
    {"address at the end", "@2 11\n", 2, result::bufferTooSmall, "", 0},
    {"4095 digits", std::string(4095, 'A') + "\n", 2048, result::success, "0" + std::string(4095, 'a'), 2048},
    {"4096 digits", std::string(4096, 'A') + "\n", 4096, result::bufferTooSmall, "", 0},
    {"4095 address digits", "@" + std::string(4095, '0') + " 01\n", 1, result::success, "01", 1},
    {"slash ends a 4 KiB block", std::string(4093, ' ') + "AB//c\nCD\n", 4, result::success, "abcd", 2},
    {"star ends a 4 KiB block", std::string(4092, ' ') + "/**/AB\n", 4, result::success, "ab", 1},
};

TEST(MemFileTest, Grammar) {
  test::TestFolder folder;
  for (const MemCase& c : kMemCases) {
    const Loaded loaded = load(folder.write("case.mem", c.content), c.size);
    EXPECT_EQ(loaded.code, c.code) << c.name;
    EXPECT_EQ(loaded.used, c.used) << c.name;
    std::string expected = c.bytes;
    expected.resize(2 * c.size, '0');
    EXPECT_EQ(hex(loaded.buffer), expected) << c.name;
  }
}

TEST(MemFileTest, UnreadableFilesZeroTheBuffer) {
  test::TestFolder folder;
  // The second path is the folder itself, which exists but cannot be read as a file; it must give
  // the same fileError.
  for (const auto& path : {folder.path() / "missing.mem", folder.path()}) {
    const Loaded loaded = load(path, 8);
    EXPECT_EQ(loaded.code, result::fileError) << path;
    EXPECT_EQ(loaded.used, 0);
    EXPECT_EQ(hex(loaded.buffer), std::string(16, '0'));
  }
}

TEST(MemFileTest, BadArgumentsAreRefusedBeforeTouchingTheBuffer) {
  test::TestFolder folder;
  const std::string file = folder.write("a.mem", "AB\n").string();
  std::vector<std::uint8_t> buffer(4, 0x5A);
  std::int32_t used = 7;
  // -1 converts to 4294967295, and 0x80000000 is one more than the largest std::int32_t, the type
  // in which used is returned; both sizes are refused.
  const std::int32_t negativeSize = -1;
  EXPECT_EQ(writeBuffer(file.c_str(), buffer.data(), static_cast<std::uint32_t>(negativeSize), &used),
            result::invalidArgument);
  EXPECT_EQ(writeBuffer(file.c_str(), buffer.data(), 0x80000000u, &used), result::invalidArgument);
  EXPECT_EQ(writeBuffer(nullptr, buffer.data(), 4, &used), result::invalidArgument);
  EXPECT_EQ(writeBuffer(file.c_str(), nullptr, 4, &used), result::invalidArgument);
  EXPECT_EQ(used, 0);
  // The refusals have set used from 7 to 0 but left the fill intact. The successful call below
  // shows that used may be left out.
  EXPECT_EQ(hex(buffer), "5a5a5a5a");

  EXPECT_EQ(writeBuffer(file.c_str(), buffer.data(), 4), result::success);
  EXPECT_EQ(hex(buffer), "ab000000");
}

// A file written by a standard tool: objcopy's Verilog hex output is this format.
TEST(MemFileTest, ReadsWhatObjcopyWrites) {
  if (std::system("objcopy --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "objcopy is not installed";
  }
  test::TestFolder folder;
  std::vector<std::uint8_t> data(1000);
  std::mt19937 random(42);
  for (auto& byte : data) {
    byte = static_cast<std::uint8_t>(random());
  }
  const auto binary = folder.write("data.bin", std::string(data.begin(), data.end()));
  const auto mem = folder.path() / "data.mem";
  const std::string command = "objcopy -I binary -O verilog '" + binary.string() + "' '" + mem.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // The 24 spare bytes let used show where the data ended; they are cut off before the comparison.
  Loaded loaded = load(mem, 1024);
  ASSERT_EQ(loaded.code, result::success) << test::readFile(mem).substr(0, 200);
  EXPECT_EQ(loaded.used, 1000);
  loaded.buffer.resize(1000);
  EXPECT_EQ(loaded.buffer, data);
}

}  // namespace
}  // namespace qvn
