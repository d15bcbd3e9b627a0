/*
 * Runs the adapter that offers a blocking connection through the asynchronous interface, on the
 * test thread's own event loop. Plain operations go straight to the fake blocking connection and
 * come back as finished promises, while poll runs in a fiber that gives control back to the loop
 * whenever it sleeps or waits for a socket. The shared FakeScript sets how the fake answers and
 * records its calls, so the tests steer and observe through it. Nothing on the loop moves until a
 * test calls wait or poll with the wait scope.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <kj/exception.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/async_connection_adapter.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/delay_for.hpp"
#include "foundation/kj_asio/executors.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "foundation/logging/log_level.hpp"
#include "support/connection_fakes.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using test::FakeBlockingConnection;
using test::FakeScript;
using test::Reply;

const NodePath kPath("/dev1/a");

class AsyncAdapterTest : public kj_asio::test::KjLoopTest {
 protected:
  // The script is shared, not copied, so a test can still change replies and read call records
  // after the connection has moved into the adapter.
  std::unique_ptr<AsyncConnectionAdapter> makeAdapter() {
    return std::make_unique<AsyncConnectionAdapter>(
        kj_asio::ThreadLocalExecutor<1>(kj::addRef(*context)),
        std::make_unique<FakeBlockingConnection>(script));
  }

  // Two layers can fail here: wait throws if the promise itself is broken, and get rethrows an
  // error carried in the result.
  void connect(AsyncClientConnection& adapter) {
    adapter.connect("localhost", 8004, QV_API_LEVEL_6).wait(waitScope).get();
  }

  kj::Timer& timer = context->getTimer();
  // Must stay above the adapter, whose initializer calls makeAdapter and reads this member.
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::unique_ptr<AsyncConnectionAdapter> adapter = makeAdapter();
  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
};

TEST_F(AsyncAdapterTest, EachOperationRunsItsBlockingNamesakeBeforeItReturns) {
  auto pending = adapter->getDoubleData(kPath);
  // Checked before the loop has had a turn, which proves that the call did its work before
  // returning the promise.
  EXPECT_EQ(script->calls, std::vector<std::string>{"getDoubleData"});
  EXPECT_TRUE(pending.poll(waitScope));
  EXPECT_EQ(pending.wait(waitScope).get(), test::kDouble);

  for (const auto& call : test::asyncCalls()) {
    SCOPED_TRACE(call.name);
    script->calls.clear();
    EXPECT_NO_THROW(call.call(*adapter, waitScope));
    EXPECT_EQ(script->calls, std::vector<std::string>{call.name});
  }
}

TEST_F(AsyncAdapterTest, ABlockingFailureIsTheResultNotAThrow) {
  script->reply = Reply::refuse;
  // Held outside the macro so that making the call and reading its result are checked apart: the
  // first must not throw, the second must.
  std::optional<AsyncClientConnection::Hopefully<double>> pending;
  EXPECT_NO_THROW(pending.emplace(adapter->getDoubleData(kPath)));
  EXPECT_THROW(pending->wait(waitScope).get(), ApiServerException);
  for (const auto& call : test::asyncCalls()) {
    SCOPED_TRACE(call.name);
    EXPECT_THROW(call.call(*adapter, waitScope), ApiServerException);
  }
}

TEST_F(AsyncAdapterTest, SyncYieldsAnEmptyList) {
  EXPECT_TRUE(adapter->sync().wait(waitScope).get().empty());
}

// The API level is read before connecting, so it is the fake's own answer and not the level passed
// to connect.
TEST_F(AsyncAdapterTest, PlainQueriesAskTheBlockingConnection) {
  EXPECT_TRUE(adapter->supportsPoll());
  EXPECT_FALSE(adapter->isConnected());
  EXPECT_EQ(adapter->getApiLevel(), QV_API_LEVEL_5);
  EXPECT_TRUE(adapter->hasHighLevelGetSupport());
  EXPECT_TRUE(adapter->requiresRevisionCheck());
  connect(*adapter);
  EXPECT_TRUE(adapter->isConnected());
  adapter->disconnect();
  EXPECT_FALSE(adapter->isConnected());
  EXPECT_TRUE(adapter->supportsPoll());
}

// If sleep blocked the thread instead of yielding to the loop, the 5 ms timer could not fire and
// ticked would stay false.
TEST_F(AsyncAdapterTest, PollWaitsInAFiberWhileTheLoopServesItsTimers) {
  bool ticked = false;
  // Evaluated eagerly because nobody waits on this promise; without that, its continuation would
  // not run. The variable also keeps the timer alive, since dropping a promise cancels it.
  auto otherTimer = kj_asio::delayFor(timer, 5).then([&ticked] { ticked = true; }).eagerlyEvaluate(
      nullptr);
  int sleeps = 0;
  script->pollBody = [&](QVEvent& polled, std::chrono::milliseconds timeout, ExecutionFlow& flow) {
    EXPECT_EQ(timeout, 60000ms);
    // The limit of 1000 sleeps turns a loop that never ticks into a failed check instead of a
    // hang.
    while (!ticked && sleeps < 1000) {
      flow.sleep(1);
      ++sleeps;
    }
    polled.valueType = 7;
  };
  auto polling = adapter->poll(*event, 60000ms);
  // The fiber has not started yet: unlike the plain operations, poll first runs when the loop gets
  // a turn.
  EXPECT_TRUE(script->calls.empty());
  polling.wait(waitScope).get();
  EXPECT_TRUE(ticked);
  EXPECT_LT(sleeps, 1000);
  EXPECT_EQ(event->valueType, 7u);
}

// The fiber waits for the socket through the loop: data that a loop timer
// writes ends the wait at once, and a silent socket ends it at its limit.
TEST_F(AsyncAdapterTest, PollWaitsForItsSocketThroughTheLoop) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  // Declared before the writer and the poll, so the sockets close only after both are gone.
  KJ_DEFER(::close(sockets[0]); ::close(sockets[1]));
  bool written = false;
  auto writer = kj_asio::delayFor(timer, 5)
                    .then([&] { written = ::write(sockets[1], "x", 1) == 1; })
                    .eagerlyEvaluate(nullptr);
  std::chrono::steady_clock::duration waited{};
  std::chrono::steady_clock::duration silent{};
  script->pollBody = [&](QVEvent&, std::chrono::milliseconds, ExecutionFlow& flow) {
    auto start = std::chrono::steady_clock::now();
    // The limit is 30 s and the data arrives after about 5 ms, so a wait below 20 s must have been
    // ended by the data.
    flow.awaitReadable(sockets[0], 30000);
    waited = std::chrono::steady_clock::now() - start;
    char byte;
    // Empties the socket; with the byte left unread, the second wait would end at once and not
    // test the limit.
    EXPECT_EQ(::read(sockets[0], &byte, 1), 1);
    start = std::chrono::steady_clock::now();
    flow.awaitReadable(sockets[0], 20);
    silent = std::chrono::steady_clock::now() - start;
  };
  adapter->poll(*event, 1000ms).wait(waitScope).get();
  EXPECT_TRUE(written);
  EXPECT_LT(waited, 20s);
  EXPECT_GE(silent, 20ms);
  EXPECT_LT(silent, 20s);
}

// A library error travels inside the result, so wait returns and get throws. Any foreign exception
// breaks the promise instead, and wait itself throws it as a kj::Exception.
TEST_F(AsyncAdapterTest, PollPassesLibraryErrorsAndBreaksOnOthers) {
  script->pollBody = [](QVEvent&, std::chrono::milliseconds, ExecutionFlow&) {
    BOOST_THROW_EXCEPTION(ApiTimeoutException());
  };
  auto outcome = adapter->poll(*event, 1ms).wait(waitScope);
  EXPECT_THROW(outcome.get(), ApiTimeoutException);

  script->pollBody = [](QVEvent&, std::chrono::milliseconds, ExecutionFlow&) {
    throw std::runtime_error("not ours");
  };
  EXPECT_THROW(adapter->poll(*event, 1ms).wait(waitScope), kj::Exception);
}

TEST_F(AsyncAdapterTest, DroppingThePollEndsTheFiberAtItsSleep) {
  bool polling = false;
  bool unwound = false;
  script->pollBody = [&](QVEvent&, std::chrono::milliseconds, ExecutionFlow& flow) {
    polling = true;
    // The loop below has no exit, so this runs only when the fiber is unwound out of its sleep.
    KJ_DEFER(unwound = true);
    for (;;) {
      flow.sleep(1);
    }
  };
  {
    auto pending = adapter->poll(*event, 1000ms);
    // Gives the loop 5 ms, enough for the fiber to start and reach its sleep. Leaving the block
    // then destroys the promise, which must unwind the fiber before the next check.
    kj_asio::delayFor(timer, 5).wait(waitScope);
    EXPECT_TRUE(polling);
    EXPECT_FALSE(unwound);
  }
  EXPECT_TRUE(unwound);
  EXPECT_EQ(adapter->getDoubleData(kPath).wait(waitScope).get(), test::kDouble);
}

// Two disconnects must leave the waiters pending: one on an adapter that is not connected, and one
// on a connected clone, whose waiters are separate.
TEST_F(AsyncAdapterTest, DisconnectCompletesTheWaitersInOrderOnlyWhenItClosesTheConnection) {
  std::vector<int> completed;
  auto waiter = [&](int number) {
    return adapter->onDisconnect().then([&completed, number](utils::ts::ExceptionOr<void>&& r) {
      r.get();
      completed.push_back(number);
    }).eagerlyEvaluate(nullptr);
  };
  auto first = waiter(1);
  auto second = waiter(2);
  adapter->disconnect();
  EXPECT_FALSE(first.poll(waitScope));

  connect(*adapter);
  auto clone = adapter->clone();
  connect(*clone);
  clone->disconnect();
  EXPECT_FALSE(first.poll(waitScope));

  adapter->disconnect();
  // Waits for the second on purpose: if the order holds, the first has finished by then, and the
  // recorded numbers confirm it.
  second.wait(waitScope);
  EXPECT_TRUE(first.poll(waitScope));
  EXPECT_EQ(completed, (std::vector<int>{1, 2}));
}

TEST_F(AsyncAdapterTest, AWaiterOutlivingTheAdapterCompletesAndLogsWhy) {
  test::LogCapture log(logging::trace);
  auto waiting = adapter->onDisconnect();
  // Destroys the promise's source while the waiter still exists. The waiter then completes
  // normally, and the reason appears only in the log.
  adapter.reset();
  EXPECT_NO_THROW(waiting.wait(waitScope).get());
  EXPECT_TRUE(log.contains(
      "onDisconnect completed with an exception: Awaited value will not be produced."));
  EXPECT_EQ(script->destroyed, 1);
}

TEST_F(AsyncAdapterTest, ACloneIsUnconnected) {
  connect(*adapter);
  auto clone = adapter->clone();
  EXPECT_FALSE(clone->isConnected());
  EXPECT_TRUE(adapter->isConnected());
  // One for the fixture's adapter and one for the clone: cloning creates a second blocking
  // connection under the same script.
  EXPECT_EQ(script->made, 2);
}

}  // namespace
}  // namespace qvn
