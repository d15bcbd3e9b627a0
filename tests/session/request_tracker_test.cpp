/*
 * Checks how asynchronous requests are tracked by tag until a reply or a timeout ends them.
 * Requests are entered with a clock, command, path and tag; replies then go through the two check
 * functions or the event handler, which remove the entry and log whatever does not fit. The
 * fixture supplies a clock that moves only when a test changes its time, plus a log capture whose
 * error messages add up over the whole test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nodedata/event_path.hpp"
#include "session/request_tracker.hpp"
#include "session/session_log.hpp"

namespace qvn {
namespace {

constexpr std::int64_t kSecond = 1000000000;

// Defaults to command 6 without an error, so a test spells out only what differs; fields not set
// here are zero.
QVAsyncReply reply(std::uint32_t tag, std::uint16_t command = 6, std::uint16_t result = 0) {
  QVAsyncReply entry{};
  entry.command = command;
  entry.resultcode = result;
  entry.tag = tag;
  return entry;
}

// A tracker on a clock that the test moves.
class RequestTrackerTest : public ::testing::Test {
 protected:
  std::vector<std::string> errors() const { return test::messagesAt(log, "error"); }

  std::int64_t now = 1000 * kSecond;
  // The clock reads the member at each call, so raising now moves the time for requests already
  // tracked. The captured pointer ties the clock to this fixture's lifetime.
  std::shared_ptr<TimeTracker> clock = std::make_shared<TimeTracker>([this] { return now; });
  RequestTracker tracker;
  test::LogCapture log{logging::debug};
};

TEST_F(RequestTrackerTest, RepliesAreCheckedAgainstTheTrackedRequests) {
  const std::string noRequest = "ASYNC: no request tracking with tag=9, cmd=6 on path '/DEV1/A'.";
  struct Row {
    std::string name;
    QVAsyncReply entry;
    std::vector<std::string> logged;
    std::size_t left;
  };
  // Two requests, tags 1 and 2, are tracked for each row, so one entry left means the reply ended
  // its tracking and two mean it matched nothing.
  const std::vector<Row> rows{
      {"a matching reply ends the tracking", reply(1), {}, 1},
      {"an unknown tag changes nothing", reply(9), {noRequest}, 2},
      {"a command mismatch is logged and still ends the tracking",
       reply(1, 5),
       {"ASYNC: cmd=5 in reply with tag=1 does not match cmd=6 in the request with the same tag"},
       1},
      {"an error result is logged with the request's path",
       reply(2, 6, 0x8000),
       {"ASYNC: got error=32768 reply for request with tag=2, cmd=6, path=/dev1/sigins/0/range"},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RequestTracker fresh;
    fresh.track(clock, 6, "/dev1/demods/0/rate", 1);
    fresh.track(clock, 6, "/dev1/sigins/0/range", 2);
    // The log is shared by the rows, so only messages added after this point belong to the current
    // one.
    const std::size_t before = errors().size();
    checkAsyncReply(row.entry, "/DEV1/A", fresh);
    const std::vector<std::string> all = errors();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), row.logged);
    EXPECT_EQ(fresh.size(), row.left);
    // A search that finds nothing returns an entry with tag 0.
    EXPECT_EQ(fresh.find(row.entry.tag).tag, 0u);
  }
}

TEST_F(RequestTrackerTest, TheGetCheckAlsoStopsWaitingForAFailedPath) {
  tracker.track(clock, 6, "/dev1/a", 1);
  tracker.track(clock, 6, "/dev1/b", 2);
  std::set<std::string> pending{"/dev1/a", "/dev1/b"};
  checkGetReply(reply(1), tracker, pending, "/DEV1/A");
  checkGetReply(reply(2, 6, 3), tracker, pending, "/DEV1/B");
  checkGetReply(reply(7), tracker, pending, "/DEV1/C");
  // A good reply ends the tracking but leaves its path pending, while a failed one removes the
  // path, since waiting for it would be in vain.
  EXPECT_EQ(pending, std::set<std::string>{"/dev1/a"});
  EXPECT_EQ(tracker.size(), 0u);
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "Get: got error=3 reply for request with tag=2, cmd=6, path=/dev1/b",
                          "Get: no request tracking with tag=7, cmd=6 on path '/DEV1/C'."}));
}

// Command 6 on the sample path expires without a message, but command 5 on the same path is
// logged, so the silence depends on both command and path.
TEST_F(RequestTrackerTest, RequestsExpireAfterSixtySecondsSilentlyOnStreamingPaths) {
  tracker.track(clock, 6, "/dev1/demods/0/sample", 1);
  tracker.track(clock, 6, "/dev1/sigins/0/range", 2);
  tracker.track(clock, 5, "/dev1/demods/0/sample", 3);
  now += 30 * kSecond;
  tracker.track(clock, 6, "/dev1/sigins/1/range", 4);
  now += 30 * kSecond;
  tracker.expire(clock);
  EXPECT_EQ(tracker.size(), 4u) << "60 s exactly is not yet expired";
  // The first three requests are now 61 s old and the fourth 31 s, so only the fourth stays.
  now += kSecond;
  tracker.expire(clock);
  EXPECT_EQ(tracker.size(), 1u);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{
                "ASYNC: no reply for tag=2 within timeout=60s, cmd=6, path=/dev1/sigins/0/range - "
                "stop tracking",
                "ASYNC: no reply for tag=3 within timeout=60s, cmd=5, path=/dev1/demods/0/sample - "
                "stop tracking"}));
  EXPECT_EQ(tracker.find(4).path, "/dev1/sigins/1/range");
}

TEST_F(RequestTrackerTest, ASecondRequestWithOneTagLeavesByExpiryOnly) {
  tracker.track(clock, 6, "/dev1/old", 5);
  now += 10 * kSecond;
  tracker.track(clock, 6, "/dev1/new", 5);
  // The reply removes one entry and the tag from the index. The other entry stays in the tracker
  // but can no longer be found by its tag.
  checkAsyncReply(reply(5), "/DEV1/OLD", tracker);
  EXPECT_EQ(tracker.size(), 1u);
  EXPECT_EQ(tracker.find(5).tag, 0u);
  now += 10 * kSecond;
  tracker.track(clock, 6, "/dev1/third", 5);
  // At 71 s the first request would be 71 s old, the second 61 s and the third 51 s. Whichever of
  // the first two is left expires, while the third must still be found by the tag they share.
  now += 51 * kSecond;
  tracker.expire(clock);
  EXPECT_EQ(tracker.size(), 1u);
  EXPECT_EQ(tracker.find(5).path, "/dev1/third") << "the expiry left the tag index alone";
}

TEST_F(RequestTrackerTest, TheHandlerChecksEveryReplyOfAReplyEvent) {
  // An event has room for 174762 replies, so it is put on the heap; as a local variable it could
  // exhaust the stack.
  auto event = std::make_unique<QVEvent>();
  event->valueType = QV_VALUE_TYPE_ASYNC_REPLY;
  event->count = 2;
  setEventPath(*event, "/dev1/a");
  const QVAsyncReply entries[2] = {reply(1), reply(2, 6, 1)};
  std::memcpy(event->data, entries, sizeof(entries));
  tracker.track(clock, 6, "/dev1/a", 1);
  tracker.track(clock, 6, "/dev1/b", 2);
  tracker.track(clock, 6, "/dev1/c", 3);

  AsyncRepliesHandler handler(tracker);
  handler.visit(*event);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "ASYNC: got error=1 reply for request with tag=2, cmd=6, path=/dev1/b"});
  EXPECT_EQ(tracker.size(), 1u);

  // The payload is again a valid reply for tag 3, which is still tracked. Only the value type
  // differs, so an unchanged tracker shows that the handler goes by the type.
  event->valueType = QV_VALUE_TYPE_DOUBLE_DATA;
  event->count = 1;
  const QVAsyncReply third = reply(3);
  std::memcpy(event->data, &third, sizeof(third));
  handler.visit(*event);
  EXPECT_EQ(tracker.size(), 1u) << "only asynchronous replies are checked";
}

TEST_F(RequestTrackerTest, AReplyCountBeyondTheEventIsCutToWhatTheEventHolds) {
  auto event = std::make_unique<QVEvent>();
  event->valueType = QV_VALUE_TYPE_ASYNC_REPLY;
  setEventPath(*event, "/dev1/a");
  // Exactly full: the count is accepted and nothing is logged.
  event->count = 174762;
  EXPECT_EQ(readableAsyncReplyCount(*event), 174762u);
  EXPECT_EQ(errors(), std::vector<std::string>{});
  // The largest 32-bit count is cut to the event's capacity, which keeps the reading within its
  // data, and the cut is reported once.
  event->count = 0xFFFFFFFF;
  EXPECT_EQ(readableAsyncReplyCount(*event), 174762u);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "Asynchronous reply count 4294967295 on path '/DEV1/A' exceeds the "
                          "174762 entries an event holds; the rest is not read."});
}

}  // namespace
}  // namespace qvn
