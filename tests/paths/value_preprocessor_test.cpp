/*
 * Checks the element sizes behind vector type codes and the step that turns raw vector data into a
 * record. A preprocessor is called through apply, which hands over to its own validate. The
 * default one refers to the caller's bytes, while a small test subclass fills a record with
 * storage of its own. Unknown types and oversized requests have to end in exceptions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/exception.hpp"
#include "paths/value_preprocessor.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

using ::testing::ThrowsMessage;
using ::testing::StrEq;

TEST(VectorElementTypeTest, SizesAndRefusedCodes) {
  // The position in the array is the type code, so the order matters.
  const std::size_t sizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};
  for (std::int64_t code = 0; code < 9; ++code) {
    EXPECT_EQ(checkedElementTypeSize(code), sizes[code]) << code;
  }
  EXPECT_EQ(checkedElementTypeSize(QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE), 16u);
  // 4294967295 would turn into -1 if cut to 32 signed bits; the message has to show the full
  // number.
  const std::pair<std::int64_t, const char*> refused[] = {
      {9, "9"}, {-1, "-1"}, {4294967295, "4294967295"}};
  // The init capture copies the value, because a structured binding cannot be captured directly
  // before C++20.
  for (auto [code, text] : refused) {
    EXPECT_THAT(([code = code] { checkedElementTypeSize(code); }),
                ThrowsMessage<QVTypeMismatchException>(
                    StrEq(std::string("Unknown vector element type ") + text)));
  }
}

TEST(ValuePreprocessorTest, DefaultRefersToTheCallersData) {
  const ValuePreprocessor& preprocessor = defaultValuePreprocessor();
  EXPECT_EQ(preprocessor.name(), "DefaultValuePreprocessor");
  EXPECT_EQ(&preprocessor, &defaultValuePreprocessor());
  // Enough for two elements of the largest type, 2 x 16 bytes.
  const std::uint8_t bytes[32] = {1, 2, 3};
  for (std::uint32_t type : {0u, 6u, 7u, 8u, 99u}) {
    const PreprocessedVector record = preprocessor.apply(bytes, type, 2);
    // The same address means that nothing was copied, so the bytes must outlive the record. Even
    // the unknown type 99 passes through unchecked.
    EXPECT_EQ(record.data(), bytes);
    EXPECT_EQ(record.elementType(), static_cast<std::int32_t>(type));
    EXPECT_EQ(record.count(), 2u);
  }
  const PreprocessedVector empty = preprocessor.apply(nullptr, 5, 0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.count(), 0u);
}

// Stands for a preprocessor that produces data of its own.
class Widening final : public ValuePreprocessor {
 public:
  Widening() : ValuePreprocessor("Widening") {}

 private:
  PreprocessedVector validate(const std::uint8_t* data, std::uint32_t elementType,
                              std::uint64_t count) const override {
    // Refuses other types before any data is read, as the loop below takes one byte per element.
    if (elementType != QV_VECTOR_ELEMENT_TYPE_UINT8) {
      BOOST_THROW_EXCEPTION(QVTypeMismatchException("only uint8"));
    }
    PreprocessedVector record(QV_VECTOR_ELEMENT_TYPE_UINT32);
    record.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t wide = data[i] * 1000u;
      // The record has to take over the value here, since the local variable ends with each round.
      record.append(&wide);
    }
    return record;
  }
};

TEST(ValuePreprocessorTest, RecordWithOwnStorage) {
  const Widening widening;
  const std::uint8_t bytes[] = {1, 2, 250};
  const PreprocessedVector record = widening.apply(bytes, 0, 3);
  EXPECT_EQ(record.elementType(), QV_VECTOR_ELEMENT_TYPE_UINT32);
  ASSERT_EQ(record.count(), 3u);
  std::uint32_t values[3];
  // Copying the bytes out avoids any assumption about the alignment of the storage.
  std::memcpy(values, record.data(), sizeof values);
  EXPECT_EQ(values[2], 250000u);
  EXPECT_THROW(widening.apply(bytes, 1, 3), QVTypeMismatchException);

  const PreprocessedVector nothing(QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(nothing.count(), 0u);
  // Construction accepts an unknown type; the error comes from reserve, which needs the element
  // size.
  PreprocessedVector badType(42);
  EXPECT_THAT([&] { badType.reserve(1); }, ThrowsMessage<QVTypeMismatchException>(
                                               StrEq("Unknown vector element type 42")));
  PreprocessedVector huge(QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  // 2^62 elements of 16 bytes make 2^66 bytes, which would wrap to 0 in 64 bits, so an exception
  // is expected instead.
  EXPECT_THROW(huge.reserve(std::uint64_t{1} << 62), QVAPIException);
}

}  // namespace
}  // namespace qvn
