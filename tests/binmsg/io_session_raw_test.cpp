/*
 * Tests IoSessionRaw against a plain socket on the loopback interface: how a failed opening is
 * reported, how messages are sent, received and removed from the queue, and what a framing error
 * does to the session. A message is sent by filling messageBuffer, then calling transfer and
 * flush. Received messages stay in the caller's queue until they are marked as processed and
 * receive is called again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binmsg/io_session_raw.hpp"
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

// The declaration order matters: the listener has to exist before the session connects to it, and
// the peer is the accepted end of that connection.
struct SessionAndPeer {
  SessionAndPeer() : session(listener.endpoint()), peer(listener.accept()) {}
  LoopbackListener listener;
  IoSessionRaw session;
  PeerSocket peer;
};

// Receives until the queue holds count messages or the session fails.
void receiveUntil(IoSessionRaw& session, SequenceQueue& queue, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queue.size() < count && std::chrono::steady_clock::now() < deadline) {
    session.receive(queue);
    std::this_thread::yield();
  }
}

struct OpeningFailure {
  const char* what;
  std::function<void()> open;
  std::string exceptionText;
  std::vector<std::string> logged;
};

TEST(IoSessionRawTest, OpeningFailuresAreLoggedWithTheChecksToMake) {
  const std::string checks =
      " encountered during connection. Verify that:\n - Server is running;\n - Destination "
      "host is reachable;\n - Ports are open in firewalls;\n - Server OPEN mode is ON.";
  boost::asio::ip::tcp::endpoint closed;
  {
    // The listener lives just for this block. Its port was free a moment ago and nobody listens on
    // it afterwards, so connecting is refused.
    LoopbackListener listener;
    closed = listener.endpoint();
  }
  const OpeningFailure cases[] = {
      {"nothing listening", [&] { IoSessionRaw session(closed); }, "Connection refused",
       {"[status] Opening session: 127.0.0.1",
        "[error] System error system:111 (Connection refused)" + checks}},
      {"not a system error",
       [] {
         // The callback stands in for the opening step and throws something that is not a system
         // error. It must still come out as a QVSocketException, with its general text in place of
         // "too long".
         detail::openSession({}, [](TcpIpSessionRaw&) { throw std::length_error("too long"); });
       },
       "QVSocketException", {"[error] An error" + checks}},
  };
  for (const OpeningFailure& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    try {
      c.open();
      ADD_FAILURE() << "opened";
    } catch (const QVSocketException& e) {
      EXPECT_STREQ(e.what(), c.exceptionText.c_str());
    }
    for (const std::string& logged : c.logged) {
      EXPECT_TRUE(log.contains(logged)) << log.text();
    }
  }
}

TEST(IoSessionRawTest, ProcessedMessagesLeaveTheQueueAtTheNextReceive) {
  SessionAndPeer s;
  s.session.messageBuffer() = {4, 0, 'a', 'b', 'c', 'd'};
  // Type 4 and reference 9; the buffer becomes the content behind the 12-byte header, which gives
  // 18 bytes in total.
  s.session.transfer(4, 9);
  s.session.flush();
  EXPECT_EQ(s.peer.read(18),
            (Bytes{4, 0, 0, 0, 18, 0, 0, 0, 9, 0, 0, 0, 4, 0, 'a', 'b', 'c', 'd'}));

  // Two messages of 16 and 14 bytes in one write, both with reference 9.
  s.peer.send(Bytes{6, 0,  0, 0, 16, 0,  0, 0, 9, 0, 0, 0, 1, 0, 0,
                    0, 15, 0, 0, 0,  14, 0, 0, 0, 9, 0, 0, 0, 7, 7});
  SequenceQueue queue;
  receiveUntil(s.session, queue, 2);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[1].payload()[1], 7);
  // Marking the first alone leaves both in the queue at the next receive. They go together once
  // the second is marked too.
  queue[0].markProcessed();
  s.session.receive(queue);
  EXPECT_EQ(queue.size(), 2u);
  queue[1].markProcessed();
  s.session.receive(queue);
  EXPECT_TRUE(queue.empty());
}

TEST(IoSessionRawTest, AFramingErrorClosesTheSession) {
  test::LogCapture log;
  SessionAndPeer s;
  // A valid message of 14 bytes comes first, then one whose total of 13 leaves a single byte for
  // the two-byte path length.
  s.peer.send(
      Bytes{15, 0, 0, 0, 14, 0, 0, 0, 1, 0, 0, 0, 7, 7, 4, 0, 0, 0, 13, 0, 0, 0, 1, 0, 0, 0, 0});
  SequenceQueue queue;
  try {
    // Three are more than will ever arrive, so the loop keeps receiving until the error is thrown.
    receiveUntil(s.session, queue, 3);
    ADD_FAILURE() << "no exception";
  } catch (const QVIOException& e) {
    EXPECT_STREQ(e.what(),
                 "Illegal path length detected. Serious protocol error. Message type '4', total "
                 "length '13'.");
  }
  // The message before the error is kept.
  EXPECT_EQ(queue.size(), 1u);
  // This read ends because the session has closed its side; the peer gets no bytes before that.
  EXPECT_TRUE(s.peer.readToEnd().empty());
  try {
    // Later calls fail as well, and receive repeats the first error behind a prefix, so the cause
    // is not lost.
    s.session.receive(queue);
    ADD_FAILURE() << "no exception";
  } catch (const QVIOException& e) {
    EXPECT_STREQ(e.what(),
                 "The session to the data server was closed after an error: Illegal path length "
                 "detected. Serious protocol error. Message type '4', total length '13'.");
  }
  EXPECT_THROW(s.session.flush(), QVIOException);
}

}  // namespace
}  // namespace qvn::binmsg
