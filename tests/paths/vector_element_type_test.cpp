/*
 * Checks the mapping between the numeric codes of vector element types, their names and their
 * sizes in bytes. One table drives all three conversions, so a code, its name and its size cannot
 * drift apart unnoticed. The other tests pin how the conversions treat input outside the table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/exception.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(VectorElementTypeTest, NamesSizesAndTheirRoundTrip) {
  // The position in the table is the code itself, so the order of the entries matters: index 3 is
  // "uint64" with 8 bytes.
  const std::pair<const char*, std::size_t> table[] = {
      {"uint8", 1},  {"uint16", 2}, {"uint32", 4},        {"uint64", 8},          {"float", 4},
      {"double", 8}, {"asciiz", 1}, {"complex_float", 8}, {"complex_double", 16},
  };
  for (std::int64_t code = 0; code < 9; ++code) {
    const auto [name, size] = table[code];
    EXPECT_EQ(elementTypeSize(code), size) << code;
    EXPECT_EQ(elementTypeToString(code, failWithException), name) << code;
    EXPECT_EQ(stringToElementType(name), code) << name;
  }
}

TEST(VectorElementTypeTest, UnknownCodes) {
  // 4294967295 would become -1 if a conversion narrowed the code to 32 signed bits.
  for (std::int64_t code : {std::int64_t{9}, std::int64_t{-1}, std::int64_t{4294967295}}) {
    EXPECT_EQ(elementTypeSize(code), 0u) << code;
  }
  // The handler decides the outcome for an unknown code: its return value becomes the text, or its
  // exception reaches the caller.
  EXPECT_EQ(elementTypeToString(12, [](std::int64_t c) { return "code " + std::to_string(c); }),
            "code 12");
  EXPECT_THAT([] { elementTypeToString(12, failWithException); },
              ThrowsMessage<Exception>(StrEq(
                  "Unsupported QVVectorElementType_enum value 12 found while converting to text")));
  EXPECT_THAT([] { elementTypeError(-3); },
              ThrowsMessage<QVTypeMismatchException>(StrEq("Unknown vector element type -3")));
}

TEST(VectorElementTypeTest, OnlyExactNamesConvert) {
  for (const char* text : {"UINT8", "uint8 ", " uint8", "", "complex"}) {
    EXPECT_THAT([&] { stringToElementType(text); },
                ThrowsMessage<Exception>(
                    StrEq("Unrecognised text found while converting to QVVectorElementType_enum")))
        << "'" << text << "'";
  }
}

}  // namespace
}  // namespace qvn
