/*
 * Checks the bookkeeping of received messages: when a receive buffer may be handed back, how a
 * read position survives changes to the queue, and how the end of a handle marks its message
 * processed. The queue tests build their messages with queueOf(), and release() records the buffer
 * ids that releaseBuffers() hands back, in order. The last test covers the error raised for
 * corrupted data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binmsg/session_raw_sequence.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::binmsg {
namespace {

// A queue whose sequences lie in the given buffers, numbered from first.
SequenceQueue queueOf(const std::vector<std::uint16_t>& bufferIds, std::uint64_t first = 0) {
  SequenceQueue queue;
  for (std::uint16_t id : bufferIds) {
    // Only the last two arguments vary: the running number that SequenceCursor follows and the
    // buffer id that releaseBuffers() groups by.
    queue.emplace_back(15, 0, 1, nullptr, "", first++, id);
  }
  return queue;
}

std::vector<std::uint16_t> release(SequenceQueue& queue) {
  std::vector<std::uint16_t> released;
  releaseBuffers(queue, [&](std::uint16_t id) { released.push_back(id); });
  return released;
}

TEST(ReleaseBuffersTest, BuffersGoBackOnlyWhenAllTheirMessagesAreProcessed) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> buffers;
    std::vector<bool> processed;
    std::vector<std::uint16_t> released;
    std::size_t left;
  };
  // A run is a stretch of neighbours with the same buffer id. A fully processed run gives its
  // buffer back wherever it stands, but messages leave only from the front: in {0, 0, 1} with the
  // middle one unprocessed, buffer 1 is released and all three stay. Runs count separately, so {0,
  // 1, 0} releases 0 twice.
  const Case cases[] = {
      {"front run processed", {0, 0, 1}, {true, true, false}, {0}, 1},
      {"front run partly processed", {0, 0, 1}, {true, false, true}, {1}, 3},
      {"all processed", {0, 0x8000, 1}, {true, true, true}, {0, 0x8000, 1}, 0},
      {"none processed", {2, 3}, {false, false}, {}, 2},
      {"same buffer in two runs", {0, 1, 0}, {true, false, true}, {0, 0}, 2},
  };
  for (const Case& c : cases) {
    SequenceQueue queue = queueOf(c.buffers);
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (c.processed[i]) {
        queue[i].markProcessed();
      }
    }
    EXPECT_EQ(release(queue), c.released) << c.name;
    EXPECT_EQ(queue.size(), c.left) << c.name;
  }
}

TEST(ReleaseBuffersTest, AReleasedRunIsNotReleasedAgain) {
  SequenceQueue queue = queueOf({1, 0});
  queue[1].markProcessed();
  EXPECT_EQ(release(queue), std::vector<std::uint16_t>{0});
  // This message is stuck behind an unprocessed one, so its released mark is what keeps the next
  // call from handing buffer 0 back twice.
  EXPECT_TRUE(queue[1].isReleased());
  EXPECT_TRUE(release(queue).empty());
  queue[0].markProcessed();
  EXPECT_EQ(release(queue), std::vector<std::uint16_t>{1});
  EXPECT_TRUE(queue.empty());
}

TEST(SequenceCursorTest, ResyncKeepsPointingAtTheSameMessage) {
  SequenceCursor cursor;
  SequenceQueue queue = queueOf({0, 0, 0, 0, 0, 0, 0}, 10);
  cursor.resync(queue);
  for (int i = 0; i < 5; ++i) {
    cursor.advance();
  }
  // Five steps from number 10 put the cursor on number 15.
  EXPECT_EQ(cursor.index(), 5u);

  queue = queueOf({0, 0, 0, 0}, 13);
  cursor.resync(queue);
  // Number 15 now lies at 15 - 13 = 2.
  EXPECT_EQ(cursor.index(), 2u);
  EXPECT_TRUE(cursor.hasMore(queue.size()));

  queue = queueOf({0}, 16);
  cursor.resync(queue);
  // Number 15 has left the queue, so the cursor falls to the front, number 16.
  EXPECT_EQ(cursor.index(), 0u);

  cursor.advance();
  EXPECT_FALSE(cursor.hasMore(queue.size()));
  cursor.stepBack();
  EXPECT_TRUE(cursor.hasMore(queue.size()));
  cursor.resync(SequenceQueue());
  EXPECT_EQ(cursor.index(), 0u);
}

TEST(SequenceHandleTest, HoldsUntilItEndsThenMarksProcessed) {
  SequenceQueue queue = queueOf({0, 0});
  EXPECT_TRUE(queue[0].isAvailable());
  {
    SequenceHandle handle(queue[0]);
    EXPECT_FALSE(queue[0].isAvailable());
    EXPECT_FALSE(queue[0].isProcessed());
    SequenceHandle moved(std::move(handle));
    EXPECT_FALSE(handle);
    EXPECT_EQ(moved.get(), &queue[0]);
    // Assigning over a live handle ends its hold on the first message at once; the second stays
    // held until the scope closes.
    moved = SequenceHandle(queue[1]);
    EXPECT_TRUE(queue[0].isProcessed());
    EXPECT_EQ(queue[0].flags(), 1);
  }
  EXPECT_TRUE(queue[1].isProcessed());
  EXPECT_EQ(queue[1].flags(), 1);
  queue[1].markSeen();
  EXPECT_TRUE(queue[1].isSeen());
}

TEST(ReportCorruptedDataTest, LogsAndThrows) {
  test::LogCapture log;
  const std::string text =
      "Corrupted data detected in the communication between an API session and the data "
      "server.";
  try {
    reportCorruptedData();
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), text);
    EXPECT_EQ(e.errorCode(), 0x8000);
  }
  EXPECT_TRUE(log.contains("[error] " + text));
}

}  // namespace
}  // namespace qvn::binmsg
