/*
 * Pins the limits of the message building helpers: the 16-bit reference counter, length-prefixed
 * text, the set of types without a path and the largest payload a frame can announce. The checks
 * sit at the edges, where one step more wraps or throws.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binmsg/message_format.hpp"
#include "foundation/exception.hpp"

namespace qvn::binmsg {
namespace {

TEST(ReferenceCounterTest, RunsFromOneAndSkipsZeroWhenItWraps) {
  ReferenceCounter counter;
  EXPECT_EQ(counter.take(), 1);
  EXPECT_EQ(counter.take(), 2);
  // Taking 65534 more values by hand would be slow to write; the loop stops with 65535 as the next
  // value.
  while (counter.peek() != 65535) {
    counter.take();
  }
  EXPECT_EQ(counter.take(), 65535);
  // peek shows the stored zero, while take skips it and returns 1.
  EXPECT_EQ(counter.peek(), 0);
  EXPECT_EQ(counter.take(), 1);
  EXPECT_EQ(counter.take(), 2);
}

TEST(MessageFormatTest, TextFramingLimits) {
  std::vector<std::uint8_t> message;
  appendStringToMessage(message, "");
  EXPECT_EQ(message, (std::vector<std::uint8_t>{0, 0}));
  appendStringToMessage(message, std::string(65535, 'a'));
  EXPECT_EQ(message.size(), 2u + 2u + 65535u);
  // The first append used bytes 0 and 1, so the second length prefix lies at 2 and 3.
  EXPECT_EQ(message[2], 0xFF);
  EXPECT_EQ(message[3], 0xFF);

  std::vector<std::uint8_t> untouched{7};
  EXPECT_THROW(appendStringToMessage(untouched, std::string(65536, 'a')), ApiLengthException);
  // The length must be checked before anything is written: a rejected text leaves the buffer as it
  // was.
  EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});
}

TEST(MessageFormatTest, PathlessTypes) {
  std::vector<int> pathless;
  // Scanning the whole range also catches a type that is wrongly reported as pathless.
  for (int type = 0; type < 70; ++type) {
    if (isPathlessType(static_cast<std::uint16_t>(type))) {
      pathless.push_back(type);
    }
  }
  EXPECT_EQ(pathless, (std::vector<int>{1, 3, 6, 10, 12, 14, 15, 16, 22, 23, 24, 25, 32, 36, 38, 50,
                                        51, 52, 53}));
}

TEST(MessageFormatTest, FrameLengthMustFitTheHeader) {
  // Payload size plus 12 may reach 0xFFFFFFFF exactly; one byte more no longer fits 32 bits.
  EXPECT_NO_THROW(checkFramedPayloadSize(0xFFFFFFFFu - 12));
  EXPECT_THROW(checkFramedPayloadSize(0xFFFFFFFFu - 11), ApiLengthException);
}

}  // namespace
}  // namespace qvn::binmsg
