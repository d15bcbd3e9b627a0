#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "binmsg/message_format.hpp"
#include "binmsg/tcp_session_raw.hpp"
#include "foundation/exception.hpp"
#include "loopback.hpp"
#include "support/log_capture.hpp"

namespace qvn::binmsg {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::LoopbackListener;
using test::PeerSocket;

// A transport connected to a loopback peer.
struct Connected {
  explicit Connected(const SessionLimits& limits = {}) : tcp(limits) {
    tcp.open(listener.endpoint());
    peer = std::make_unique<PeerSocket>(listener.accept());
  }
  LoopbackListener listener;
  TcpIpSessionRaw tcp;
  std::unique_ptr<PeerSocket> peer;
};

TEST(TcpIpSessionRawTest, BytesReachTheWireOnlyThroughFlush) {
  Connected c;
  c.tcp.flush();
  c.tcp.transfer("abc", 3);
  std::vector<std::uint8_t> message{'x', 'y'};
  c.tcp.transferMessage(9, 0x0102, message);
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(c.tcp.currentWriteBuffer().count(), 3u);
  EXPECT_TRUE(c.peer->readAvailable().empty());

  c.tcp.flush();
  EXPECT_EQ(c.peer->read(17),
            (Bytes{'a', 'b', 'c', 9, 0, 0, 0, 14, 0, 0, 0, 2, 1, 0, 0, 'x', 'y'}));
  std::vector<std::uint8_t> empty;
  c.tcp.transferMessage(17, 5, empty);
  c.tcp.flush();
  EXPECT_EQ(c.peer->read(12), (Bytes{17, 0, 0, 0, 12, 0, 0, 0, 5, 0, 0, 0}));
}

TEST(TcpIpSessionRawTest, AFullBufferIsFlushedBeforeTheNextPiece) {
  Connected c;
  for (int i = 0; i < 62; ++i) {
    c.tcp.transfer("p", 1);
  }
  std::vector<std::uint8_t> message{1};
  c.tcp.transferMessage(4, 1, message);
  EXPECT_EQ(c.tcp.currentWriteBuffer().count(), 64u);
  EXPECT_TRUE(c.peer->readAvailable().empty());

  c.tcp.transfer("q", 1);
  EXPECT_EQ(c.tcp.currentWriteBuffer().count(), 1u);
  EXPECT_EQ(c.peer->read(62 + 13).size(), 75u);
  EXPECT_TRUE(c.peer->readAvailable().empty());

  const std::string big(WriteBufferTcpIp::kCapacity, 'b');
  c.tcp.transfer(big.data(), big.size());
  c.tcp.transfer("r", 1);
  EXPECT_EQ(c.tcp.currentWriteBuffer().count(), 1u);
  EXPECT_EQ(c.peer->read(1 + big.size()).size(), 1 + big.size());
}

TEST(TcpIpSessionRawTest, ThirteenReceivesArePostedAtAllTimes) {
  Connected c;
  session_protocol::StateEngine engine(0x8000);
  SequenceQueue queue;
  c.tcp.pool().startReads();
  EXPECT_EQ(c.tcp.pool().bufferCount(), 13u);
  EXPECT_EQ(c.tcp.pool().pendingCount(), 13u);

  c.peer->send(Bytes{1, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queue.empty() && std::chrono::steady_clock::now() < deadline) {
    c.tcp.pool().collect(engine, queue);
    std::this_thread::yield();
  }
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(c.tcp.pool().state(queue.front().bufferId()), ReadBufferPool::Held);
  c.tcp.pool().startReads();
  EXPECT_EQ(c.tcp.pool().bufferCount(), 14u);
  EXPECT_EQ(c.tcp.pool().pendingCount(), 13u);
}

// Messages taken and released by the caller give their buffer back.
void releaseProcessed(SequenceQueue& queue, TcpIpSessionRaw& tcp,
                      session_protocol::StateEngine& engine) {
  for (SessionRawSequence& message : queue) {
    message.markProcessed();
  }
  releaseBuffers(queue, [&](std::uint16_t id) {
    if (id < tcp.pool().bufferCount()) {
      tcp.pool().release(id);
    } else {
      engine.temporaryBuffers().release(id);
    }
  });
}

// A payload begun in one receive is completed by the next, in its buffer
// when it fits there, else in the engine's assembly; a message released
// meanwhile from the same buffer does not take the waiting bytes with it,
// and a second receive made before the first is parsed takes the rest.
TEST(TcpIpSessionRawTest, APayloadThatSpansReceivesArrivesWhole) {
  enum Meanwhile { nothing, releaseTheFirstMessage, twoReceivesBeforeAParse };
  struct Case {
    std::size_t payloadSize;
    Meanwhile meanwhile;
  };
  const Case cases[] = {{300, nothing},
                        {300, releaseTheFirstMessage},
                        {300, twoReceivesBeforeAParse},
                        {3u << 20, nothing},
                        {3u << 20, releaseTheFirstMessage},
                        {3u << 20, twoReceivesBeforeAParse}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.payloadSize << " bytes, case " << k.meanwhile);
    Connected c;
    session_protocol::StateEngine engine(0x8000);
    SequenceQueue queue;
    c.tcp.pool().startReads();
    Bytes payload(k.payloadSize);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    }
    Bytes stream;
    appendMessageHeader(stream, 12, kHeaderSize, 1);
    appendMessageHeader(stream, 15, static_cast<std::uint32_t>(kHeaderSize + k.payloadSize), 2);
    stream.insert(stream.end(), payload.begin(), payload.end());
    appendMessageHeader(stream, 12, kHeaderSize, 3);
    const std::size_t first = 2 * kHeaderSize + 100;
    std::size_t second = first;

    c.peer->send(Bytes(stream.begin(), stream.begin() + first));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (engine.state() != session_protocol::StateEngine::Payload &&
           std::chrono::steady_clock::now() < deadline) {
      c.tcp.awaitCompletion(deadline);
      c.tcp.pool().collect(engine, queue);
    }
    ASSERT_EQ(queue.size(), 1u);
    const std::uint16_t firstBuffer = queue[0].bufferId();
    if (k.meanwhile == releaseTheFirstMessage) {
      releaseProcessed(queue, c.tcp, engine);
      EXPECT_TRUE(queue.empty());
    } else if (k.meanwhile == twoReceivesBeforeAParse) {
      second = first + 50;
      c.peer->send(Bytes(stream.begin() + first, stream.begin() + second));
      c.tcp.awaitCompletion(deadline);
    }
    std::thread peer([&] { c.peer->send(Bytes(stream.begin() + second, stream.end())); });
    try {
      if (k.meanwhile == twoReceivesBeforeAParse) {
        pollfd readable{c.tcp.nativeHandle(), POLLIN, 0};
        EXPECT_EQ(::poll(&readable, 1, 10000), 1);
        c.tcp.pool().receiveReady();
      }
      while (queue.size() < (k.meanwhile == releaseTheFirstMessage ? 2u : 3u) &&
             std::chrono::steady_clock::now() < deadline) {
        c.tcp.pool().startReads();
        if (!c.tcp.pool().hasArrivals()) {
          c.tcp.awaitCompletion(deadline);
        }
        c.tcp.pool().collect(engine, queue);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      // Frees the peer from its send.
      c.tcp.close();
    }
    peer.join();
    ASSERT_GE(queue.size(), 2u);
    const SessionRawSequence& big = queue[queue.size() - 2];
    EXPECT_EQ(big.reference(), 2);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.payload(), big.payloadEnd()));
    EXPECT_EQ(queue.back().reference(), 3);
    releaseProcessed(queue, c.tcp, engine);
    EXPECT_TRUE(queue.empty());
    EXPECT_NE(c.tcp.pool().state(firstBuffer), ReadBufferPool::Held) << "the buffer is kept";
  }
}

// Waits until the socket's owner has read everything queued for it; false
// when it has not within the limit.
bool takenIn(int socket, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int queued = 0;
  while (::ioctl(socket, FIONREAD, &queued) == 0 && queued > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A peer that reads only once its own large send is done: a flush that
// waits for its write must take that send in, or both ends wait for good.
// Sent in small pieces, each taken in before the next, the data completes
// every posted receive long before it ends: the wait must go on taking it
// in behind them (it stopped after thirteen pieces and stalled).
TEST(TcpIpSessionRawTest, AWriteThatWaitsTakesInWhatThePeerSends) {
  constexpr std::size_t kEach = 8u << 20;
  for (const std::size_t piece : {std::size_t{0}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    SessionLimits limits;
    limits.transferStall = 20s;
    Connected c(limits);
    c.tcp.pool().startReads();
    Bytes received;
    std::thread peer([&] {
      std::size_t sent = 0;
      for (int i = 0; piece > 0 && i < 64; ++i) {
        c.peer->send(Bytes(piece, 0x11));
        sent += piece;
        if (!takenIn(c.tcp.nativeHandle(), 10s)) {
          break;
        }
      }
      c.peer->send(Bytes(kEach - sent, 0x11));
      received = c.peer->read(kEach + 1);
    });
    const std::string big(kEach, 'w');
    c.tcp.transfer(big.data(), big.size());
    c.tcp.flush();
    c.tcp.transfer("z", 1);
    try {
      c.tcp.flush();
    } catch (const QVIOException& e) {
      ADD_FAILURE() << e.what();
      // Frees the peer from its send.
      c.tcp.close();
    }
    peer.join();
    EXPECT_EQ(received.size(), kEach + 1);
    EXPECT_EQ(received.back(), 'z');
  }
}

TEST(TcpIpSessionRawTest, PeerCloseAndResetBecomeConnectionResetErrors) {
  struct Case {
    bool reset;
    std::string message;
  };
  const Case cases[] = {
      {false,
       "During a Read, the connection to the device was closed. Low level error: (asio.misc:2) "
       "End of file"},
      {true,
       "During a Read, the connection to the device was reset. Low level error: (system:104) "
       "Connection reset by peer"},
  };
  for (const Case& c : cases) {
    Connected s;
    session_protocol::StateEngine engine(0x8000);
    SequenceQueue queue;
    s.tcp.pool().startReads();
    s.peer->send(Bytes{1, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0});
    s.peer->close(c.reset);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    try {
      while (std::chrono::steady_clock::now() < deadline) {
        s.tcp.pool().collect(engine, queue);
        std::this_thread::yield();
      }
      ADD_FAILURE() << "no exception";
    } catch (const QVIOConnectionResetException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    if (!c.reset) {
      EXPECT_EQ(queue.size(), 1u) << "a message sent before the close is lost";
    }
  }
}

// A limit of 0 ms lets the timer expire before the write's wait first looks
// at it: that wait once ran on to the stall limit, and the slow write failed
// instead of being logged.
TEST(TcpIpSessionRawTest, ASlowWriteIsLoggedOnceAndRecoveredFrom) {
  for (const auto slow : {20ms, 0ms}) {
    SCOPED_TRACE(std::to_string(slow.count()) + " ms");
    test::LogCapture log;
    SessionLimits limits;
    limits.slowTransfer = slow;
    // The stall limit counts from the start of the wait to the write's end:
    // the 64 MiB took over 10 s on a loaded machine.
    limits.transferStall = 60s;
    Connected c(limits);
    std::atomic<bool> failed{false};
    std::size_t drained = 0;
    // The peer reads only once the write is logged as slow.
    std::thread reader([&] {
      while (!log.contains("Timeout during TCP Write.") && !failed) {
        std::this_thread::yield();
      }
      drained = c.peer->read(64u << 20).size();
    });
    try {
      const std::string big(64u << 20, 'x');
      c.tcp.transfer(big.data(), big.size());
      c.tcp.flush();
      // A flush waits for the write before it.
      c.tcp.transfer("y", 1);
      c.tcp.flush();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      failed = true;
      // Ends the peer's read.
      c.tcp.close();
    }
    reader.join();
    if (failed) {
      continue;
    }
    EXPECT_EQ(drained, 64u << 20);
    // Written once the peer has read everything, so none of them waits.
    for (int i = 0; i < 2; ++i) {
      c.tcp.transfer("y", 1);
      c.tcp.flush();
    }
    const auto messages = log.messages();
    // Only the slow write's own stretch counts: on a loaded machine a later
    // one-byte write may outlast the short limit too and is logged as its own.
    const auto recovered = std::find(messages.begin(), messages.end(),
                                     "Recovered from timeout during TCP Write.");
    EXPECT_EQ(std::count(messages.begin(), recovered, "Timeout during TCP Write."), 1)
        << log.text();
    EXPECT_NE(recovered, messages.end()) << log.text();
  }
}

TEST(TcpIpSessionRawTest, AStalledWriteFailsWithinTheStallLimit) {
  test::LogCapture log;
  SessionLimits limits;
  limits.slowTransfer = 20ms;
  limits.transferStall = 200ms;
  Connected c(limits);
  const std::string big(64u << 20, 'x');
  c.tcp.transfer(big.data(), big.size());
  c.tcp.flush();
  c.tcp.transfer("y", 1);
  try {
    c.tcp.flush();
    ADD_FAILURE() << "no exception";
  } catch (const QVIOInternalException& e) {
    EXPECT_STREQ(e.what(),
                 "During a Write, the connection to the device stalled: no progress within 200 "
                 "ms.");
  }
  EXPECT_TRUE(log.contains("[error] Timeout during TCP Write."));
  EXPECT_TRUE(log.contains("[warning] Timeout is over but transfer is not marked as finished!"));
}

TEST(TcpTransferTest, ASecondTransferOnAPendingBufferIsRefused) {
  LoopbackListener listener;
  auto handle = std::make_shared<HandleTcpIp>(SessionLimits{});
  handle->connect(listener.endpoint());
  PeerSocket peer(listener.accept());

  WriteBufferTcpIp write(handle);
  write.nextPiece().assign({'a', 'b'});
  write.commitPiece();
  write.writeAsync();
  try {
    write.writeAsync();
    ADD_FAILURE() << "no exception";
  } catch (const QVIOException& e) {
    EXPECT_STREQ(e.what(), "Transfer is still pending!");
  }
  waitForTransfer(write);
  EXPECT_EQ(peer.read(2), (Bytes{'a', 'b'}));

  ReadBufferTcpIp read(handle, 16);
  read.readAsync();
  EXPECT_THROW(read.readAsync(), QVIOException);
  peer.send(Bytes{5, 6, 7});
  waitForTransfer(read);
  EXPECT_EQ(read.validSize(), 3u);
  EXPECT_EQ(read.readByte(), 5);
}

}  // namespace
}  // namespace qvn::binmsg
