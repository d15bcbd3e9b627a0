/*
 * Drives AutoConnection against fake connections and checks which protocol it ends up on, what it
 * raises and what it logs. A test shares one Scripts object with the ScriptedFactory that
 * AutoConnection owns: failures queued there are thrown by the fakes, and the notes, calls and
 * counters read back show what was made, used and destroyed. Connect outcomes come from a table,
 * with a fresh connection per row. The other tests cover repeated connects, clones and plain
 * forwarding. A failure has to be queued before the connect that is meant to hit it.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <kj/debug.h>
#include <kj/exception.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection_factory/auto_connection.hpp"
#include "connection_factory/scripted_factory.hpp"
#include "foundation/exception.hpp"
#include "support/exact_type.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::ScriptedFactory;

// Log lines are compared whole, so the host and port here must agree with the connect call in the
// table test.
const std::string kTried =
    "Attempt to connect to host:8004 using the binmsg protocol failed. Attempting with the capnp "
    "protocol";
// A prefix: the rows append the broker side's text, for instance "no thread" when the broker could
// not even be made.
const std::string kBoth =
    "Connection to host:8004 failed with both the capnp and binmsg protocol. Reason: Exception: ";

// Also a prefix. The line before it gives only the broker's reason, so this one keeps the first
// failure in the log.
const std::string kBefore = "The binmsg protocol failed before: ";

// Arguments are taken and captured by value, so the function can sit in a script and run long
// after this call has returned.
template <class E, class... Args>
std::function<void()> thrower(Args... args) {
  return [=] { BOOST_THROW_EXCEPTION(E(args...)); };
}

class AutoConnectionTest : public ::testing::Test {
 protected:
  // Declared before connection, whose initializer reads it; the test keeps its own share so that
  // it can still change the script once the factory has been handed over.
  std::shared_ptr<ScriptedFactory::Scripts> scripts = std::make_shared<ScriptedFactory::Scripts>();
  AutoConnection connection{std::make_unique<ScriptedFactory>(scripts)};
};

// One row: up to three failures to inject, then the expected outcome. An empty function injects
// nothing, and a row with neither a type nor passesKj expects connect to return normally.
struct Case {
  std::string name;
  std::function<void()> binmsgFailure;
  std::function<void()> brokerFailure;
  // Thrown while the factory is making the broker connection, whereas brokerFailure comes from the
  // connect of one already made.
  std::function<void()> brokerRefusal;
  std::string message;
  // Null when the connect succeeds.
  test::ExactType type = nullptr;
  // Compared only for the library's own Exception. The system_error row leaves it at success
  // because that type is caught by a handler that reads no code.
  QVResult_enum code = result::success;
  std::vector<std::string> notes;
  std::vector<std::string> logged;
  // Which script answers afterwards.
  bool onBroker = false;
  // kj::Exception does not derive from std::exception, so it needs its own handler and this flag
  // instead of a type and message.
  bool passesKj = false;
};

// The expected texts are taken from exceptions built like the injected ones, so a reworded message
// does not break the table. In the row where both protocols fail, the binary-message attempt times
// out and the broker's connect is refused: the caller gets the broker's text, the log holds both
// reasons, and the third note is the binary-message connection put back in place, which is why
// onBroker stays false.
std::vector<Case> connectCases() {
  const std::string level = ApiLevelException().what();
  const std::string refused = ApiConnectionException().what();
  const std::string timedOut = ApiTimeoutException().what();
  const std::string tooMany = ApiServerException(QVResult_enum(0x801D), "too many clients").what();
  return {
      {"binary messages work", {}, {}, {}, "", nullptr, result::success, {"make binmsg"}, {}},
      {"an unsupported API level is passed on",
       thrower<ApiLevelException>(),
       {},
       {},
       level,
       test::isExactly<ApiLevelException>,
       result::connectionInvalid,
       {"make binmsg"},
       {"Attempt to connect to host:8004 using the binmsg protocol with the unsupported API "
        "level 3 failed."}},
      // A broker attempt would raise its own failure in place of the reason.
      {"a server's framed refusal of the hello is passed on",
       thrower<ApiServerException>(QVResult_enum(0x801D), std::string("too many clients")),
       {},
       {},
       tooMany,
       test::isExactly<ApiServerException>,
       QVResult_enum(0x801D),
       {"make binmsg"},
       {"The binmsg server at host:8004 refused the session: " + tooMany}},
      {"a client error falls back to the broker",
       thrower<ApiTimeoutException>(),
       {},
       {},
       "",
       nullptr,
       result::success,
       {"make binmsg", "make broker"},
       {kTried},
       true},
      {"the broker's failure is raised as a plain exception with its text and code",
       thrower<ApiTimeoutException>(),
       thrower<ApiConnectionException>(),
       {},
       refused,
       test::isExactly<Exception>,
       result::connectionInvalid,
       {"make binmsg", "make broker", "make binmsg"},
       {kTried, kBoth + refused, kBefore + timedOut}},
      {"an error outside the client errors is passed on unchanged",
       [] { throw boost::system::system_error(boost::asio::error::host_not_found); },
       {},
       {},
       boost::system::system_error(boost::asio::error::host_not_found).what(),
       test::isExactly<boost::system::system_error>,
       result::success,
       {"make binmsg"},
       {}},
      {"a broker failure outside the library is passed on unchanged",
       thrower<ApiConnectionException>(),
       [] { throw KJ_EXCEPTION(DISCONNECTED, "loop gone"); },
       {},
       "",
       nullptr,
       result::success,
       {"make binmsg", "make broker"},
       {kTried},
       true,
       true},
      {"a broker that cannot be made leaves the binary-message connection",
       thrower<ApiConnectionException>(),
       {},
       thrower<Exception>("no thread"),
       "no thread",
       test::isExactly<Exception>,
       result::error,
       {"make binmsg", "make broker", "make binmsg"},
       {kTried, kBoth + "no thread", kBefore + refused}},
  };
}

TEST(AutoConnectionConnectTest, TriesTheBinaryMessageProtocolThenTheBroker) {
  for (const Case& c : connectCases()) {
    SCOPED_TRACE(c.name);
    auto scripts = std::make_shared<ScriptedFactory::Scripts>();
    // Calling an empty std::function throws bad_function_call, so only filled ones are queued. The
    // refusal below can be assigned as it is, since the factory tests it before calling.
    if (c.binmsgFailure) {
      scripts->binmsg->connectFailures.push_back(c.binmsgFailure);
    }
    if (c.brokerFailure) {
      scripts->broker->connectFailures.push_back(c.brokerFailure);
    }
    scripts->brokerRefusal = c.brokerRefusal;
    AutoConnection connection(std::make_unique<ScriptedFactory>(scripts));
    // Starts after the connection is built, so lines logged during construction are not part of
    // the expected lists.
    test::LogCapture log(logging::debug);
    try {
      connection.connect("host", 8004, QVAPIVersion_enum(3));
      EXPECT_TRUE(c.type == nullptr && c.passesKj == false) << "connected";
    } catch (const Exception& e) {
      // ASSERT rather than EXPECT: a row that expected success has a null type, and calling it on
      // the next line would crash. It ends the whole test, so later rows do not run.
      ASSERT_TRUE(c.type);
      EXPECT_TRUE(c.type(e)) << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.errorCode(), c.code);
    } catch (const std::exception& e) {
      ASSERT_TRUE(c.type);
      EXPECT_TRUE(c.type(e)) << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const kj::Exception&) {
      EXPECT_TRUE(c.passesKj);
    }
    EXPECT_EQ(scripts->notes, c.notes);
    std::vector<std::string> logged;
    for (const std::string& message : log.messages()) {
      // The throw location that describeException adds is a line of its own.
      if (message.rfind("Source: ", 0) != 0) {
        logged.push_back(message);
      }
    }
    EXPECT_EQ(logged, c.logged);
    // A harmless probe: the fake that receives it records the name, and the last entry in its
    // script's calls tells which connection is now inside.
    connection.requiresRevisionCheck();
    const auto& answering = c.onBroker ? scripts->broker : scripts->binmsg;
    EXPECT_EQ(answering->calls.back(), "requiresRevisionCheck");
    if (c.onBroker) {
      // Falling back has to release the binary-message connection, also in the row where the
      // broker's connect then throws a kj exception.
      EXPECT_EQ(scripts->binmsg->destroyed, 1);
    }
  }
}

TEST_F(AutoConnectionTest, OnceOnTheBrokerItStaysThere) {
  scripts->binmsg->connectFailures.push_back(thrower<ApiConnectionException>());
  connection.connect("host", 8004, QV_API_LEVEL_6);
  // Hits the broker connection already in use. The time-out does not reach the test: a second
  // broker is made and its connect succeeds, because the one queued failure is used up.
  scripts->broker->connectFailures.push_back(thrower<ApiTimeoutException>());
  connection.connect("host", 8004, QV_API_LEVEL_6);
  EXPECT_EQ(scripts->notes, (std::vector<std::string>{"make binmsg", "make broker", "make broker"}));
  EXPECT_EQ(scripts->binmsg->calls, std::vector<std::string>{"connect"});
  EXPECT_EQ(scripts->broker->made, 2);
  EXPECT_EQ(scripts->broker->destroyed, 1);
}

// A connect while nothing listened left the connection on the broker for
// good: a binary-message server restarted on the port was never reached again.
TEST_F(AutoConnectionTest, AfterBothProtocolsFailedTheNextConnectStartsWithBinaryMessages) {
  scripts->binmsg->connectFailures.push_back(thrower<ApiConnectionException>());
  scripts->broker->connectFailures.push_back(thrower<ApiConnectionException>());
  EXPECT_THROW(connection.connect("host", 8004, QV_API_LEVEL_6), Exception);
  // Each script held a single failure, so this attempt succeeds. It adds no note, as the third
  // connection was already made while the first connect was failing.
  connection.connect("host", 8004, QV_API_LEVEL_6);
  EXPECT_EQ(scripts->notes, (std::vector<std::string>{"make binmsg", "make broker", "make binmsg"}));
  // Two different connections made these calls; they appear in one list because both were given
  // the same script.
  EXPECT_EQ(scripts->binmsg->calls, (std::vector<std::string>{"connect", "connect"}));
  EXPECT_EQ(scripts->broker->destroyed, 1);
}

TEST_F(AutoConnectionTest, ACloneStartsWithWhatTheSourceHasNow) {
  // Nothing has connected yet, so "make binmsg" comes from building the connection. The copy is
  // cloned from the inner connection, not made anew, hence no second "make binmsg".
  auto before = connection.clone();
  EXPECT_EQ(scripts->notes, (std::vector<std::string>{"make binmsg", "clone factory"}));
  EXPECT_EQ(scripts->binmsg->calls, std::vector<std::string>{"clone"});

  scripts->binmsg->connectFailures.push_back(thrower<ApiConnectionException>());
  connection.connect("host", 8004, QV_API_LEVEL_6);
  auto after = connection.clone();
  EXPECT_EQ(scripts->broker->calls, (std::vector<std::string>{"connect", "clone"}));
  after->getDoubleData(NodePath("/dev1/a"));
  EXPECT_EQ(scripts->broker->calls.back(), "getDoubleData");
  // The earlier clone has an inner connection of its own, so the source's move to the broker must
  // leave it on binary messages.
  before->getDoubleData(NodePath("/dev1/a"));
  EXPECT_EQ(scripts->binmsg->calls.back(), "getDoubleData");
}

TEST_F(AutoConnectionTest, EveryOtherOperationGoesToTheInnerConnection) {
  for (const auto& call : test::blockingCalls()) {
    // Connect may replace the inner connection, which would spoil the checks below; the tests
    // above cover it.
    if (call.name == "connect") {
      continue;
    }
    SCOPED_TRACE(call.name);
    scripts->binmsg->reply = test::Reply::answer;
    call.call(connection);
    EXPECT_EQ(scripts->binmsg->calls.back(), call.name);
    // A refusal must come through as it is and must not trigger a fallback: the next round again
    // expects its call in the binary-message script.
    scripts->binmsg->reply = test::Reply::refuse;
    EXPECT_THROW(call.call(connection), ApiServerException);
  }
  // The loop leaves the script refusing, which would make these reads throw.
  scripts->binmsg->reply = test::Reply::answer;
  EXPECT_EQ(connection.getDoubleData(NodePath("/dev1/a")), test::kDouble);
  EXPECT_EQ(connection.listNodes(NodePaths(NodePath("/dev1/a")), 0), test::kPaths);
  EXPECT_EQ(connection.getApiLevel(), QV_API_LEVEL_5);
}

}  // namespace
}  // namespace qvn
