/*
 * Tests the helpers that stand between a C caller and the C++ session. exceptionBarrier turns what
 * a body throws into a result code, a text and a log record; apiExceptionBarrier also checks the
 * handle, hands the body the holder's session and can keep the error text in the holder. The
 * remaining tests cover how texts reach caller buffers, and how texts from the caller are
 * measured, limited and converted between UTF-16 and UTF-8.
 */
#include <new>
#include <stdexcept>

#include "api/c/c_text.hpp"
#include "api/c/connection_holder.hpp"
#include "api/c/exception_barrier.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::capi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One body to run behind the barrier, with the code, text and log record that must come of it.
struct BarrierCase {
  const char* name;
  std::function<void()> body;
  QVResult_enum code;
  std::string text;
  const char* logStart;  // null: no record
};

TEST(ExceptionBarrier, EachKindGivesItsCodeTextAndRecord) {
  const BarrierCase cases[] = {
      {"success", [] {}, 0, "untouched", nullptr},
      {"client", [] { throw ApiNotFoundException("/a"); }, 0x4003,
       ApiNotFoundException("/a").what(), nullptr},
      {"library", [] { BOOST_THROW_EXCEPTION(QVInternalException("inner")); }, 0x800F, "inner",
       "Caught QVException:\n"},
      {"allocation", [] { throw std::bad_alloc(); }, 0x8002, std::bad_alloc().what(),
       "Caught std::bad_alloc exception:\n"},
      {"standard", [] { throw std::runtime_error("x"); }, 0x8000, "x", "Caught std exception:\n"},
      {"foreign", [] { throw 7; }, 0x8000, "Unknown error", "Caught unknown exception:\n"},
  };
  for (const BarrierCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log(logging::trace);
    // The preset value shows in the "success" row that the barrier leaves the text alone when
    // nothing is thrown.
    std::string text = "untouched";
    EXPECT_EQ(exceptionBarrier(c.body, &text), c.code);
    EXPECT_EQ(text, c.text);
    const auto messages = log.messages();
    if (c.logStart == nullptr) {
      EXPECT_TRUE(messages.empty()) << messages.front();
    } else {
      // One record, whose diagnostic text spans several lines.
      ASSERT_FALSE(messages.empty());
      // Each logStart ends in a newline; the one added here lets it match a message that stops at
      // the end of its first line.
      EXPECT_THAT(messages[0] + "\n", StartsWith(c.logStart));
      // Equal first and last positions mean that "Caught" occurs no more than once in the whole
      // log.
      EXPECT_EQ(log.text().find("Caught"), log.text().rfind("Caught")) << log.text();
    }
    // The text pointer is optional: without it the code must be the same.
    EXPECT_EQ(exceptionBarrier(c.body, nullptr), c.code);
  }
}

TEST(ApiExceptionBarrier, HandlesAreJudgedWithoutReadingForeignMemory) {
  int foreign = 0;
  bool ran = false;
  const auto body = [&](ApiSession&) { ran = true; };
  EXPECT_EQ(apiExceptionBarrier(nullptr, body, true), result::connectionInvalid);
  // The address of a plain int plays a handle that no ConnectionHolder ever had.
  EXPECT_EQ(apiExceptionBarrier(&foreign, body, true), result::connectionInvalid);
  auto holder = std::make_unique<ConnectionHolder>();
  // Kept as a number: the pointer is never used once freed.
  const volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(holder.get());
  EXPECT_EQ(ConnectionHolder::fromHandle(holder.get()), holder.get());
  holder.reset();
  // The same address that was accepted while the holder lived must be unknown after its
  // destruction.
  EXPECT_EQ(ConnectionHolder::fromHandle(reinterpret_cast<const void*>(address)), nullptr);
  EXPECT_FALSE(ran);
}

TEST(ApiExceptionBarrier, LastErrorFollowsEveryCallAndTheSessionIsMadeOnce) {
  ConnectionHolder holder;
  ApiSession* first = nullptr;
  // The body notes the session's address before getDouble throws, so the next call can compare its
  // own session with it.
  EXPECT_EQ(apiExceptionBarrier(
                &holder, [&](ApiSession& s) { first = &s; s.getDouble("/dev1/a"); }, true),
            result::connectionInvalid);
  EXPECT_THAT(holder.lastError(), HasSubstr("The session is not connected."));
  // With false as the last argument a successful call keeps the earlier error text; the call after
  // it passes true and clears the text.
  EXPECT_EQ(apiExceptionBarrier(&holder, [&](ApiSession& s) { EXPECT_EQ(&s, first); }, false),
            result::success);
  EXPECT_THAT(holder.lastError(), HasSubstr("not connected")) << "kept without storeLastError";
  EXPECT_EQ(apiExceptionBarrier(&holder, [](ApiSession&) {}, true), result::success);
  EXPECT_EQ(holder.lastError(), "");
}

TEST(ConnectionHolder, LastErrorNeedsRoomForItsTerminator) {
  ConnectionHolder holder;
  holder.setLastError("abcde");
  char buffer[8] = "zzzzzzz";
  // "abcde" takes 6 bytes with its terminator, so 5 is one short. A refused copy must leave the
  // buffer as it was.
  EXPECT_THROW(holder.getLastError(buffer, 5), ApiLengthException);
  EXPECT_THROW(holder.getLastError(buffer, 0), ApiLengthException);
  EXPECT_STREQ(buffer, "zzzzzzz");
  holder.getLastError(buffer, 6);
  EXPECT_STREQ(buffer, "abcde");
}

TEST(CText, CopiesReportSizesAndRefuseSmallBuffers) {
  char buffer[8] = "zzzzzzz";
  std::uint32_t length = 0;
  // A code that already reports a failure passes through, and neither length nor buffer is
  // written.
  EXPECT_EQ(copyStringResult(0x800D, "abcde", buffer, 8, &length), 0x800D);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(copyStringResult(0, "abcde", nullptr, 8, &length), result::invalidArgument);
  EXPECT_EQ(copyStringResult(0, "abcde", buffer, 5, &length), result::bufferTooSmall);
  // The size reported with a refusal includes the terminator, so a caller can allocate exactly
  // that much and call again.
  EXPECT_EQ(length, 6u);
  EXPECT_STREQ(buffer, "zzzzzzz");
  EXPECT_EQ(copyStringResult(0, "abcde", buffer, 6, &length), 0);
  EXPECT_STREQ(buffer, "abcde");

  std::uint16_t wide[4] = {9, 9, 9, 9};
  // Wide sizes count 16-bit units, not bytes: three characters and the terminator make 4.
  EXPECT_EQ(copyWideStringResult(0, u"ab\u00e9", wide, 3, &length), result::bufferTooSmall);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(copyWideStringResult(0, u"ab\u00e9", wide, 4, &length), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), u"ab\u00e9");

  char list[8] = "zzzzzzz";
  EXPECT_EQ(copyStringToBuffer(0, "abc", list, 3), result::bufferTooSmall);
  EXPECT_EQ(copyStringToBuffer(0, "abc", list, 8), 0);
  // All 8 bytes are compared, since the rest of the buffer must be filled with zeros, not just one
  // terminator written.
  EXPECT_EQ(std::string(list, 8), std::string("abc\0\0\0\0\0", 8));
}

TEST(CText, CallerTextsBeyondTheLimitAreRefusedNotCut) {
  // The terminating 0 must lie within the limit: whether a text of exactly
  // 65536 bytes ends there cannot be told without reading past it.
  const std::string withinLimit(65535, 'a');
  EXPECT_EQ(boundedStringLength(withinLimit.c_str()), 65535u);
  EXPECT_EQ(callerText(withinLimit.c_str(), "/dev1/p"), withinLimit);
  EXPECT_EQ(callerText("abc", "/dev1/p"), "abc");
  for (const std::size_t size : {65536, 70000}) {
    SCOPED_TRACE(size);
    const std::string beyond(size, 'a');
    EXPECT_EQ(boundedStringLength(beyond.c_str()), 65536u);
    try {
      callerText(beyond.c_str(), "/dev1/P");
      ADD_FAILURE() << "accepted";
    } catch (const ApiLengthException& e) {
      EXPECT_EQ(e.errorCode(), result::bufferTooSmall);
      EXPECT_THAT(e.what(),
                  HasSubstr("'/dev1/P' has no terminating 0 within the limit of 65536 bytes"));
    }
  }

  // The lone surrogates 0xD800 and 0xDC00 are dropped, while the pair 0xD83D 0xDE00 becomes the
  // four UTF-8 bytes of U+1F600.
  const std::uint16_t unpaired[] = {'a', 0xD800, 'b', 0xDC00, 0xD83D, 0xDE00, 0};
  EXPECT_EQ(callerWideText(unpaired, "/p"), "ab\xF0\x9F\x98\x80");
  // 65534 one-byte characters and one of two bytes end at the limit; one
  // more one-byte character puts the last past it.
  std::vector<std::uint16_t> wide(65534, 'a');
  wide.push_back(0x00E9);
  wide.push_back(0);
  // Here the limit applies to the UTF-8 bytes without the terminator: 65534 + 2 = 65536 passes and
  // 65537 throws, whereas a byte text of 65536 is refused above.
  EXPECT_EQ(callerWideText(wide.data(), "/p"), std::string(65534, 'a') + "\xC3\xA9");
  wide.insert(wide.begin(), 'a');
  EXPECT_THROW(callerWideText(wide.data(), "/p"), ApiLengthException);

  // The stray 0xFF and the cut sequence E2 82 vanish without a replacement character. The literals
  // are split because a hex escape would otherwise take in the "b" or "c" after it.
  EXPECT_EQ(utf8ToWide("a\xC3\xA9\xFF" "b\xE2\x82" "c\xF0\x9F\x98\x80"),
            u"a\u00e9bc\U0001F600");
}

}  // namespace
}  // namespace qvn::capi
