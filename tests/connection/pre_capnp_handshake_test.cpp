/*
 * Plays the server's part of the handshake by sending hand-written hello frames through an
 * in-memory pipe and checks how the client side judges them. A table pairs each frame and expected
 * server type with either a schema version or the message, exact exception type and log text of a
 * refusal. Two further tests look at the stream itself: bytes behind the frame must be left for
 * the next reader, and a stream that ends inside the frame must end the attempt.
 */
#include <gtest/gtest.h>

#include <kj/async-io.h>

#include <string>
#include <vector>

#include "connection/pre_capnp_handshake.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "foundation/logging/log_level.hpp"
#include "support/exact_type.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ServerType = PreCapnpHandshake::ServerType;

// A hello frame written by hand: the text, NUL padding up to 256 bytes, and
// optionally other bytes behind the first NUL or in the last byte.
std::string frame(const std::string& text, const std::string& afterNul = "", char last = '\0') {
  // For the 14 characters of {"kind":"mxr"} the first NUL is at index 14 and afterNul starts at
  // 15. The resize cuts as well as pads and the last byte is overwritten, so text and afterNul
  // together may take at most 254 bytes.
  std::string bytes = text + '\0' + afterNul;
  bytes.resize(256, '\0');
  bytes[255] = last;
  return bytes;
}

// Taken from the library at run time, so the expected messages follow the version being built.
std::string client() { return Version::current().toString(); }

const std::string kUnrecognized =
    "The server cannot be recognized as a Quorvane Server. Please make sure host and port are "
    "correct.";
const std::string kSameVersion =
    "Incompatible server version. Please ensure the client and server run on the same Orvion "
    "version.";
const std::string kNotSupported =
    "The server is not supported. This usually indicates a outdated client. Please update the "
    "client to the latest Orvion release.";

// The rows are initialized by position, so a successful row has to spell out the empty message,
// null type and empty log text to reach the schema.
struct Case {
  std::string name;
  std::string bytes;
  ServerType expected;
  // Empty: the handshake succeeds with the schema version.
  std::string message;
  // Called for each row that has a message, so such a row must set it.
  test::ExactType type = nullptr;
  std::string logged;
  // The schema version expected of a successful handshake; refused rows leave it empty because it
  // is not looked at for them.
  std::string schema = "";
};

std::vector<Case> cases() {
  // The exact type is part of the contract: servers that are too old give a plain Exception, the
  // other refusals the internal I/O exception. Catching by base class alone would not tell them
  // apart.
  const test::ExactType internal = test::isExactly<QVIOInternalException>;
  const test::ExactType plain = test::isExactly<Exception>;
  // The major number of the schema decides: against the client's 1.4.0, 1.9.3 is accepted, 2.0.0
  // is too new and 0.9, read as 0.9.0, is too old. The release in the hello then selects the text,
  // so an older schema from a server of the client's own release gives kSameVersion and no advice
  // to update.
  return {
      {"kernel", frame(R"({"kind":"mxr","protocol":"capnp","schema":"1.4.0"})"), ServerType::mxr,
       "", nullptr, "", "1.4.0"},
      {"newer minor schema", frame(R"({"kind":"orchestrator","schema":"1.9.3"})"),
       ServerType::orchestrator, "", nullptr, "", "1.9.3"},
      {"no schema counts as 1.0.0", frame(R"({"kind":"mxr"})"), ServerType::mxr, "",
       nullptr, "", "1.0.0"},
      {"bytes after the first NUL are ignored", frame(R"({"kind":"mxr"})", "\x01garbage{"),
       ServerType::mxr, "", nullptr, "", "1.0.0"},
      {"no kind is unknown", frame(R"({"schema":"1.0.0"})"), ServerType::unknown, "",
       nullptr, "", "1.0.0"},
      {"last byte not NUL", frame(R"({"kind":"mxr"})", "", 'x'), ServerType::mxr, kUnrecognized,
       internal,
       "Failed to parse the hello message from the server. Error: The server sent a hello "
       "message without null termination. This is not accepted.. Received bytes: {\"kind\""},
      {"not JSON", frame("QVN server hello\n"), ServerType::mxr, kUnrecognized, internal,
       "Received bytes: QVN server hello"},
      {"unknown member value", frame(R"({"kind":"printer"})"), ServerType::mxr, kUnrecognized,
       internal, "Failed to parse the hello message from the server. Error: "},
      {"kernel where an orchestrator is expected", frame(R"({"kind":"mxr"})"),
       ServerType::orchestrator, kNotSupported, internal,
       "Connection to server failed. Unkown server type mxr'. Expected: orchestrator"},
      {"no kind where a kernel is expected", frame(R"({})"), ServerType::mxr, kNotSupported,
       internal, "Unkown server type unknown'. Expected: mxr"},
      {"other protocol", frame(R"({"kind":"mxr","protocol":"http"})"), ServerType::mxr,
       "The data-server uses protocol http, which is not supported by this client. This usually "
       "indicates an outdated client. Please update the client to the latest Orvion release.",
       internal, "Connection to server failed. Unkown protocol http. Expected: capnp.)"},
      {"other protocol of a known other release",
       frame(R"({"kind":"mxr","protocol":"unknown","orvionVer":"9.8.7"})"), ServerType::mxr,
       "The data-server uses protocol unknown, which is not supported by this client. This "
       "usually indicates an outdated client (client version is " +
           client() +
           ", while the data-server version is 9.8.7). Please update the client to version "
           "9.8.7.",
       internal, "Unkown protocol unknown"},
      {"newer schema major", frame(R"({"kind":"mxr","schema":"2.0.0"})"), ServerType::mxr,
       kSameVersion, internal,
       "Connection to server failed. Incompatible protocol version. The server schema version "
       "is '2.0.0' but the client is on version '1.4.0'."},
      {"newer schema major of a newer release",
       frame(R"({"kind":"mxr","schema":"2.1.0","orvionVer":"9.8.7"})"), ServerType::mxr,
       "The client version is too old to connect to the data server. The client is on version " +
           client() + " while the server is on version 9.8.7",
       internal, "The server schema version is '2.1.0'"},
      {"empty schema counts as 0.0.0", frame(R"({"kind":"mxr","schema":""})"), ServerType::mxr,
       "The server version is too old. The server runs on version 'unknown' but the client runs "
       "on version '" +
           client() + "'. Please update the Orvion Software.",
       plain, "The server schema version is '0.0.0'"},
      {"older schema of a known release",
       frame(R"({"kind":"mxr","schema":"0.9","orvionVer":"3.2.1"})"), ServerType::mxr,
       "The server version is too old. The server runs on version '3.2.1' but the client runs "
       "on version '" +
           client() + "'. Please update the Orvion Software.",
       plain, "The server schema version is '0.9.0'"},
      {"older schema of the same release",
       frame(R"({"kind":"mxr","schema":"0.9.0","orvionVer":")" + client() + R"("})"),
       ServerType::mxr, kSameVersion, plain, "Incompatible protocol version"},
      {"unrecognized expected type", frame(R"({"kind":"client"})"), ServerType(3),
       "Unrecognized server type", internal, ""},
      {"schema checked before the expected type", frame(R"({"kind":"client","schema":"3"})"),
       ServerType(3), kSameVersion, internal, ""},
  };
}

class HandshakeTest : public kj_asio::test::KjLoopTest {
 protected:
  utils::ts::ExceptionOr<PreCapnpHandshake::HandShakeResult> run(const std::string& bytes,
                                                                 ServerType expected) {
    // The pipe has no buffer, so the write finishes only as the handshake reads. Waiting for it
    // before starting the handshake would therefore never return. Eager evaluation lets the
    // shutdown follow the write without anyone waiting on it, which gives the reader its end of
    // stream when the frame is short.
    auto pipe = kj::newTwoWayPipe();
    auto writing = pipe.ends[1]
                       ->write(bytes.data(), bytes.size())
                       .then([&pipe] { pipe.ends[1]->shutdownWrite(); })
                       .eagerlyEvaluate(nullptr);
    auto outcome =
        PreCapnpHandshake::doClientSideHandshake(kj::mv(pipe.ends[0]), expected).wait(waitScope);
    // Also rethrows a failure of the write, and ends the use of the local pipe by the continuation
    // before the pipe goes away.
    writing.wait(waitScope);
    return outcome;
  }
};

TEST_F(HandshakeTest, ChecksTheHelloOfTheServer) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps the messages of earlier rows out of the comparison.
    test::LogCapture log(logging::debug);
    auto outcome = run(c.bytes, c.expected);
    if (c.message.empty()) {
      auto result = std::move(outcome).get();
      EXPECT_EQ(result.schemaVersion.toString(), c.schema);
      // Only the presence of the stream is checked, since the far end of the pipe was destroyed
      // when run returned.
      EXPECT_TRUE(result.stream.get() != nullptr);
      // An accepted hello logs nothing, even at debug level.
      EXPECT_TRUE(log.text().empty()) << log.text();
      continue;
    }
    try {
      outcome.get();
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(c.type(e)) << typeid(e).name();
      // The code is the same for each refusal, whatever its exception type.
      EXPECT_EQ(e.errorCode(), result::error);
    }
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
}

TEST_F(HandshakeTest, TheStreamIsHandedOnReadyForTheSession) {
  auto pipe = kj::newTwoWayPipe();
  // One write carries 256 + 5 bytes. A handshake that read past the frame would swallow some of
  // "after", and the read below could not be completed.
  const std::string hello = frame(R"({"kind":"mxr"})") + "after";
  auto writing = pipe.ends[1]->write(hello.data(), hello.size()).eagerlyEvaluate(nullptr);
  auto result =
      PreCapnpHandshake::doClientSideHandshake(kj::mv(pipe.ends[0]), ServerType::mxr)
          .wait(waitScope)
          .get();
  char rest[5];
  result.stream->read(rest, sizeof rest).wait(waitScope);
  // The write can finish only now, after the last five bytes have been taken from the pipe.
  writing.wait(waitScope);
  EXPECT_EQ(std::string(rest, sizeof rest), "after");
}

TEST_F(HandshakeTest, AShortHelloEndsTheAttempt) {
  // These are 8 of the 256 bytes, followed by the end of the stream that run sends.
  auto outcome = run("{\"kind\":", ServerType::mxr);
  EXPECT_THROW(outcome.get(), QVIOConnectionResetException);
}

}  // namespace
}  // namespace qvn
