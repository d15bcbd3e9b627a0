/*
 * Builds MAT elements byte by byte, reads them back and compares a text description of the result,
 * one line per matrix or data element. The builders nest: tags and padded data go into matrices,
 * matrices into structs, cells or compressed elements. The tests then go from well-formed input to
 * broken input with an exact error and offset, and on to thousands of mutated inputs where any
 * error is accepted as long as it is the library's own type. An inflate limit bounds how much
 * memory compressed input can claim.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "save/mat/mat_describe.hpp"
#include "save/mat/mat_test_support.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

// Builders of element bytes, so that each case states only what it is about.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Eight bytes, type first and then the length of the data. The words are copied as they lie in
// memory, so the builders give little-endian files only on a little-endian machine.
std::string tag(std::uint32_t type, std::uint32_t bytes) { return le32(type) + le32(bytes); }

std::string smallTag(std::uint32_t type, const std::string& data) {
  // The small form packs length and type into one word and puts the data in the other four bytes.
  // One byte of miUINT8 (2) gives the word 0x00010002. Data must not be longer than 4 bytes, or
  // the unsigned padding length below wraps.
  std::string out = le32(static_cast<std::uint32_t>(data.size()) << 16 | type) + data;
  return out + std::string(8 - out.size(), '\0');
}

// A data element with its padding.
std::string dataElement(std::uint32_t type, const std::string& data) {
  // The tag gives the length without the padding: three int16 values count as 6 bytes and are
  // followed by 2 bytes of padding.
  return tag(type, static_cast<std::uint32_t>(data.size())) + data +
         std::string(mat::padding(data.size()), '\0');
}

std::string nameElement(const std::string& name) {
  // A name of up to 4 characters, the empty one included, takes 8 bytes in all. This fixes the
  // offsets the error tests expect.
  return name.size() <= 4 ? smallTag(mat::miINT8, name) : dataElement(mat::miINT8, name);
}

std::string matrixWithTag(std::uint32_t tagBytesExtra, std::uint32_t classWord, std::int32_t rows,
                          std::int32_t cols, const std::string& name, const std::string& body) {
  // Flags and dimensions take 16 bytes each and a short name 8. After the 8-byte matrix tag the
  // body therefore starts at offset 48, the number seen in many of the expected errors.
  const std::string content = tag(mat::miUINT32, 8) + le32(classWord) + le32(0) +
                              tag(mat::miINT32, 8) + le32(static_cast<std::uint32_t>(rows)) +
                              le32(static_cast<std::uint32_t>(cols)) + nameElement(name) + body;
  // The extra bytes go into the tag only, so a matrix can claim more than it holds.
  return tag(mat::miMATRIX, static_cast<std::uint32_t>(content.size()) + tagBytesExtra) + content;
}

std::string matrix(std::uint32_t classWord, std::int32_t rows, std::int32_t cols,
                   const std::string& name, const std::string& body) {
  return matrixWithTag(0, classWord, rows, cols, name, body);
}

std::string scalar8(std::uint8_t v) {
  // The whole matrix is 56 bytes: 8 for its tag and 48 for flags, dimensions, empty name and
  // value.
  return matrix(mat::mxUINT8_CLASS, 1, 1, "", smallTag(mat::miUINT8, std::string(1, char(v))));
}

std::string int16s(std::initializer_list<std::int16_t> values) {
  std::string out;
  for (std::int16_t v : values) out.append(reinterpret_cast<const char*>(&v), 2);
  return out;
}

std::string doubles(std::initializer_list<double> values) {
  std::string out;
  for (double v : values) out.append(reinterpret_cast<const char*>(&v), 8);
  return out;
}

std::string zlibOf(const std::string& bytes) {
  // compressBound gives an upper bound for the buffer; compress then sets size to the bytes it
  // really used, and the string is cut to that.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()),
            Z_OK);
  out.resize(size);
  return out;
}

std::string compressed(const std::string& inner) {
  const std::string payload = zlibOf(inner);
  // A compressed element has no padding after it, so the next element starts at any byte offset.
  return tag(mat::miCOMPRESSED, static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string structAB() {
  std::string values;
  // The values run through all fields of one element before the next: 1 and 2 are a and b of the
  // first, 3 and 4 those of the second.
  for (std::uint8_t v = 1; v <= 4; ++v) values += scalar8(v);
  // Field names lie in slots of 2 bytes, each a letter and a NUL. The explicit length 4 keeps the
  // NULs, which would otherwise cut the string after 'a'.
  return matrix(mat::mxSTRUCT_CLASS, 1, 2, "s",
                smallTag(mat::miINT32, le32(2)) + dataElement(mat::miINT8, std::string("a\0b\0", 4)) +
                    values);
}

std::string cell23() {
  std::string values;
  for (std::uint8_t v = 1; v <= 6; ++v) values += scalar8(v);
  return matrix(mat::mxCELL_CLASS, 2, 3, "c", values);
}

std::string int16Doubles() {
  // The format lets whole-number doubles be stored in a smaller integer type; the matrix is still
  // of class double. It is 64 bytes long and its tag gives 56.
  return matrix(mat::mxDOUBLE_CLASS, 1, 3, "x", dataElement(mat::miINT16, int16s({-1, 2, 3})));
}

std::string complexDouble() {
  // The two parts are stored in different types and forms, the real one as a full double and the
  // imaginary one as a small int16.
  return matrix(mat::mxDOUBLE_CLASS | mat::complexFlag, 1, 1, "z",
                dataElement(mat::miDOUBLE, doubles({1.5})) + smallTag(mat::miINT16, int16s({-2})));
}

// Every element of the bytes, described with decimal values.
std::vector<std::string> readAll(const std::string& bytes,
                                 std::uint64_t inflateLimit = mat::defaultInflateLimit) {
  MATInput in(bytes.data(), bytes.size());
  in.inflateLimit = inflateLimit;
  test::MatDescriber describer;
  describer.hexValues = false;
  for (const MATElement& e : test::readAllElements(in)) {
    // The name is the third child of a matrix, after flags and dimensions. Plain data and a matrix
    // without content have no such child, so they are described with an empty name.
    describer.describe(e, e != nullptr && e->children.size() > 2 ? test::MatDescriber::nameOf(*e)
                                                                 : "");
  }
  return describer.lines;
}

using Lines = std::vector<std::string>;

struct ReadCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

TEST(MatReader, ElementsReadBackAsWritten) {
  // Six bytes but three characters: the signs take 2, 1 and 3 bytes. The dimensions count
  // characters.
  const std::string utf8Text = matrix(mat::mxCHAR_CLASS, 1, 3, "t", dataElement(mat::miUTF8, "\xc2\xb5m\xe2\x82\xac"));
  // A line gives name, class, dimensions and values, with the imaginary part last; text lines have
  // no dimensions. A small tag outside a matrix is described as none, and the element after it
  // must still be found.
  const ReadCase cases[] = {
      {"small tag at element level, then the next element",
       smallTag(mat::miUINT8, "\x07") + scalar8(9), {"|none", "|uint8|1x1|9"}},
      {"doubles stored as miINT16 with padding", int16Doubles(), {"x|double|1x3|-1,2,3"}},
      {"complex double, imaginary part in the small form", complexDouble(),
       {"z|double complex|1x1|1.5|-2"}},
      {"uint8 scalar in the small form",
       matrix(mat::mxUINT8_CLASS, 1, 1, "u", smallTag(mat::miUINT8, "\x2a")), {"u|uint8|1x1|42"}},
      {"struct 1 x 2 in element order", structAB(),
       {"s|struct|1x2|a,b", "s[0].a|uint8|1x1|1", "s[0].b|uint8|1x1|2", "s[1].a|uint8|1x1|3",
        "s[1].b|uint8|1x1|4"}},
      {"cell 2 x 3", cell23(),
       {"c|cell|2x3", "c{0}|uint8|1x1|1", "c{1}|uint8|1x1|2", "c{2}|uint8|1x1|3",
        "c{3}|uint8|1x1|4", "c{4}|uint8|1x1|5", "c{5}|uint8|1x1|6"}},
      {"compressed element, the next one right after its payload",
       compressed(int16Doubles()) + scalar8(5), {"x|double|1x3|-1,2,3", "|uint8|1x1|5"}},
      {"plain data element hands its tag over, the next read after its padding",
       dataElement(mat::miINT16, int16s({1, 2, 3})) + scalar8(1),
       {"|miINT16|1,2,3", "|uint8|1x1|1"}},
      {"field name slots without NUL end at their slot",
       matrix(mat::mxSTRUCT_CLASS, 1, 1, "",
              smallTag(mat::miINT32, le32(2)) + dataElement(mat::miINT8, "abcd") + scalar8(1) +
                  scalar8(2)),
       {"|struct|1x1|ab,cd", "[0].ab|uint8|1x1|1", "[0].cd|uint8|1x1|2"}},
      {"text as UTF-8", utf8Text, {"t|char|\xc2\xb5m\xe2\x82\xac"}},
      {"text as UTF-16 units",
       matrix(mat::mxCHAR_CLASS, 1, 2, "", dataElement(mat::miUINT16, int16s({0xb5, 0x20ac}))),
       {"|char|\xc2\xb5\xe2\x82\xac"}},
      {"text as bytes",
       matrix(mat::mxCHAR_CLASS, 1, 2, "", dataElement(mat::miUINT8, "\x68\xb5")),
       {"|char|h\xc2\xb5"}},
      {"long name, logical flag",
       matrix(mat::mxUINT8_CLASS | mat::logicalFlag, 1, 2, "flags01", dataElement(mat::miUINT8, std::string("\x01\x00", 2))),
       {"flags01|logical|1x2|1,0"}},
      {"matrix without content is the empty double", tag(mat::miMATRIX, 0), {"|double|0x0|"}},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(readAll(c.bytes), c.lines) << c.name;
  }
}

TEST(MatReader, StepsAreLoggedAtStatusSeverity) {
  test::LogCapture log(logging::status);
  // The payload size is needed for the messages below. Compressing the same bytes again in the
  // next line gives the same size.
  const std::string payload = zlibOf(int16Doubles());
  readAll(compressed(int16Doubles()));
  EXPECT_TRUE(log.contains("Deserialized MATTag: Type: miCOMPRESSED, bytes: " +
                           std::to_string(payload.size()) + ", compressed: 0, zipped: 1."))
      << log.text();
  EXPECT_TRUE(log.contains("Decompressed data from size " + std::to_string(payload.size()) +
                           " to " + std::to_string(int16Doubles().size())));
  EXPECT_TRUE(log.contains("Deserialized MATFlags: Type: mxDOUBLE_CLASS, complex: 0, global: 0, "
                           "logical: 0."))
      << log.text();
  // In these messages "compressed" means the small form of a tag, as for the one-letter name here,
  // while "zipped" means a zlib payload.
  EXPECT_TRUE(log.contains("Deserialized MATTag: Type: miINT8, bytes: 1, compressed: 1, zipped: 0."));
  EXPECT_TRUE(log.contains("Deserializing MATArray.")) << log.text();
}

struct FaultCase {
  const char* name;
  std::string bytes;
  std::string error;
};

std::string nested(int depth) {
  std::string inner = scalar8(1);
  // Each round wraps the matrix in a 1 x 1 cell, so 70 rounds are well past the bound of 64.
  for (int i = 0; i < depth; ++i) inner = matrix(mat::mxCELL_CLASS, 1, 1, "", inner);
  return inner;
}

TEST(MatReader, MalformedInputIsAClearErrorNamingTheOffset) {
  // One 8-byte value after its tag, whatever dimensions a case claims for it.
  const std::string sevenDoubles = dataElement(mat::miDOUBLE, doubles({1}));
  // Offsets count from the start of the input, or from the start of the inflated data, which the
  // message then says. Sizes beyond the input must be refused by arithmetic before memory is
  // reserved: 2147483647 squared still fits in 64 bits, but the same count times 8 bytes does not.
  const FaultCase cases[] = {
      {"cut tag", tag(mat::miMATRIX, 8).substr(0, 5),
       "MAT element at offset '0': it needs 8 more bytes at offset '0', only 5 remain."},
      {"matrix longer than the input", int16Doubles().substr(0, 60),
       "MAT element at offset '0': its tag gives 56 bytes, only 52 remain."},
      {"matrix longer than its content",
       matrixWithTag(8, mat::mxUINT8_CLASS, 1, 1, "", smallTag(mat::miUINT8, "\x01")) + tag(0, 0),
       "MAT element at offset '0': its tag gives 8 bytes more than its content holds."},
      {"data cut off inside its matrix",
       matrixWithTag(0, mat::mxDOUBLE_CLASS, 1, 2, "", tag(mat::miDOUBLE, 16) + doubles({1})),
       "MAT element at offset '48': its miDOUBLE data of 16 bytes is cut off, only 8 bytes remain."},
      {"three dimensions",
       tag(mat::miMATRIX, 40) + tag(mat::miUINT32, 8) + le32(6) + le32(0) + tag(mat::miINT32, 12) +
           le32(1) + le32(1) + le32(1) + le32(0),
       "MAT element at offset '24': it has 3 dimensions; only matrices of two dimensions can be read."},
      {"negative dimension", matrix(mat::mxDOUBLE_CLASS, -1, 1, "", sevenDoubles),
       "its dimensions '-1 x 1' are negative"},
      {"shape beyond its data", matrix(mat::mxDOUBLE_CLASS, 2147483647, 2147483647, "", sevenDoubles),
       "its data of 8 bytes does not hold the 4611686014132420609 values of its dimensions"},
      {"data type of another class", matrix(mat::mxINT16_CLASS, 1, 1, "", smallTag(mat::miINT32, le32(1))),
       "MAT element at offset '48': its data is of type 'miINT32', its class needs miINT16."},
      {"double stored as single",
       matrix(mat::mxDOUBLE_CLASS, 1, 1, "", smallTag(mat::miSINGLE, le32(0x3f800000))),
       "Unsupported compression method of double values."},
      {"field name length 0",
       matrix(mat::mxSTRUCT_CLASS, 1, 1, "", smallTag(mat::miINT32, le32(0)) + tag(mat::miINT8, 0)),
       "its field name length is '0'"},
      {"field names not in whole slots",
       matrix(mat::mxSTRUCT_CLASS, 1, 1, "", smallTag(mat::miINT32, le32(4)) + dataElement(mat::miINT8, "abcdef")),
       "its field names of 6 bytes are not slots of 4 bytes"},
      {"more field values than bytes",
       matrix(mat::mxSTRUCT_CLASS, 2147483647, 2147483647, "",
              smallTag(mat::miINT32, le32(2)) + dataElement(mat::miINT8, std::string("a\0b\0", 4)) + scalar8(1)),
       "its field values cannot fit in the 56 bytes that remain"},
      {"more cells than bytes", matrix(mat::mxCELL_CLASS, 1000, 1000, "", scalar8(1)),
       "its cells cannot fit in the 56 bytes that remain"},
      {"cell value that is no matrix", matrix(mat::mxCELL_CLASS, 1, 1, "", smallTag(mat::miUINT8, "\x01")),
       "MAT element at offset '48': a cell or struct value must be a matrix."},
      {"nesting beyond the bound", nested(70), "it is nested deeper than 64 matrices"},
      {"small form of 5 bytes", le32(5u << 16 | mat::miUINT8) + le32(0),
       "MAT element at offset '0': its small data element claims 5 bytes, at most 4 fit."},
      {"name of another type",
       tag(mat::miMATRIX, 40) + tag(mat::miUINT32, 8) + le32(6) + le32(0) + tag(mat::miINT32, 8) +
           le32(0) + le32(0) + smallTag(mat::miDOUBLE, ""),
       "its name has data type 'miDOUBLE'"},
      {"UTF-8 text of another length", matrix(mat::mxCHAR_CLASS, 1, 3, "", dataElement(mat::miUTF8, "\xc2\xb5m")),
       "its UTF-8 data holds 2 characters, its dimensions 3"},
      {"compressed payload beyond the input", tag(mat::miCOMPRESSED, 100) + zlibOf("x"),
       "its compressed data of 100 bytes is cut off"},
      {"error inside inflated data", compressed(int16Doubles().substr(0, 50)),
       "MAT element at offset '0' of the data inflated from offset '0': its tag gives 56 bytes, only 42 remain."},
      {"sparse class", matrix(mat::mxSPARSE_CLASS, 1, 1, "", ""), "Not yet implemented."},
      {"unknown data type at element level", tag(10, 0), "Not yet implemented."},
  };
  for (const FaultCase& c : cases) {
    const std::string error = test::errorOf([&] { readAll(c.bytes); });
    // Looks for a part of the message, since many cases give only the piece that tells them apart.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(MatReader, ZlibErrorsPassAsTheyAreAndInflatingStopsAtTheLimit) {
  // The tag is built from the shortened length, so the element itself is complete and the failure
  // comes from zlib: -5 is its Z_BUF_ERROR, given when the stream ends too early.
  const std::string truncatedZlib = zlibOf(int16Doubles()).substr(0, 20);
  EXPECT_EQ(test::errorOf([&] {
              readAll(tag(mat::miCOMPRESSED, static_cast<std::uint32_t>(truncatedZlib.size())) +
                      truncatedZlib);
            }),
            "Error during zlib decompression: (-5) ");
  // A mebibyte of zeros shrinks to less than 2048 bytes, so the size of the payload says little
  // about the memory it needs.
  const std::string bomb = compressed(dataElement(mat::miUINT8, std::string(1 << 20, '\0')));
  EXPECT_LT(bomb.size(), 2048u);
  EXPECT_EQ(test::errorOf([&] { readAll(bomb, 65536); }),
            "MAT element at offset '0': Compressed MAT data inflates to more than the limit of "
            "'65536' bytes.");
  // Exactly the inflated size, an 8-byte tag and 2^20 bytes that need no padding. Reaching the
  // limit is allowed, going beyond it is not.
  EXPECT_EQ(readAll(bomb, 8 + (1 << 20)).size(), 1u);
}

// What reading each variant of the input threw other than the library's
// errors, one line per variant.
template <class Variant>
std::vector<std::string> unclearFailures(std::size_t variants, Variant&& variant) {
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < variants; ++i) {
    // The reader works on this buffer by pointer, so the variant is kept in a variable until
    // reading is done.
    const std::string bytes = variant(i);
    MATInput in(bytes.data(), bytes.size());
    // A mutated payload may inflate to any size; the limit keeps each variant within a mebibyte.
    in.inflateLimit = 1 << 20;
    // A variant that still reads without error is fine, and so is the library's exception. Its
    // handler stands first, so only other exceptions, such as a failed allocation or a bad length,
    // are recorded as failures.
    try {
      test::readAllElements(in);
    } catch (const Exception&) {
    } catch (const std::exception& e) {
      failures.push_back("variant " + std::to_string(i) + ": " + e.what());
    }
  }
  return failures;
}

std::string setWord(std::string bytes, std::size_t at, std::uint32_t value) {
  // The position is in bytes and needs four bytes from there on; the copy is unaligned and works
  // at any offset.
  std::memcpy(bytes.data() + at, &value, 4);
  return bytes;
}

TEST(MatReader, MutatedInputGivesOnlyTheLibrarysErrors) {
  const std::string utf8Text = matrix(mat::mxCHAR_CLASS, 1, 2, "text", dataElement(mat::miUTF8, "\xc2\xb5m"));
  const std::string plain = structAB() + cell23() + complexDouble() + int16Doubles() + utf8Text +
                            dataElement(mat::miINT16, int16s({1, 2, 3}));
  const std::string seed = plain + compressed(structAB() + cell23());
  ASSERT_EQ(readAll(seed).size(), 23u);
  // Rounded down, as the compressed payload at the end can have any length. Bytes left over are
  // still reached by the bit flips.
  const std::size_t words = seed.size() / 4;
  EXPECT_EQ(unclearFailures(seed.size() * 8,
                            [&](std::size_t i) {
                              std::string bytes = seed;
                              // One variant for each bit of the seed: variant 19 flips bit 3 of
                              // byte 2.
                              bytes[i / 8] = static_cast<char>(bytes[i / 8] ^ (1 << (i % 8)));
                              return bytes;
                            }),
            std::vector<std::string>{});
  // Each proper prefix of the seed, from the empty input to the one that lacks just the last byte.
  EXPECT_EQ(unclearFailures(seed.size(), [&](std::size_t n) { return seed.substr(0, n); }),
            std::vector<std::string>{});
  EXPECT_EQ(unclearFailures(2 * words,
                            [&](std::size_t i) {
                              // Two variants per word, first all zeros and then all ones. Variant
                              // 5 sets the word at byte 8 to 0xFFFFFFFF, which makes extreme
                              // lengths, types and dimensions.
                              return setWord(seed, 4 * (i / 2), i % 2 == 0 ? 0 : 0xFFFFFFFFu);
                            }),
            std::vector<std::string>{});
  // Inside compressed data: the inflated words mutated, then compressed again.
  EXPECT_EQ(unclearFailures(2 * (plain.size() / 4),
                            [&](std::size_t i) {
                              // The change is made before compressing, so the zlib checksum fits
                              // and the broken words reach the element reader. Changes to the
                              // compressed bytes themselves are mostly stopped by zlib.
                              return compressed(
                                  setWord(plain, 4 * (i / 2), i % 2 == 0 ? 0 : 0xFFFFFFFFu));
                            }),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace qvn
