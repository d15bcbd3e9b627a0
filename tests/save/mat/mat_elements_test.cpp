/*
 * Checks the MAT element classes from construction to the bytes they write. Expected output is
 * given as hexadecimal text in 4-byte groups and compared with what serialization produces,
 * together with the size the elements report. Other tests cover how containers hold and rename
 * their children, which shapes and classes are refused, and the limit on byte counts. That last
 * one shares one array among many cells so that a huge tree needs little memory.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "save/mat/mat_matrices.hpp"
#include "save/mat/mat_test_support.hpp"

namespace qvn {
namespace {

using test::bytesFromHex;
using test::writtenBytes;

// Byte counts are updated first because fields may have been set since construction, and the tags
// written next carry those counts.
std::string topLevelBytes(MATBase& element) {
  updateByteCounts(element);
  std::ostringstream out;
  element.serializeTopLevel(out);
  return out.str();
}

// Fills row 0 only, enough for the one-row shapes used here. With cols 0 the loop does not run and
// the struct has no field values.
MATElement structWithField(std::uint64_t rows, std::uint64_t cols) {
  auto s = std::make_shared<MATStruct>("", rows, cols, std::vector<std::string>{"a"});
  for (std::uint64_t col = 0; col < cols; ++col) {
    s->setField(0, col, 0, std::make_shared<MATArray<std::uint8_t>>("", std::uint8_t{7}));
  }
  return s;
}

// The 64-byte uint8 scalar 7 named by one letter.
std::string scalarSeven(char letter) {
  // The second word, 0x38, is 56: flags, dimensions and name take 16 bytes each and the data 8.
  // The outer tag adds 8, which makes 64. The value sits in the same 8 bytes as its tag, with the
  // length 1 in the upper half of the first word. The letter goes in as its character code, 78 for
  // 'x'.
  std::ostringstream hex;
  hex << "0E000000 38000000 06000000 08000000 09000000 00000000 05000000 08000000 01000000 01000000"
      << " 01000000 01000000 " << std::hex << static_cast<int>(letter)
      << "000000 00000000 02000100 07000000";
  return hex.str();
}

TEST(MatElementsTest, ElementsAreWrittenByteForByte) {
  struct Case {
    const char* what;
    std::function<MATElement()> make;
    std::string hex;
  };
  // Each element is padded to 8 bytes while its tag keeps the true length: the 9-byte name says 9
  // but takes 16 bytes after the tag. Every case builds its element in a function, so none is
  // shared. In the non-ASCII case the bytes C2 B5 become the unit 00B5, and the lone FF, not valid
  // UTF-8, becomes the replacement unit FFFD.
  const std::vector<Case> cases = {
      {"uint8 scalar 7 named x",
       [] { return std::make_shared<MATArray<std::uint8_t>>("x", std::uint8_t{7}); },
       scalarSeven('x')},
      {"empty name", [] { return std::make_shared<MATName>(""); }, "01000000 00000000"},
      {"name of 8 bytes", [] { return std::make_shared<MATName>("abcdefgh"); },
       "01000000 08000000 6162636465666768"},
      {"name of 9 bytes", [] { return std::make_shared<MATName>("abcdefghi"); },
       "01000000 09000000 6162636465666768 69000000 00000000"},
      {"dotted name by construction", [] { return std::make_shared<MATName>("a.b"); },
       "01000000 03000000 615f6200 00000000"},
      {"dotted name by updateName",
       [] {
         // Renaming must clean the name as the constructor does: the dot becomes an underscore,
         // 5f, since a dot separates fields in MATLAB.
         auto m = std::make_shared<MATArray<std::uint8_t>>("p", std::uint8_t{1});
         m->updateName("c.d");
         return m;
       },
       "0E000000 38000000 06000000 08000000 09000000 00000000 05000000 08000000 01000000 01000000"
       " 01000000 03000000 635f6400 00000000 02000100 01000000"},
      {"empty string", [] { return std::make_shared<MATString>("", ""); },
       "0E000000 30000000 06000000 08000000 04000000 00000000 05000000 08000000 01000000 00000000"
       " 01000000 00000000 04000000 00000000"},
      {"string ab", [] { return std::make_shared<MATString>("s", "ab"); },
       "0E000000 40000000 06000000 08000000 04000000 00000000 05000000 08000000 01000000 02000000"
       " 01000000 01000000 73000000 00000000 04000000 04000000 61006200 00000000"},
      {"non-ASCII text as UTF-16 units", [] { return std::make_shared<MATString>("", "\xC2\xB5\xFF"); },
       "0E000000 38000000 06000000 08000000 04000000 00000000 05000000 08000000 01000000 02000000"
       " 01000000 00000000 04000000 04000000 B500FDFF 00000000"},
      {"struct without fields",
       [] { return std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{}); },
       "0E000000 38000000 06000000 08000000 02000000 00000000 05000000 08000000 01000000 01000000"
       " 01000000 00000000 05000400 01000000 01000000 00000000"},
      {"struct with timestamp and value",
       [] {
         // All field names use the width of the longest plus a terminating zero: "timestamp" needs
         // 10, so two names take 20 bytes, padded to 24. The fields were never set and are written
         // as two empty 0 x 0 uint8 arrays.
         return std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"timestamp", "value"});
       },
       "0E000000 C0000000 06000000 08000000 02000000 00000000 05000000 08000000 01000000 01000000"
       " 01000000 00000000 05000400 0A000000 01000000 14000000"
       " 74696d65 7374616d 70007661 6c756500 00000000 00000000"
       " 0E000000 30000000 06000000 08000000 09000000 00000000 05000000 08000000 00000000 00000000"
       " 01000000 00000000 02000000 00000000"
       " 0E000000 30000000 06000000 08000000 09000000 00000000 05000000 08000000 00000000 00000000"
       " 01000000 00000000 02000000 00000000"},
      {"three zero doubles as miUINT8",
       [] {
         // Data that is all zero is stored as one byte per value although the class stays double.
         // Minus zero counts as zero, so its sign is not kept. The three bytes are padded to 8.
         return std::make_shared<MATArray<double>>("z", 1, 3, mat::mxDOUBLE_CLASS,
                                                   std::vector<double>{0.0, -0.0, 0.0});
       },
       "0E000000 40000000 06000000 08000000 06000000 00000000 05000000 08000000 01000000 03000000"
       " 01000000 01000000 7A000000 00000000 02000000 03000000 00000000 00000000"},
      {"one non-zero double keeps miDOUBLE",
       [] {
         // A single non-zero value keeps the whole array in 8-byte doubles: 3 values give the
         // length 0x18, which is 24.
         return std::make_shared<MATArray<double>>("z", 1, 3, mat::mxDOUBLE_CLASS,
                                                   std::vector<double>{0.0, 1.5, 0.0});
       },
       "0E000000 50000000 06000000 08000000 06000000 00000000 05000000 08000000 01000000 03000000"
       " 01000000 01000000 7A000000 00000000 09000000 18000000"
       " 00000000 00000000 00000000 0000F83F 00000000 00000000"},
      {"uint32 scalar 5",
       [] { return std::make_shared<MATArray<std::uint32_t>>("", std::uint32_t{5}); },
       "0E000000 30000000 06000000 08000000 0D000000 00000000 05000000 08000000 01000000 01000000"
       " 01000000 00000000 06000400 05000000"},
      {"complex double",
       [] {
         // The complex bit turns the flags word from 0x006 into 0x806, and the imaginary values
         // follow the real ones as a second data element with its own tag.
         std::vector<double> re{1.0, 2.0};
         std::vector<double> im{3.0, 4.0};
         return std::make_shared<MATArray<double>>("", 1, 2, mat::mxDOUBLE_CLASS, re, im);
       },
       "0E000000 58000000 06000000 08000000 06080000 00000000 05000000 08000000 01000000 02000000"
       " 01000000 00000000 09000000 10000000 00000000 0000F03F 00000000 00000040"
       " 09000000 10000000 00000000 00000840 00000000 00001040"},
      {"complex with an empty imaginary part is real",
       [] {
         // An empty imaginary vector leaves the complex bit clear and writes no second data
         // element, instead of raising a length error.
         std::vector<double> re{1.0};
         std::vector<double> im;
         return std::make_shared<MATArray<double>>("", 1, 1, mat::mxDOUBLE_CLASS, re, im);
       },
       "0E000000 38000000 06000000 08000000 06000000 00000000 05000000 08000000 01000000 01000000"
       " 01000000 00000000 09000000 08000000 00000000 0000F03F"},
      {"char class through assignMatrixData stores miINT8",
       [] {
         // The class is char, but the data keeps the tag type of its 8-bit values, 1. MATString
         // above writes the same class with 16-bit units and type 4.
         return std::make_shared<MATArray<std::int8_t>>("", 1, 2, mat::mxCHAR_CLASS,
                                                        std::vector<std::int8_t>{'h', 'i'});
       },
       "0E000000 38000000 06000000 08000000 04000000 00000000 05000000 08000000 01000000 02000000"
       " 01000000 00000000 01000000 02000000 68690000 00000000"},
      {"field name length keeps its small tag",
       [] { return std::make_shared<MATFieldNameLength>(10); }, "05000400 0A000000"},
      {"logical scalar",
       [] { return std::make_shared<MATLogicArray<bool>>("", true); },
       "0E000000 30000000 06000000 08000000 09020000 00000000 05000000 08000000 01000000 01000000"
       " 01000000 00000000 02000100 01000000"},
  };
  for (const Case& c : cases) {
    const MATElement element = c.make();
    // The expected text is turned into bytes and back, so its spaces and the mix of upper and
    // lower case digits do not matter.
    EXPECT_EQ(test::hexOf(writtenBytes(*element)), test::hexOf(bytesFromHex(c.hex))) << c.what;
    // totalSize has to count the element's own tag and padding too, so it equals the full length
    // written, 64 for the scalar x.
    EXPECT_EQ(totalSize(*element), bytesFromHex(c.hex).size()) << c.what;
  }
}

TEST(MatElementsTest, TopLevelStructWritesItsFieldsAsVariables) {
  // A 1 x 1 struct at the top level disappears: its field is written as a variable of its own,
  // named after the field.
  const MATElement one = structWithField(1, 1);
  EXPECT_EQ(test::hexOf(topLevelBytes(*one)), test::hexOf(bytesFromHex(scalarSeven('a'))));

  // With two elements the field name no longer stands for a single value, so the struct is written
  // whole, the same as when it is not at the top level.
  const MATElement two = structWithField(1, 2);
  const std::string whole = writtenBytes(*two);
  EXPECT_EQ(topLevelBytes(*two), whole);
  // The length 4 is passed because the literal contains zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(whole.substr(0, 4), std::string("\x0E\0\0\0", 4));

  // A struct with no elements has no fields to write and gives no bytes at all, not even a tag.
  EXPECT_EQ(topLevelBytes(*structWithField(1, 0)), "");
  EXPECT_EQ(topLevelBytes(*structWithField(0, 0)), "");
}

TEST(MatElementsTest, ContainersShareOneEmptyElementUntilSet) {
  MATStruct s("", 1, 1, std::vector<std::string>{"a", "b", "c"});
  // Five children describe the struct itself and the three fields follow, so field k of the first
  // element is child 5 + k.
  ASSERT_EQ(s.children.size(), 8u);
  EXPECT_EQ(s.children[5], s.children[6]);
  EXPECT_EQ(s.children[6], s.children[7]);

  // One element in two fields is one object: the second rename wins in both.
  const auto shared = std::make_shared<MATArray<std::uint8_t>>("", std::uint8_t{1});
  s.setField(0, 0, 0, shared);
  s.setField(0, 0, 2, shared);
  EXPECT_EQ(static_cast<const MATName&>(*shared->children[2]).name, "c");
  // Indices start at 0. Column 1 of a 1 x 1 struct and field 3 of three are each the first value
  // out of range.
  EXPECT_THROW(s.setField(0, 1, 0, shared), std::out_of_range);
  EXPECT_THROW(s.setField(0, 0, 3, shared), std::out_of_range);

  // Even a cell without elements keeps its flags, dimensions and name.
  MATCell empty("", 0, 0);
  EXPECT_EQ(empty.children.size(), 3u);
  MATCell cell("", 1, 2);
  cell.setCell(1, std::make_shared<MATString>("kept", "t"));
  // setCell leaves the element's name alone, while setField replaces it with the field's. Child 4
  // is cell 1 after the three leading children.
  EXPECT_EQ(static_cast<const MATName&>(*cell.children[4]->children[2]).name, "kept");
  EXPECT_THROW(cell.setCell(2, shared), std::out_of_range);
}

TEST(MatElementsTest, ValueSizeOfEveryNumericType) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {6, 4}, {7, 4}, {9, 8}, {12, 8}, {13, 8}};
  for (const auto& [type, size] : sizes) {
    EXPECT_EQ(MATTag{type}.valueSize(), size) << type;
  }
  // Codes that do not stand for plain numbers must raise; a size of 0 could otherwise pass into
  // later length arithmetic.
  for (std::uint32_t type : {0u, 8u, 14u, 15u}) {
    EXPECT_EQ(test::errorOf([&] { MATTag{type}.valueSize(); }),
              "Not supported data type for numeric element.");
  }
}

TEST(MatElementsTest, RefusesWhatTheFormatCannotHold) {
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string message;
  };
  // The shape cases sit just past a limit: 2147483648 is one more than a signed 32-bit dimension
  // holds, and 4294967296 would turn into 0 if cut to 32 bits, so the check has to see the full
  // 64-bit value. The class cases cover both kinds that hold no plain values and a class whose
  // value size differs from the data's.
  const std::vector<Case> cases = {
      {"cell class", [] { MATArray<double>("", 1, 1, mat::mxCELL_CLASS, std::vector<double>{1}); },
       "Not supported data type for matrix."},
      {"struct class",
       [] { MATArray<double>("", 1, 1, mat::mxSTRUCT_CLASS, std::vector<double>{1}); },
       "Not supported data type for matrix."},
      {"object class",
       [] { MATArray<double>("", 1, 1, mat::mxOBJECT_CLASS, std::vector<double>{1}); },
       "Not supported data type for matrix."},
      {"sparse class",
       [] { MATArray<double>("", 1, 1, mat::mxSPARSE_CLASS, std::vector<double>{1}); },
       "Not supported data type for matrix."},
      {"class of another value size",
       [] { MATArray<std::uint8_t>("u", 1, 1, mat::mxDOUBLE_CLASS, std::vector<std::uint8_t>{1}); },
       "Class code '6' of MAT element 'u' stores 8-byte values, not the 1-byte values given."},
      {"shape and data differ",
       [] { MATArray<double>("v", 2, 3, mat::mxDOUBLE_CLASS, std::vector<double>{1, 2, 3, 4, 5}); },
       "Shape '2 x 3' of MAT element 'v' does not match its 5 values."},
      {"imaginary part of another length",
       [] {
         // Shape and real part agree here, so the length of the imaginary part is the only thing
         // left to refuse.
         std::vector<double> re{1, 2};
         std::vector<double> im{1};
         MATArray<double>("w", 1, 2, mat::mxDOUBLE_CLASS, re, im);
       },
       "Imaginary part of MAT element 'w' has 1 values, its real part 2."},
      {"too many columns", [] { MATCell("c", 1, 2147483648u); },
       "Shape '1 x 2147483648' of MAT element 'c' exceeds the largest MAT dimension 2147483647."},
      {"too many rows",
       [] { MATStruct("s", 4294967296u, 1, std::vector<std::string>{"a"}); },
       "Shape '4294967296 x 1' of MAT element 's' exceeds the largest MAT dimension 2147483647."},
      {"rename without a name child",
       [] {
         MATArray<std::uint8_t> m("m", std::uint8_t{1});
         // Child 2 exists but is not a name, so the rename must report the wrong type instead of
         // writing into a flags element.
         m.children[2] = std::make_shared<MATFlags>(mat::mxUINT8_CLASS);
         m.updateName("n");
       },
       "Element is not of type MATName."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::errorOf(c.build), c.message) << c.what;
  }
  // Built from flags alone, the array has no child at the name's position yet, so the rename fails
  // on the index and not on the type.
  MATArray<std::uint8_t> reader(MATFlags{mat::mxUINT8_CLASS});
  EXPECT_THROW(reader.updateName("n"), std::out_of_range);
}

TEST(MatElementsTest, ByteCountAboveFourGibibytesIsRefusedNamingTheElement) {
  // 70000 cells sharing one 64 KiB array: over 4 GiB written, 64 KiB held.
  const auto block = std::make_shared<MATArray<std::uint8_t>>(
      "", 1, 65536, mat::mxUINT8_CLASS, std::vector<std::uint8_t>(65536, 1));
  // The cells hold pointers to one block, yet each is counted and would be written in full.
  auto cell = std::make_shared<MATCell>("", 1, 70000);
  for (std::size_t i = 0; i < 70000; ++i) {
    cell->setCell(i, block);
  }
  auto outer = std::make_shared<MATStruct>("", 1, 2, std::vector<std::string>{"big"});
  // Placed in the second column, so the path in the message has to show an index. It counts from 1
  // as MATLAB does: column 1 here is printed as "dev(2)". The 1 x 1 root adds neither a name nor
  // an index.
  outer->setField(0, 1, 0, cell);
  auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"dev"});
  root->setField(0, 0, 0, outer);

  // Flags, dimensions and the name "big", then the cells.
  const std::uint64_t needed = 48 + 70000ull * totalSize(*block);
  // The structs around the cell are too large as well, but the message must name the innermost
  // element that breaks the limit, as that is where the data is.
  EXPECT_EQ(test::errorOf([&] { updateByteCounts(*root); }),
            "MAT element 'dev(2).big' (1 x 70000) needs " + std::to_string(needed) +
                " bytes, more than the 4294967295 a MAT file can describe.");
}

}  // namespace
}  // namespace qvn
