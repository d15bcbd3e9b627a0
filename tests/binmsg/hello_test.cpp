/*
 * Checks the text and binary handshake that opens a session, over real loopback connections. The
 * server sends a banner line, the client answers with a "proto bin" line chosen by
 * respondToHelloMsg, and the server's serveHello judges it and sends a framed answer with
 * reference 0 that checkBinaryHelloMsg accepts or refuses. One test runs both real sides against
 * each other; the others replace one side with a plain socket, or build the framed answer by hand,
 * to control exactly what is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include <boost/lexical_cast.hpp>

#include "binmsg/hello.hpp"
#include "binmsg/io_session_raw.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_level.hpp"
#include "loopback.hpp"
#include "support/log_capture.hpp"

namespace qvn::binmsg {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::LoopbackListener;
using test::PeerSocket;

// The client puts its own version into the reply as one packed number, so the expected replies
// must be built from the current version and not written out.
const std::string kPacked = std::to_string(Version::current().toPacked());

// Debug records are part of what these tests check.
class HelloTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::setLogLevel(logging::debug); }
  // The level is set through a free function and outlives the fixture, so it is put back for the
  // tests that follow.
  void TearDown() override { logging::setLogLevel(logging::status); }
  test::LogCapture log;
};

// A client session and the plain socket at the other end.
struct ClientAndPeer {
  // Members are initialized in the order of their declaration: the listener must exist before the
  // client connects, and the client must connect before accept can return. One thread is enough,
  // because a connection completes in the listener's backlog before it is accepted. The client is
  // held by pointer so that a test can close it early.
  explicit ClientAndPeer(const SessionLimits& limits = {})
      : client(std::make_unique<IoSessionRaw>(listener.endpoint(), limits)),
        peer(listener.accept()) {}
  LoopbackListener listener;
  std::unique_ptr<IoSessionRaw> client;
  PeerSocket peer;
};

// Receives until a message with reference 0 arrives.
const SessionRawSequence& awaitHelloAnswer(IoSessionRaw& session, SequenceQueue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    session.receive(queue);
    for (const SessionRawSequence& s : queue) {
      if (s.reference() == 0) {
        return s;
      }
    }
    std::this_thread::yield();
  }
  throw std::runtime_error("no hello answer");
}

TEST_F(HelloTest, ClientAndServerSidesAgreeOnEveryLevel) {
  const std::pair<QVAPIVersion_enum, bool> levels[] = {
      {QV_API_LEVEL_0, false}, {QV_API_LEVEL_1, false}, {QV_API_LEVEL_4, true},
      {QV_API_LEVEL_5, true},  {QV_API_LEVEL_6, true},
  };
  for (auto [level, extensions] : levels) {
    LoopbackListener listener;
    IoSessionRaw client(listener.endpoint());
    IoSessionRaw server(AcceptedSocket{listener.accept()});
    // The server side needs its own thread: each side waits for a line from the other, so running
    // them one after the other would block.
    auto served = std::async(std::launch::async, [&] { return server.serveHello(); });

    Version serverVersion;
    EXPECT_FALSE(respondToHelloMsg(client, level, serverVersion));
    EXPECT_EQ(serverVersion, Version::current());
    // The framed answer is not read by respondToHelloMsg. It arrives as an ordinary message and is
    // checked separately.
    SequenceQueue queue;
    const SessionRawSequence& answer = awaitHelloAnswer(client, queue);
    EXPECT_NO_THROW(checkBinaryHelloMsg(answer));
    const Version own = Version::current();
    // The accepting answer carries major, minor and build as three 16-bit values, six bytes in
    // all.
    const std::uint16_t payload[] = {static_cast<std::uint16_t>(own.major),
                                     static_cast<std::uint16_t>(own.minor),
                                     static_cast<std::uint16_t>(own.build)};
    ASSERT_EQ(answer.payloadLength(), 6u);
    EXPECT_EQ(std::memcmp(answer.payload(), payload, 6), 0);

    // Fetching the result also waits for the server thread and passes on an exception thrown
    // there. Extensions are on from level 4 upwards.
    EXPECT_EQ(served.get(), extensions) << level;
    EXPECT_EQ(server.extensionsEnabled(), extensions);
  }
  EXPECT_TRUE(log.contains("[status] Client version " + Version::current().toString() +
                           ". Enabled protocol extensions for qvAPI v4+"));
  EXPECT_TRUE(log.contains("[status] Client version " + Version::current().toString() +
                           ". Using basic protocol for qvAPI v1"));
}

TEST_F(HelloTest, BannerVariants) {
  struct Case {
    std::string banner;
    QVAPIVersion_enum level;
    std::optional<std::string> reply;  // none: refused, nothing sent
    bool krt;
    Version version;
  };
  // The version comes from the revision alone, not from the V number: 63300 gives 0.0.63300, and
  // 100000000 gives 10.0.0. A qvDataServer gets "v4" in the reply from level 4 on. A qvServer gets
  // a reply without a revision and makes the function return true. Revisions 27000 and 34346 are
  // the lowest accepted for the two names.
  const Case cases[] = {
      {"qvDataServer V22.08 revision 63300, some notice\r\n", QV_API_LEVEL_6,
       "proto bin v4 r" + kPacked + "\n", false, Version(0, 0, 63300)},
      {"qvDataServer V22.08 revision 63300\n", QV_API_LEVEL_4, "proto bin v4 r" + kPacked + "\n",
       false, Version(0, 0, 63300)},
      {"qvDataServer V22.08 revision 27000\n", QV_API_LEVEL_1, "proto bin r" + kPacked + "\n",
       false, Version(0, 0, 27000)},
      {"qvDataServer V1.0 revision 100000000\n", QV_API_LEVEL_0, "proto bin r" + kPacked + "\n",
       false, Version(10, 0, 0)},
      {"qvServer V1.2 revision 34346\r\n", QV_API_LEVEL_0, "proto bin 0\n", true,
       Version(0, 0, 34346)},
      {"qvServer V1.2 revision 34346 extra\n", QV_API_LEVEL_1, "proto bin\n", true,
       Version(0, 0, 34346)},
  };
  for (const Case& c : cases) {
    ClientAndPeer s;
    s.peer.send(c.banner);
    Version version;
    EXPECT_EQ(respondToHelloMsg(*s.client, c.level, version), c.krt) << c.banner;
    EXPECT_EQ(version, c.version) << c.banner;
    // Comparing the whole line also catches extra characters behind the expected reply.
    EXPECT_EQ(s.peer.readLine(), *c.reply) << c.banner;
  }
}

TEST_F(HelloTest, RefusedBannersSendNothing) {
  const std::string current = Version::current().toString();
  // Runs one refused handshake and passes the exception on, so that the caller can check its type.
  // A banner that is accepted by mistake throws nothing and fails there.
  auto refusal = [](const std::string& banner, QVAPIVersion_enum level) {
    ClientAndPeer s;
    s.peer.send(banner);
    Version version;
    try {
      respondToHelloMsg(*s.client, level, version);
    } catch (...) {
      // The client must be closed first, or reading to the end would wait on a connection that is
      // still open.
      s.client.reset();
      EXPECT_TRUE(s.peer.readToEnd().empty()) << banner;
      throw;
    }
  };
  // The revision is high enough here; it is the level that a qvServer cannot provide.
  EXPECT_THROW(refusal("qvServer V1.2 revision 34346\n", QV_API_LEVEL_5), ApiLevelException);
  // One below the minimum of 34346, to pin the boundary. The 26999 case below does the same for
  // the minimum of 27000.
  EXPECT_THROW(refusal("qvServer V1.2 revision 34345\n", QV_API_LEVEL_1), ApiConnectionException);
  EXPECT_TRUE(
      log.contains("[error] Data Server v0.0.34345 is below minimum v0.0.34346 required "
                   "by API " +
                   current));
  EXPECT_THROW(refusal("qvDataServer V22.08 revision 26999\n", QV_API_LEVEL_6),
               ApiConnectionException);
  EXPECT_TRUE(log.contains("Data Server v0.0.26999 is below minimum v0.0.27000"));
  // The usual name and revision are present, but a word in front makes the banner unknown. The
  // logged text has lost its surrounding spaces and the line ending.
  EXPECT_THROW(refusal("  Welcome qvDataServer V22.08 revision 63300 \r\n", QV_API_LEVEL_6),
               ApiConnectionException);
  EXPECT_TRUE(
      log.contains("[debug] Data Server hello string is not recognized: 'Welcome "
                   "qvDataServer V22.08 revision 63300'"));
  // This is 2 to the power of 32, the first value that no longer fits into 32 bits. It surfaces as
  // a standard exception and not as a connection error.
  EXPECT_THROW(refusal("qvDataServer V22.08 revision 4294967296\n", QV_API_LEVEL_6),
               std::out_of_range);
}

// Guards against passing the session's own error on: it is no client error,
// so the automatic connection would give up on a peer that speaks another
// protocol first (or nothing) instead of trying the broker there.
TEST_F(HelloTest, AnUnreadableBannerIsAClientErrorWithinTheLimits) {
  SessionLimits limits;
  // Shortened so that the silent peer fails quickly. The value also appears in the expected
  // message.
  limits.lineTimeout = 100ms;
  struct Case {
    const char* name;
    Bytes sent;
    bool close;
    std::string reason;
  };
  // Three ways to get no line: nothing arrives in time, the connection ends in the middle of a
  // line, or 256 bytes come without a line feed. Each must keep its own reason at the end of the
  // text.
  const Case cases[] = {
      {"silent peer", {}, false, "No complete line received within 100 ms."},
      {"peer closes", test::bytesOf("qvDataServer V22"), true,
       "The connection was closed before a complete line was received."},
      {"binary hello of another protocol", Bytes(256, 0), false,
       "No line feed within the first 256 bytes received."},
  };
  for (const Case& c : cases) {
    ClientAndPeer s(limits);
    s.peer.send(c.sent);
    if (c.close) {
      s.peer.close();
    }
    Version version;
    try {
      respondToHelloMsg(*s.client, QV_API_LEVEL_6, version);
      ADD_FAILURE() << c.name;
    } catch (const ApiConnectionException& e) {
      EXPECT_THAT(e.what(), ::testing::EndsWith("Extended information: No hello banner from the "
                                                "data server: " +
                                                c.reason))
          << c.name;
    }
  }
}

// A peer may send its first framed message in the same write as its line.
TEST_F(HelloTest, BytesBehindTheLineReachTheMessageReader) {
  // Both messages are 18 bytes long. The first has type 1, reference 0 and six payload bytes. The
  // second has type 2 and reference 7, then a path length of 2, the path "/a" and two payload
  // bytes.
  const Bytes accepted{1, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 22, 0, 8, 0, 1, 0};
  const Bytes request{2, 0, 0, 0, 18, 0, 0, 0, 7, 0, 0, 0, 2, 0, '/', 'a', 0, 0};
  {
    ClientAndPeer s;
    // Line and message go out in one write, so the read that finds the line feed may already have
    // taken bytes of the message. If these were dropped, the wait below would run into its
    // deadline.
    Bytes sent = test::bytesOf("qvDataServer V22.08 revision 63300\r\n");
    sent.insert(sent.end(), accepted.begin(), accepted.end());
    s.peer.send(sent);
    Version version;
    respondToHelloMsg(*s.client, QV_API_LEVEL_6, version);
    SequenceQueue queue;
    EXPECT_EQ(awaitHelloAnswer(*s.client, queue).type(), 1);
  }
  {
    LoopbackListener listener;
    PeerSocket client(test::connectToLoopback(listener.port()));
    IoSessionRaw server(AcceptedSocket{listener.accept()});
    // The same on the server side. The client's bytes are sent before serveHello runs and wait in
    // the socket, so no second thread is needed.
    Bytes sent = test::bytesOf("proto bin v4 r" + kPacked + "\n");
    sent.insert(sent.end(), request.begin(), request.end());
    client.send(sent);
    EXPECT_TRUE(server.serveHello());
    SequenceQueue queue;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue.empty() && std::chrono::steady_clock::now() < deadline) {
      server.receive(queue);
    }
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].type(), 2);
    EXPECT_EQ(queue[0].reference(), 7);
    EXPECT_EQ(queue[0].path(), "/a");
  }
}

TEST_F(HelloTest, FramedAnswers) {
  struct Case {
    const char* name;
    std::uint16_t type;
    Bytes payload;
    const char* thrown;  // null: accepted
    QVResult_enum code;
  };
  // A refusal starts with a two-byte code, low byte first, so 0x0C, 0x80 is 0x800C or 32780. A
  // four-byte text length and the text may follow. A present but empty text still yields the
  // "Extended information" part, while a single byte is too short for the code and counts as
  // corrupted.
  const Case cases[] = {
      {"accepted", 1, {22, 0, 8, 0, 1, 0}, nullptr, 0},
      // The payload is not read, whatever its length.
      {"accepted with a longer payload", 1, {22, 0, 8, 0, 1, 0, 0}, nullptr, 0},
      {"accepted with a shorter payload", 1, {22, 0}, nullptr, 0},
      {"accepted without payload", 1, {}, nullptr, 0},
      {"refused without text",
       16,
       {0x0C, 0x80},
       "QVAPIServerException with status code: 32780. Connection invalid.",
       0x800C},
      {"refused with text",
       16,
       {0x1D, 0x80, 4, 0, 0, 0, 'b', 'u', 's', 'y'},
       "Extended information: busy",
       0x801D},
      {"refused with an empty text",
       16,
       {0x1D, 0x80, 0, 0, 0, 0},
       "Extended information: ",
       0x801D},
      {"refused, payload too short", 16, {0x1D}, "Corrupted data detected", 0x8000},
      {"unexpected type", 3, {}, "QVAPIConnectionException", 0x800C},
  };
  for (const Case& c : cases) {
    // The message only points at the payload of the case, which outlives it. Reference and path
    // are those of a hello answer.
    const SessionRawSequence message(c.type, static_cast<std::uint32_t>(c.payload.size()), 0,
                                     c.payload.data(), "", 0, 0);
    if (c.thrown == nullptr) {
      EXPECT_NO_THROW(checkBinaryHelloMsg(message)) << c.name;
      continue;
    }
    try {
      checkBinaryHelloMsg(message);
      ADD_FAILURE() << c.name;
    } catch (const Exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.thrown)) << c.name;
      EXPECT_EQ(e.errorCode(), c.code) << c.name;
    }
  }
}

TEST_F(HelloTest, ServerSideJudgesTheClientReply) {
  struct Case {
    std::string reply;
    std::optional<bool> extensions;  // none: refused with the text
    std::string thrown;
  };
  // The revision must be present, high enough and followed by nothing, not even a space. "proto
  // bin" and "proto bin 0" are the replies a client gives to a qvServer, and both are refused
  // here, with different texts. A revision of 0 is well formed but reads as version 0.0.0, below
  // the minimum.
  const Case cases[] = {
      {"proto bin v4 r" + kPacked, true, ""},
      {"proto bin r" + kPacked, false, ""},
      {"proto bin", std::nullopt,
       "Client reply in binary protocol handshake does not contain revision number. Client is "
       "too old, min v0.0.41650 required."},
      {"proto bin 0", std::nullopt,
       "Unknown client reply in binary protocol handshake: proto bin 0"},
      {"proto bin v4 r0", std::nullopt, "Client version 0.0.0 is too old, min 0.0.41650 required."},
      {"proto bin r" + kPacked + " ", std::nullopt,
       "Unknown client reply in binary protocol handshake: proto bin r" + kPacked + " "},
  };
  const std::regex banner(R"(qvDataServer V\d\d\.\d\d revision \d+, [^\r\n]+\r\n)");
  for (const Case& c : cases) {
    LoopbackListener listener;
    PeerSocket client(test::connectToLoopback(listener.port()));
    IoSessionRaw server(AcceptedSocket{listener.accept()});
    // Sent ahead of serveHello, so the reply is already waiting when the server looks for it and
    // one thread will do.
    client.send(c.reply + "\n");
    if (c.extensions) {
      EXPECT_EQ(server.serveHello(), *c.extensions) << c.reply;
      EXPECT_TRUE(std::regex_match(client.readLine(), banner));
      // The banner is followed by the accepting message: 12 header bytes with type 1, length 18
      // and reference 0, then six bytes of version. Just the header is compared.
      const Bytes accepted = client.read(18);
      ASSERT_EQ(accepted.size(), 18u);
      EXPECT_EQ(Bytes(accepted.begin(), accepted.begin() + 12),
                (Bytes{1, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0}));
      continue;
    }
    try {
      server.serveHello();
      ADD_FAILURE() << c.reply;
    } catch (const QVIOException& e) {
      EXPECT_EQ(e.what(), c.thrown);
    }
    // Even a refused client has received the banner, because the server sends it before it judges
    // the reply.
    EXPECT_TRUE(std::regex_match(client.readLine(), banner));
  }
  EXPECT_TRUE(
      log.contains("[debug] Binary protocol handshake client reply: 'proto bin 0', length=11"));
}

TEST_F(HelloTest, ServerSideRevisionOutOfRange) {
  LoopbackListener listener;
  PeerSocket client(test::connectToLoopback(listener.port()));
  IoSessionRaw server(AcceptedSocket{listener.accept()});
  // Eleven digits are too many for a 32-bit revision. The conversion error leaves serveHello as it
  // is, unlike the refusals above, which are QVIOException.
  client.send("proto bin r99999999999\n");
  EXPECT_THROW(server.serveHello(), boost::bad_lexical_cast);
}

}  // namespace
}  // namespace qvn::binmsg
