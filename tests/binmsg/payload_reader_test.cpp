/*
 * Feeds hand-written byte arrays to the payload readers and checks both the decoded values and the
 * refusal of truncated input. Whole payloads are wrapped in a raw sequence, while the cursor
 * readers work directly on a pointer pair.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "binmsg/payload_reader.hpp"
#include "foundation/exception.hpp"

namespace qvn::binmsg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Passes a pointer into the caller's vector, so the vector must outlive the use of the result. A
// temporary such as {7} lasts until the end of the full expression, which is enough here.
SessionRawSequence sequenceOver(const Bytes& payload) {
  return SessionRawSequence(16, static_cast<std::uint32_t>(payload.size()), 1,
                            payload.empty() ? nullptr : payload.data(), "", 0, 0);
}

bool isCorruptedData(const Exception& e) {
  return std::string(e.what()).rfind("Corrupted data detected", 0) == 0;
}

// A reply is a little-endian 16-bit code, then optionally a 32-bit length and that many
// characters. Bytes 03 40 give 0x4003. No length at all means no text, unlike a length of zero,
// and bytes beyond the text are ignored.
TEST(PayloadReaderTest, ErrorReplies) {
  struct Case {
    const char* name;
    Bytes payload;
    std::uint32_t code;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"code only", {0x03, 0x40}, 0x4003, std::nullopt},
      {"empty text", {0x0E, 0x80, 0, 0, 0, 0}, 0x800E, std::nullopt},
      {"text", {0x0E, 0x80, 3, 0, 0, 0, 'b', 'a', 'd'}, 0x800E, std::string("bad")},
      {"bytes after the text", {0x0E, 0x80, 1, 0, 0, 0, 'x', 'y'}, 0x800E, std::string("x")},
  };
  for (const Case& c : cases) {
    const ErrorReply reply = parseErrorReply(sequenceOver(c.payload));
    EXPECT_EQ(reply.code, c.code) << c.name;
    EXPECT_EQ(reply.text, c.text) << c.name;
  }
}

TEST(PayloadReaderTest, ShortPayloadsAreCorruptedData) {
  // In order: no code, half a code, a text of 1 byte that is absent, a length cut in half, and 9
  // bytes announced with 1 present.
  const Bytes cases[] = {{}, {1}, {1, 0, 1, 0, 0, 0}, {1, 0, 5, 0}, {1, 0, 9, 0, 0, 0, 'a'}};
  for (const Bytes& payload : cases) {
    try {
      parseErrorReply(sequenceOver(payload));
      ADD_FAILURE() << payload.size() << " bytes accepted";
    } catch (const Exception& e) {
      EXPECT_TRUE(isCorruptedData(e)) << e.what();
    }
  }
  EXPECT_THROW(payloadWord(sequenceOver({7})), Exception);
  EXPECT_EQ(payloadWord(sequenceOver({7, 1, 9})), 0x0107);
}

TEST(PayloadReaderTest, ReadersAdvanceAndStopAtTheEnd) {
  const Bytes payload{2, 0, 'a', 'b', 0x78, 0x56, 0x34, 0x12, 3, 0, 'x'};
  PayloadCursor cursor = payload.data();
  const PayloadCursor end = payload.data() + payload.size();
  EXPECT_EQ(readString(cursor, end), "ab");
  EXPECT_EQ(readUint32(cursor, end), 0x12345678u);
  // The two reads before moved the cursor by 4 bytes each, to offset 8. There a length of 3 is
  // followed by a single character.
  EXPECT_THROW(readString(cursor, end), Exception);
}

TEST(PayloadReaderTest, VectorErrorCodes) {
  // Values up to 21 are added to 0x9000, so 21 (0x15) gives 0x9015. From 22 the general code
  // 0x800F applies, except for the two highest values.
  const std::pair<std::uint16_t, QVResult_enum> cases[] = {
      {0, 0x9000},      {5, 0x9005},      {21, 0x9015},     {22, 0x800F},
      {0xFFFD, 0x800F}, {0xFFFE, 0x9102}, {0xFFFF, 0x9101},
  };
  for (auto [value, code] : cases) {
    EXPECT_EQ(vectorErrorCode(value), code) << value;
  }
}

}  // namespace
}  // namespace qvn::binmsg
