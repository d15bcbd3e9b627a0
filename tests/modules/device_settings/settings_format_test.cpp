/*
 * Pins down the text that scalars and vectors take in a settings file, in both directions. Scalars
 * are written with seventeen digits, whereas vector elements get shorter texts that still restore
 * the same bytes. Vectors are handled as raw bytes: bytesOf lays out typed values, textOf writes
 * them, and settingsTextToVector has to give the bytes back. Further tests cover what reading
 * tolerates, which exception a bad piece raises, how the type attribute is read, and which texts
 * XML or a trimming reader would not carry unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "foundation/exception.hpp"
#include "modules/device_settings/settings_format.hpp"
#include "modules/device_settings/vector_bytes.hpp"

namespace qvn {
namespace {

using test::bytesOf;

// The length passed on is in bytes, not elements, so the writer has to derive the element count
// from the type.
std::string textOf(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
  return vectorToSettingsText(type, bytes.data(), bytes.size());
}

TEST(SettingsScalarTest, SeventeenDigitsInGeneralNotation) {
  // Seventeen significant digits are enough to restore any finite double. 2^60 is
  // 1152921504606846976, which rounds to 1.1529215046068470e+18 at that length, and general
  // notation then drops the trailing zero.
  const std::pair<double, const char*> cases[] = {
      {3, "3"},
      {0.1, "0.10000000000000001"},
      {std::ldexp(1.0, 60), "1.152921504606847e+18"},
      {1e-5, "1.0000000000000001e-05"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(formatSettingsScalar(value), text);
    // NaN compares unequal to itself, and readSettingsScalar also returns it for text it cannot
    // read, so it would prove no round trip.
    if (!std::isnan(value)) {
      EXPECT_EQ(readSettingsScalar(text), value) << text;
    }
  }
}

TEST(SettingsScalarTest, ReadsANumberWithTrailingSpaceOnly) {
  EXPECT_EQ(readSettingsScalar(" 2.5e3 "), 2500.0);
  EXPECT_EQ(readSettingsScalar("-7"), -7.0);
  // NaN stands both for the word nan and for refused text; parseSettingsDouble is the function
  // that tells the two apart. A comma is no decimal separator here, and 1e999, beyond the range of
  // a double, gives NaN rather than infinity.
  for (const char* text : {"", "abc", "1.5x", "1,5", "nan", "-nan", "1e999", "infx", "in f"}) {
    EXPECT_TRUE(std::isnan(readSettingsScalar(text))) << text;
  }
}

// Guards against complex parts and scalars that the writer gave as words
// and the reader could not read back.
TEST(SettingsScalarTest, TheWordsOfInfinityAndNanReadAsTheirValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, double> cases[] = {
      {"inf", kInf}, {"-inf", -kInf}, {" +Infinity ", kInf}, {"INF", kInf}, {"-1e3", -1000.0}};
  // The result is an optional, and an empty one never equals a number, so a refused text fails
  // here too.
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parseSettingsDouble(text), value) << text;
  }
  for (const char* text : {"nan", "-nan", "NaN"}) {
    const std::optional<double> value = parseSettingsDouble(text);
    ASSERT_TRUE(value && std::isnan(*value)) << text;
    // A comparison cannot show the sign of a NaN, so its sign bit is read directly.
    EXPECT_EQ(std::signbit(*value), text[0] == '-') << text;
  }
  // The C function strtod would accept nan(1) as a NaN with a payload and would turn 1e999 into
  // infinity. Both are refused here, with an empty optional.
  for (const char* text : {"", "abc", "1.5x", "1e999", "infx", "in f", "nan(1)", "--inf"}) {
    EXPECT_FALSE(parseSettingsDouble(text)) << text;
  }
}

TEST(SettingsVectorTest, EveryElementTypeWritesAndReadsBack) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    const char* text;
    const char* attribute;
  };
  // Floating elements are written with just enough digits for their own type: a third is
  // 0.33333334 as a float and 0.3333333333333333 as a double. Complex elements join their two
  // parts with a bar, so the comma still separates elements.
  const Case cases[] = {
      {QV_VECTOR_ELEMENT_TYPE_UINT8, {1, 200}, "1,200", "uint8"},
      {QV_VECTOR_ELEMENT_TYPE_UINT16, bytesOf<std::uint16_t>({0, 65535}), "0,65535", "uint16"},
      {QV_VECTOR_ELEMENT_TYPE_UINT32, bytesOf<std::uint32_t>({4294967295u}), "4294967295",
       "uint32"},
      {QV_VECTOR_ELEMENT_TYPE_UINT64, bytesOf<std::uint64_t>({18446744073709551615ull, 7}),
       "18446744073709551615,7", "uint64"},
      {QV_VECTOR_ELEMENT_TYPE_FLOAT, bytesOf<float>({0.1f, 1.0f / 3}), "0.1,0.33333334", "float"},
      {QV_VECTOR_ELEMENT_TYPE_DOUBLE, bytesOf<double>({0.1, 1.0 / 3, 123456789, -1e300}),
       "0.1,0.3333333333333333,123456789,-1e+300", "double"},
      {QV_VECTOR_ELEMENT_TYPE_DOUBLE, {}, "", "double"},
      {QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {'a', 'b', 'c', 0}, "abc", "6"},
      {QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, bytesOf<std::complex<float>>({{0.1f, -2}}),
       "0.1|-2", "complex_float"},
      {QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, bytesOf<std::complex<double>>({{1, 2}, {0.1, 1e-7}}),
       "1|2,0.1|1e-07", "complex_double"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(c.type, c.bytes), c.text) << c.attribute;
    // In these rows the attribute is a name except for asciiz, which is written as its number 6,
    // although the name is accepted when reading.
    EXPECT_EQ(vectorTypeAttribute(c.type), c.attribute);
    EXPECT_EQ(settingsTextToVector(c.type, c.text), c.bytes) << c.text;
    EXPECT_EQ(parseVectorTypeAttribute(c.attribute), c.type);
  }
}

TEST(SettingsVectorTest, AsciizStopsAtTheFirstNulAndReadsWithOne) {
  // Bytes behind the first NUL are dropped, so such a vector does not survive a round trip.
  // Without a NUL the given length ends the text.
  EXPECT_EQ(textOf(QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {'a', 0, 'b'}), "a");
  EXPECT_EQ(textOf(QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {'x', 'y'}), "xy");
  // Even an empty text yields the terminating byte, whereas an empty text for doubles yields no
  // bytes at all.
  EXPECT_EQ(settingsTextToVector(QV_VECTOR_ELEMENT_TYPE_ASCIIZ, ""),
            std::vector<std::uint8_t>{0});
}

TEST(SettingsVectorTest, ExtremeFloatingValuesReadBackBitForBit) {
  const std::vector<double> doubles{std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::max(), -0.0, 2.0 / 3};
  // Comparing bytes rather than numbers matters for -0.0, which equals 0.0 and would hide a lost
  // sign.
  EXPECT_EQ(settingsTextToVector(QV_VECTOR_ELEMENT_TYPE_DOUBLE,
                                 textOf(QV_VECTOR_ELEMENT_TYPE_DOUBLE, bytesOf(doubles))),
            bytesOf(doubles));
  // The last literal is 2^24 + 1, which a float cannot hold, so it is already 16777216 before it
  // is written.
  const std::vector<float> floats{std::numeric_limits<float>::min(),
                                  std::numeric_limits<float>::max(), 16777217.0f};
  EXPECT_EQ(settingsTextToVector(QV_VECTOR_ELEMENT_TYPE_FLOAT,
                                 textOf(QV_VECTOR_ELEMENT_TYPE_FLOAT, bytesOf(floats))),
            bytesOf(floats));
}

TEST(SettingsVectorTest, ReadingTakesNumberPrefixesKeepsLowBitsAndDropsEmptyPieces) {
  // Integers keep the low bits of their type: 300 - 256 gives 44 and 65537 - 65536 gives 1. A
  // minus sign negates modulo the type's size, so -4294967295 becomes 1 for 32 bits.
  const struct {
    std::uint32_t type;
    const char* text;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {QV_VECTOR_ELEMENT_TYPE_UINT8, "300", {44}},
      {QV_VECTOR_ELEMENT_TYPE_UINT8, "-1", {255}},
      {QV_VECTOR_ELEMENT_TYPE_UINT8, "1,,2,", {1, 2}},
      {QV_VECTOR_ELEMENT_TYPE_UINT8, " 7abc", {7}},
      {QV_VECTOR_ELEMENT_TYPE_UINT16, "65537", bytesOf<std::uint16_t>({1})},
      {QV_VECTOR_ELEMENT_TYPE_UINT32, "-1", bytesOf<std::uint32_t>({4294967295u})},
      {QV_VECTOR_ELEMENT_TYPE_UINT32, "-4294967295", bytesOf<std::uint32_t>({1})},
      {QV_VECTOR_ELEMENT_TYPE_DOUBLE, " 2.5e1x", bytesOf<double>({25})},
      {QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, "nan|-INF,1|2",
       bytesOf<std::complex<double>>({{std::nan(""), -HUGE_VAL}, {1, 2}})},
  };
  for (const auto& c : cases) {
    const auto bytes = settingsTextToVector(c.type, c.text);
    // NaN never equals itself: compare the bytes.
    EXPECT_EQ(bytes.size(), c.bytes.size()) << c.text;
    // Two NaNs can differ in sign or payload bits, so the complex row, which holds one, is checked
    // by its size alone.
    if (c.type != QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(SettingsVectorTest, PiecesThatDoNotConvertFailWithTheirKind) {
  // For uint8 the range is measured at 32 bits, not 8: 300 is cut down in the test above, while
  // 4294967296, which is 2^32, is out of range. In "1,abc" one bad piece fails the whole vector.
  const struct {
    std::uint32_t type;
    const char* text;
    bool outOfRange;
    const char* message;
  } cases[] = {
      {QV_VECTOR_ELEMENT_TYPE_UINT8, "x", false, "invalid stoul argument"},
      {QV_VECTOR_ELEMENT_TYPE_UINT8, "4294967296", true, "stoul argument out of range"},
      {QV_VECTOR_ELEMENT_TYPE_UINT32, "-4294967296", true, "stoul argument out of range"},
      {QV_VECTOR_ELEMENT_TYPE_UINT32, "--1", false, "invalid stoul argument"},
      {QV_VECTOR_ELEMENT_TYPE_UINT64, "x", false, "invalid stoull argument"},
      {QV_VECTOR_ELEMENT_TYPE_UINT64, "99999999999999999999", true, "stoull argument out of range"},
      {QV_VECTOR_ELEMENT_TYPE_FLOAT, "1e39", true, "stof argument out of range"},
      {QV_VECTOR_ELEMENT_TYPE_DOUBLE, "abc", false, "invalid stod argument"},
      {QV_VECTOR_ELEMENT_TYPE_DOUBLE, "1,abc", false, "invalid stod argument"},
  };
  for (const auto& c : cases) {
    // Neither exception class derives from the other, so the order of the handlers is free. Each
    // handler checks the flag too, which makes both the class and the message count.
    try {
      settingsTextToVector(c.type, c.text);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.outOfRange) << c.text;
      EXPECT_STREQ(e.what(), c.message) << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.outOfRange) << c.text;
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
  // Complex parts must convert as a whole, so a space before the bar or a trailing x throws, while
  // a plain double reads " 2.5e1x" as 25. A piece without a bar and the type code 9 raise
  // Exception instead.
  EXPECT_THROW(settingsTextToVector(QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, "1 |2"),
               boost::bad_lexical_cast);
  EXPECT_THROW(settingsTextToVector(QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, "1|2x"),
               boost::bad_lexical_cast);
  EXPECT_THROW(settingsTextToVector(QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, "12"), Exception);
  EXPECT_THROW(settingsTextToVector(9, "1"), Exception);
  EXPECT_THROW(textOf(9, {1}), Exception);
}

TEST(SettingsVectorTest, TypeAttributeTakesCodesAndNames) {
  // A number is taken as a code without asking whether vectors of that type can be read: 12 passes
  // here, and the load reports it later as unsupported. Names have to match in full and in letter
  // case.
  EXPECT_EQ(parseVectorTypeAttribute("5"), 5);
  EXPECT_EQ(parseVectorTypeAttribute(" 6 "), 6);
  EXPECT_EQ(parseVectorTypeAttribute("asciiz"), 6);
  EXPECT_EQ(parseVectorTypeAttribute("12"), 12);
  EXPECT_THROW(parseVectorTypeAttribute("doubles"), Exception);
  EXPECT_THROW(parseVectorTypeAttribute("Double"), Exception);
}

TEST(SettingsXmlTextTest, NamesTextsThatXmlCannotCarry) {
  for (const char* good : {"", "plain", "tab\there", "\xc3\xa4\xe2\x82\xac", "a\r\nb"}) {
    EXPECT_EQ(xmlTextProblem(good), "") << good;
  }
  EXPECT_NE(xmlTextProblem("bell\x07").find("U+0007"), std::string::npos);
  // The explicit length carries the text past its NUL; built from the bare literal, the string
  // would end after "nul".
  EXPECT_NE(xmlTextProblem(std::string("nul\0x", 5)).find("U+0000"), std::string::npos);
  // U+FFFE is correctly encoded here but is no XML character. The two texts below fail earlier, as
  // encoding: one sequence is cut short, and the byte FF never occurs in UTF-8.
  EXPECT_NE(xmlTextProblem("\xef\xbf\xbe").find("U+FFFE"), std::string::npos);
  EXPECT_NE(xmlTextProblem("cut \xc3").find("UTF-8"), std::string::npos);
  EXPECT_NE(xmlTextProblem("\xff").find("UTF-8"), std::string::npos);
}

TEST(SettingsXmlTextTest, TellsTextsThatTrimmingChanges) {
  for (const char* kept : {"", "a", "a b c", "x.y"}) {
    EXPECT_FALSE(changedByTrimmingReader(kept)) << kept;
  }
  // Boost's trim_whitespace strips both ends and also condenses inner whitespace to one space, so
  // a lone tab inside a text changes while a lone space stays.
  for (const char* changed : {" a", "a ", "a  b", "a\tb", "a\nb", "\n"}) {
    EXPECT_TRUE(changedByTrimmingReader(changed)) << changed;
  }
}

}  // namespace
}  // namespace qvn
