/*
 * Exercises the queue that buffers subscribed values per path and hands them out as events, one
 * path at a time in turn. The fixture builds each value as a Cap'n Proto message, puts it into the
 * queue and polls for an event. Time comes from a timer that moves only when a test advances it,
 * so time-outs are exact and need no real waiting. Tests read the delivered path, count and time
 * stamps from the one event that all polls share, so each poll overwrites what the last one left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <kj/async.h>
#include <kj/timer.h>

#include "broker/fair_queue.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::broker {
namespace {

using Builder = qvn_capnp::Value::Builder;

const std::string kSample0 = "/dev1/demods/0/sample";
const std::string kSample1 = "/dev1/demods/1/sample";

// Copies the bytes out, so the offset needs no particular alignment. Timestamped doubles lie 16
// bytes apart, so sample i has its stamp at 16 * i.
std::uint64_t stampAt(const QVEvent& event, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, event.data + offset, sizeof(value));
  return value;
}

struct QueueFixture : ::testing::Test {
  ~QueueFixture() noexcept override {}

  // The budget is in bytes, counted as stringSize counts them.
  std::unique_ptr<FairQueue> make(std::uint64_t budget) {
    return std::make_unique<FairQueue>(timer, std::make_unique<QVAPIVersion_enum>(QV_API_LEVEL_6),
                                       budget);
  }
  // Puts one value made by set under path and timestamp.
  void put(const std::string& path, std::uint64_t timestamp, const std::function<void(Builder)>& set,
           FairQueue* into = nullptr) {
    // The message dies when this call returns, yet tests poll later, so the queue must not depend
    // on the reader's memory afterwards.
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<qvn_capnp::AnnotatedValue>();
    root.initMetadata().setTimestamp(timestamp);
    // Uses getMetadata because a second initMetadata would start a fresh struct and lose the
    // timestamp.
    root.getMetadata().setPath(path);
    set(root.initValue());
    (into != nullptr ? into : queue.get())->put(root.asReader());
  }
  // Strings go out one per event while doubles of one path share an event, so strings show how
  // often a path gets its turn.
  void putString(const std::string& path, std::uint64_t timestamp, std::size_t length = 2) {
    put(path, timestamp, [length](Builder v) { v.setString(std::string(length, 'x')); });
  }
  void putDouble(const std::string& path, std::uint64_t timestamp) {
    put(path, timestamp, [timestamp](Builder v) { v.setDouble(static_cast<double>(timestamp)); });
  }
  // The size the queue counts for a string value of that length.
  std::uint64_t stringSize(std::size_t length) {
    // The path is part of the size, so the result holds for paths as long as kSample0. The
    // timestamp can stay unset because a number takes the same room in the struct whatever its
    // value.
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<qvn_capnp::AnnotatedValue>();
    root.initMetadata().setPath(kSample0);
    root.initValue().setString(std::string(length, 'x'));
    return root.asReader().totalSize().wordCount * sizeof(capnp::word);
  }

  // Polls with a time-out of 10 ms; an expired poll leaves an event of
  // value type 999.
  void poll() {
    // A marker to tell an untouched event from a filled one, as an expired poll succeeds without
    // writing anything.
    event->valueType = 999;
    event->count = 0;
    auto done = queue->populate(*event, std::chrono::milliseconds(10));
    if (!done.poll(waitScope)) {
      // Nothing else moves this timer, so without the step the wait below could never finish on an
      // empty queue.
      timer.advanceTo(timer.now() + 10 * kj::MILLISECONDS);
    }
    done.wait(waitScope).get();
  }
  std::string polledPath() {
    poll();
    // Delivered paths are in upper case, whatever case they were put in. The empty string stands
    // for an expired poll.
    return event->valueType == 999 ? "" : std::string(event->path);
  }
  std::vector<std::string> pathsOfPolls(int polls) {
    std::vector<std::string> paths;
    for (int i = 0; i < polls; ++i) {
      paths.push_back(polledPath());
    }
    return paths;
  }

  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  kj::TimerImpl timer{kj::origin<kj::TimePoint>()};
  // Built from the timer, so it must be declared after it. The budget is far above what the tests
  // with this queue put in, so nothing is dropped for size.
  std::unique_ptr<FairQueue> queue = make(320000000);
  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
};

TEST_F(QueueFixture, PathsTakeTurnsWhateverTheirRates) {
  for (std::uint64_t t = 1; t <= 5; ++t) {
    putString(kSample0, t);
  }
  putString(kSample1, 1);
  EXPECT_EQ(pathsOfPolls(2), (std::vector<std::string>{"/DEV1/DEMODS/0/SAMPLE",
                                                        "/DEV1/DEMODS/1/SAMPLE"}));
  putString(kSample1, 2);
  putString(kSample1, 3);
  // Four values of the first path and two of the second remain: they alternate until the second
  // runs out, then the first goes on alone, and the seventh poll expires.
  EXPECT_EQ(pathsOfPolls(7),
            (std::vector<std::string>{"/DEV1/DEMODS/0/SAMPLE", "/DEV1/DEMODS/1/SAMPLE",
                                      "/DEV1/DEMODS/0/SAMPLE", "/DEV1/DEMODS/1/SAMPLE",
                                      "/DEV1/DEMODS/0/SAMPLE", "/DEV1/DEMODS/0/SAMPLE", ""}));
}

TEST_F(QueueFixture, PathsAfterTheCursorComeBeforeTheWrapAround) {
  putDouble("/b", 1);
  EXPECT_EQ(polledPath(), "/B");
  putDouble("/a", 2);
  putDouble("/c", 3);
  // The last delivery was /b, so /c comes next although /a arrived earlier; /a follows after the
  // wrap-around.
  EXPECT_EQ(pathsOfPolls(3), (std::vector<std::string>{"/C", "/A", ""}));
}

TEST_F(QueueFixture, APathLeavesAndReentersTheTurns) {
  putDouble(kSample0, 1);
  putDouble(kSample0, 2);
  poll();
  EXPECT_EQ(event->count, 2u) << "numbers of one path share an event";
  EXPECT_EQ(polledPath(), "");
  putDouble(kSample0, 3);
  poll();
  EXPECT_EQ(event->count, 1u);
  EXPECT_EQ(stampAt(*event, 0), 3u);
}

TEST_F(QueueFixture, APollWaitsItsTimeOutOrUntilAValueComes) {
  event->valueType = 999;
  auto expired = queue->populate(*event, std::chrono::milliseconds(50));
  timer.advanceTo(timer.now() + 49 * kj::MILLISECONDS);
  EXPECT_FALSE(expired.poll(waitScope));
  // Completes 49 + 1 = 50 ms, the exact time-out.
  timer.advanceTo(timer.now() + 1 * kj::MILLISECONDS);
  ASSERT_TRUE(expired.poll(waitScope));
  expired.wait(waitScope).get();
  EXPECT_EQ(event->valueType, 999u) << "an expired poll leaves the event untouched";

  auto woken = queue->populate(*event, std::chrono::milliseconds(50));
  // Shows the poll is really pending. The timer stays still from here, so only the value can end
  // the wait.
  EXPECT_FALSE(woken.poll(waitScope));
  putDouble(kSample0, 7);
  ASSERT_TRUE(woken.poll(waitScope)) << "a value ends the wait at once";
  woken.wait(waitScope).get();
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_DOUBLE_DATA_TS);
  EXPECT_EQ(stampAt(*event, 0), 7u);
}

// Idle polls grew memory without end: each poll that expired left its
// waiter queued until a value came.
TEST_F(QueueFixture, AWaitGivenUpLeavesNothingQueued) {
  for (int i = 0; i < 1000; ++i) {
    poll();
  }
  // The promise is a temporary that dies with this statement, so the count below also covers a
  // wait dropped without expiring.
  EXPECT_FALSE(queue->whenReady().poll(waitScope));
  EXPECT_EQ(queue->waiting(), 0u);

  auto woken = queue->populate(*event, std::chrono::milliseconds(50));
  EXPECT_FALSE(woken.poll(waitScope));
  EXPECT_EQ(queue->waiting(), 1u);
  putDouble(kSample0, 7);
  woken.wait(waitScope).get();
  EXPECT_EQ(stampAt(*event, 0), 7u) << "the waiting poll takes the value";
  EXPECT_EQ(queue->waiting(), 0u);

  auto orphaned = queue->populate(*event, std::chrono::milliseconds(50));
  EXPECT_FALSE(orphaned.poll(waitScope));
  // Destroying the queue under a pending poll must fail that poll rather than leave it hanging.
  queue.reset();
  EXPECT_THROW(orphaned.wait(waitScope).get(), Exception) << "a poll outliving its queue fails";
}

TEST_F(QueueFixture, TheByteBudgetDropsTheOldestValuesCountedAndLogged) {
  test::LogCapture log(logging::warning);
  const std::uint64_t size = stringSize(100);
  // Makes one value 0.6 of the budget, so two need 1.2 and the older has to go.
  queue = make(size * 10 / 6);
  putString(kSample0, 1, 100);
  putString(kSample0, 2, 100);
  poll();
  EXPECT_EQ(event->count, 1u);
  EXPECT_EQ(stampAt(*event, 0), 2u) << "only the later of two values of 0.6 budget stays";
  // Refers into the current queue, so it must not be used after the queue is replaced below; the
  // last check looks the node up again.
  auto& node = *findNode(queue->queues(), kSample0);
  EXPECT_EQ(node.value->droppedForBudget(), 1u);
  EXPECT_TRUE(log.contains("Dropping the oldest values of path '" + kSample0 + "'"));
  EXPECT_TRUE(log.contains("Dropped 1 values of path '" + kSample0 + "'"));

  // One word less than a single value needs, so even an empty queue cannot take it.
  queue = make(size - 8);
  putString(kSample0, 3, 100);
  EXPECT_EQ(polledPath(), "") << "a value above the budget is never delivered";
  EXPECT_EQ(findNode(queue->queues(), kSample0)->value->droppedForBudget(), 1u);
}

TEST_F(QueueFixture, DropOlderThanKeepsEqualStampsAndRefusesOlderArrivals) {
  for (std::uint64_t t : {10, 20, 20, 30}) {
    putDouble(kSample0, t);
  }
  putDouble(kSample1, 5);
  DropOlderThan drop{20};
  const std::vector<std::string_view> device = pathLevelList("/dev1");
  // The pattern names only the device, yet the drop reaches the queues of both demodulators below
  // it.
  queue->queues().root().forEachMatch(PathLevelSpan(device), drop,
                                      MatchOptions{IncludeHidden(true), false, false});
  // The limit outlasts the drop: 15 is refused on arrival, while 25 is accepted and stays behind
  // 30, since values keep their order of arrival.
  putDouble(kSample0, 15);
  putDouble(kSample0, 25);
  EXPECT_EQ(polledPath(), "/DEV1/DEMODS/0/SAMPLE");
  std::vector<std::uint64_t> stamps;
  for (std::uint32_t i = 0; i < event->count; ++i) {
    stamps.push_back(stampAt(*event, 16 * i));
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{20, 20, 30, 25}));
  EXPECT_EQ(polledPath(), "") << "the other demodulator's older value went too";
}

TEST_F(QueueFixture, ALongVectorContinuesOverSeveralPolls) {
  put(kSample0, 4, [](Builder v) {
    auto vector = v.initVectorData();
    vector.setValueType(QV_VALUE_TYPE_VECTOR_DATA);
    vector.setVectorElementType(QV_VECTOR_ELEMENT_TYPE_UINT8);
    vector.initData(6000000);
  });
  putDouble(kSample1, 5);
  std::vector<std::uint64_t> delivered;
  for (int i = 0; i < 3; ++i) {
    // The unfinished vector gives up its turn between its two parts, so the other path's double
    // comes second.
    EXPECT_EQ(polledPath(), i == 1 ? "/DEV1/DEMODS/1/SAMPLE" : "/DEV1/DEMODS/0/SAMPLE");
    if (i != 1) {
      delivered.push_back(stampAt(*event, 24));
    }
  }
  // The second part starts at element 4194000, leaving 6000000 - 4194000 = 1806000 one-byte
  // elements, which fit into one event.
  EXPECT_EQ(delivered, (std::vector<std::uint64_t>{0, 4194000}));
  EXPECT_EQ(polledPath(), "");
}

TEST_F(QueueFixture, AnInnerLevelGetsAQueueOfItsOwn) {
  putDouble(kSample0, 1);
  putDouble("/dev1/demods", 2);
  // The parent level comes before its child, although its value was put later.
  EXPECT_EQ(pathsOfPolls(3),
            (std::vector<std::string>{"/DEV1/DEMODS", "/DEV1/DEMODS/0/SAMPLE", ""}));
}

TEST_F(QueueFixture, AValueWithoutPathIsRefusedAloneAndCounted) {
  test::LogCapture log(logging::warning);
  putDouble(kSample0, 1);
  // The bad value must not throw, since that would also cost the good values around it.
  EXPECT_NO_THROW(putDouble("", 2));
  putDouble(kSample1, 3);
  EXPECT_EQ(queue->droppedWithoutPath(), 1u);
  EXPECT_TRUE(log.contains("Dropped a subscribed value without a path (1 so far)."));
  EXPECT_EQ(pathsOfPolls(3), (std::vector<std::string>{"/DEV1/DEMODS/0/SAMPLE",
                                                        "/DEV1/DEMODS/1/SAMPLE", ""}));
}

TEST_F(QueueFixture, AnUndeliverableValueFailsOnePollAndNoneIsSkipped) {
  put(kSample0, 1, [](Builder v) { v.initNone(); });
  EXPECT_EQ(polledPath(), "") << "a value that fills nothing is not queued";

  // Too long for one event, so the first poll fails and discards just this value. The empty value
  // between the stamps 3 and 5 fills nothing and does not split them, so the next poll delivers
  // both together.
  putString(kSample0, 2, 5000000);
  putDouble(kSample0, 3);
  put(kSample0, 4, [](Builder v) { v.initNone(); });
  putDouble(kSample0, 5);
  // The writer's failure goes out as it is; its log record names the path.
  test::LogCapture log(logging::warning);
  try {
    poll();
    FAIL() << "a string longer than an event was delivered";
  } catch (const ApiLengthException& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Received a message containing 5000000 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("cannot be delivered"), std::string::npos) << text;
  }
  EXPECT_TRUE(log.contains("value(s) of path '" + kSample0 + "' that cannot be delivered"))
      << log.text();
  poll();
  EXPECT_EQ(event->count, 2u);
  EXPECT_EQ(stampAt(*event, 0), 3u);
  EXPECT_EQ(stampAt(*event, 16), 5u);
  EXPECT_EQ(polledPath(), "");
}

}  // namespace
}  // namespace qvn::broker
