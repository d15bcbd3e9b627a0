/*
 * Runs the adapter that offers an asynchronous connection through blocking calls. The connection
 * lives on a separate event loop thread; an operation is handed to that thread while the caller
 * waits, in most cases no longer than the adapter's time-out. The shared FakeScript chooses
 * between an answer, a refusal, a hang, a late reply and a broken promise, and records the calls
 * and the threads they ran on. Reading those records from the test thread relies on the blocking
 * call having returned first.
 */
#include <gtest/gtest.h>

#include <kj/exception.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "connection/blocking_connection_adapter.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/any_executor.hpp"
#include "foundation/kj_asio/executors.hpp"
#include "foundation/kj_asio/io_provider.hpp"
#include "foundation/kj_asio/kj_io_context_thread.hpp"
#include "foundation/kj_asio/kj_terminating_exception_handler.hpp"
#include "support/connection_fakes.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using test::BlockingCall;
using test::FakeAsyncConnection;
using test::FakeScript;
using test::Reply;

const NodePath kAdapterPath("/dev1/a");

// Operations that the adapter does not run under its deadline.
const std::set<std::string> kWithoutDeadline{"isConnected",           "getApiLevel",
                                             "hasHighLevelGetSupport", "requiresRevisionCheck",
                                             "disconnect",            "poll",
                                             "pollWithYield"};

// The tests that loop over operations share this selection, so leaving a name out of the set above
// puts that operation under the deadline checks.
std::vector<BlockingCall> callsUnderDeadline() {
  std::vector<BlockingCall> calls;
  for (auto& call : test::blockingCalls()) {
    if (kWithoutDeadline.count(call.name) == 0) {
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

class BlockingAdapterTest : public ::testing::Test {
 protected:
  std::unique_ptr<BlockingConnectionAdapter> makeAdapter(std::chrono::milliseconds timeout) {
    kj_asio::AnyExecutor executor = kj_asio::makeExecutor(thread);
    // Fetched before the executor is moved into the adapter below. The fake gets the timer of the
    // loop it will run on.
    kj::Timer& timer = executor.getIoProvider().getTimer();
    return std::make_unique<BlockingConnectionAdapter>(
        std::move(executor), std::make_unique<FakeAsyncConnection>(script, &timer), timeout);
  }

  // executeSync returns only after the lambda has run, so writing to the local by reference is
  // sound and the id is set on return.
  std::thread::id loopThread() {
    std::thread::id id;
    kj_asio::makeExecutor(thread).executeSync([&id] { id = std::this_thread::get_id(); });
    return id;
  }

  // Declared first, so it outlives the script, and the adapters local to each test are destroyed
  // while the loop still runs.
  std::shared_ptr<threading::RunnableOwner<kj_asio::KjIoContextThread>> thread =
      kj_asio::KjIoContextThread::create("capnp_conn",
                                         kj_asio::KjTerminatingExceptionHandler::instance());
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
};

TEST_F(BlockingAdapterTest, ValuesPassThroughUnchangedFromTheLoopThread) {
  auto adapter = makeAdapter(BlockingConnectionAdapter::kDefaultTimeout);
  EXPECT_EQ(adapter->getDoubleData(kAdapterPath), test::kDouble);
  // Compared right after the blocking call, because a plain query such as isConnected would
  // overwrite it with the caller's thread.
  EXPECT_EQ(script->lastCallThread, loopThread());
  EXPECT_EQ(adapter->getIntegerData(kAdapterPath), test::kInteger);
  EXPECT_EQ(adapter->getComplexData(kAdapterPath), std::complex<double>(1, 2));
  EXPECT_EQ(adapter->getBinaryData(kAdapterPath), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(adapter->setDoubleData(kAdapterPath, 2.5, SetValueMode::synchronous), 2.5);
  EXPECT_EQ(adapter->setIntegerData(kAdapterPath, -3, SetValueMode::synchronous), -3);
  EXPECT_EQ(adapter->setComplexData(kAdapterPath, {0, 1}, SetValueMode::synchronous),
            std::complex<double>(0, 1));
  EXPECT_EQ(adapter->setBinaryData(kAdapterPath, {7}, SetValueMode::synchronous),
            std::vector<std::uint8_t>{7});
  EXPECT_EQ(adapter->listNodes(NodePaths(kAdapterPath), 0), test::kPaths);
  EXPECT_EQ(adapter->unsubscribe(kAdapterPath), test::kPaths);
  EXPECT_EQ(adapter->listNodesJson(NodePaths(kAdapterPath), 0).str(), "{\"/dev1/a\":{}}");
  EXPECT_EQ(adapter->getNodes(NodePaths(kAdapterPath), 0).size(), 1u);
  EXPECT_TRUE(adapter->isKrtServer());
  EXPECT_TRUE(adapter->asyncGetValueAsPollData(kAdapterPath, 5));
  std::uint8_t sample[8] = {};
  adapter->getSample(kAdapterPath, sample, sizeof sample, 3);
  // Index 7 is the last of the eight bytes, so the copy reached the end of the caller's buffer.
  EXPECT_EQ(sample[7], test::kSampleByte);
  EXPECT_NO_THROW(adapter->sync());
}

// Each operation runs the asynchronous operation of its own name, and its
// error arrives with its own class, text and code, whether the operation
// reports it in its result or raises it at the call, as a closed connection
// does (that once read as a failed event loop, code 0x800F).
TEST_F(BlockingAdapterTest, ErrorsOfTheOperationKeepTheirClass) {
  auto adapter = makeAdapter(BlockingConnectionAdapter::kDefaultTimeout);
  auto calls = callsUnderDeadline();
  // Fixes how many operations have a deadline. A new operation changes the count and forces a
  // decision on whether it belongs in the exempt set.
  ASSERT_EQ(calls.size(), 31u);
  // The shared pointer keeps the lambda copyable, which a directly captured unique pointer would
  // not allow.
  const auto event = std::make_shared<std::unique_ptr<QVEvent>>(std::make_unique<QVEvent>());
  for (Reply reply : {Reply::refuse, Reply::refuseAtCall}) {
    script->reply = reply;
    if (reply == Reply::refuseAtCall) {
      // Poll joins only in the second round, so 31 calls are checked with the error in the result
      // and 32 with the error raised at the call.
      calls.push_back({"poll", [event](ClientConnection& c) { c.poll(**event, 0ms); }});
    }
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      script->calls.clear();
      try {
        call.call(*adapter);
        ADD_FAILURE() << "no error";
      } catch (const ApiServerException& e) {
        // Compared with an exception built from the same code and name, so any wrapping or
        // rewording on the way through the adapter would show.
        EXPECT_EQ(std::string(e.what()),
                  ApiServerException(result::commandFailed, call.name).what());
        EXPECT_EQ(e.errorCode(), result::commandFailed);
      }
      // Exactly one entry: the adapter must neither substitute another operation nor call a second
      // one.
      EXPECT_EQ(script->calls, std::vector<std::string>{call.name});
    }
  }
}

// Each operation hangs against a limit of 1 ms, and its promise must already be dropped when the
// exception reaches the caller. The final read shows that the adapter stays usable after 31 such
// time-outs.
TEST_F(BlockingAdapterTest, AnOperationThatNeverCompletesTimesOutWithItsNameAndIsAbandoned) {
  auto adapter = makeAdapter(1ms);
  script->reply = Reply::hang;
  int abandoned = 0;
  for (const auto& call : callsUnderDeadline()) {
    SCOPED_TRACE(call.name);
    try {
      call.call(*adapter);
      ADD_FAILURE() << "no time-out";
    } catch (const QVTimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), "Execution of " + call.name + " timed out");
      EXPECT_EQ(e.errorCode(), result::error);
    }
    // Rises by one per operation, so a promise left behind would fail in the round of the
    // operation that caused it.
    EXPECT_EQ(script->abandoned, ++abandoned);
  }
  script->reply = Reply::answer;
  EXPECT_EQ(adapter->getDoubleData(kAdapterPath), test::kDouble);
}

// Long before the deadline, a broken promise reads as the operation's
// time-out; the cause is only in the log.
TEST_F(BlockingAdapterTest, AFailedPromiseIsReportedAsATimeOutWithItsCauseLogged) {
  auto adapter = makeAdapter(BlockingConnectionAdapter::kDefaultTimeout);
  script->reply = Reply::breakLoop;
  for (const auto& call : callsUnderDeadline()) {
    SCOPED_TRACE(call.name);
    // A fresh capture for each operation, so a line logged for an earlier one cannot satisfy the
    // checks below.
    test::LogCapture log(logging::warning);
    try {
      call.call(*adapter);
      ADD_FAILURE() << "no failure";
    } catch (const QVTimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), "Execution of " + call.name + " timed out");
      EXPECT_EQ(e.errorCode(), result::error);
    }
    EXPECT_TRUE(log.contains("Execution of " + call.name + " failed: ")) << log.text();
    EXPECT_TRUE(log.contains("the loop broke")) << log.text();
  }
  script->reply = Reply::answer;
  EXPECT_EQ(adapter->getDoubleData(kAdapterPath), test::kDouble);
}

// These four queries do not switch to the loop thread. The thread is checked after the first query
// and again after the last.
TEST_F(BlockingAdapterTest, PlainQueriesAreAnsweredOnTheCallingThread) {
  auto adapter = makeAdapter(BlockingConnectionAdapter::kDefaultTimeout);
  EXPECT_FALSE(adapter->isConnected());
  EXPECT_EQ(script->lastCallThread, std::this_thread::get_id());
  EXPECT_EQ(adapter->getApiLevel(), QV_API_LEVEL_5);
  EXPECT_TRUE(adapter->hasHighLevelGetSupport());
  EXPECT_FALSE(adapter->requiresRevisionCheck());
  EXPECT_EQ(script->calls, (std::vector<std::string>{"isConnected", "getApiLevel",
                                                      "hasHighLevelGetSupport",
                                                      "requiresRevisionCheck"}));
  EXPECT_EQ(script->lastCallThread, std::this_thread::get_id());
}

// The adapter's limit is 1 ms, yet a poll of 30 ms still delivers its event, and a disconnect
// still finishes while the script is set to hang.
TEST_F(BlockingAdapterTest, PollAndDisconnectAreNotCutByTheAdapterTimeOut) {
  auto adapter = makeAdapter(1ms);
  adapter->connect("localhost", 8004, QV_API_LEVEL_6);
  EXPECT_TRUE(adapter->isConnected());
  auto event = std::make_unique<QVEvent>();
  // Cleared first, so the 1 expected afterwards can only have been written by the poll.
  event->valueType = 0;
  adapter->poll(*event, 30ms);
  EXPECT_EQ(event->valueType, 1u);
  EXPECT_EQ(event->data[0], test::kSampleByte);

  script->reply = Reply::hang;
  adapter->disconnect();
  // Has to come before isConnected, which runs on the calling thread and would replace the
  // recorded id.
  EXPECT_EQ(script->lastCallThread, loopThread());
  EXPECT_FALSE(adapter->isConnected());
}

TEST_F(BlockingAdapterTest, PollWithYieldIsRefused) {
  auto adapter = makeAdapter(BlockingConnectionAdapter::kDefaultTimeout);
  auto event = std::make_unique<QVEvent>();
  // Kept in a local because the reference below points into this list.
  const auto calls = test::blockingCalls();
  const BlockingCall& pollWithYield = *std::find_if(
      calls.begin(), calls.end(), [](const auto& call) { return call.name == "pollWithYield"; });
  // Tried before and after connecting, since the refusal must not depend on the state of the
  // connection.
  for (bool connected : {false, true}) {
    if (connected) {
      adapter->connect("localhost", 8004, QV_API_LEVEL_6);
    }
    try {
      pollWithYield.call(*adapter);
      ADD_FAILURE() << "not refused";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Unimplemented function called");
      EXPECT_EQ(e.errorCode(), result::error);
    }
  }
}

TEST_F(BlockingAdapterTest, TheConnectionIsDestroyedOnTheLoopThread) {
  auto adapter = makeAdapter(BlockingConnectionAdapter::kDefaultTimeout);
  // Blocks until the connection is gone, so the next lines can read the record at once. Objects
  // tied to a KJ event loop have to be destroyed on that loop's thread.
  adapter.reset();
  EXPECT_EQ(script->destroyed, 1);
  EXPECT_EQ(script->destroyedOn, loopThread());
}

// The clone shares the loop thread but neither the connection state nor the 1 ms limit of its
// source. The same late reply therefore times out on the source and arrives on the clone.
TEST_F(BlockingAdapterTest, ACloneIsUnconnectedOnTheSameLoopWithTheDefaultTimeOut) {
  auto adapter = makeAdapter(1ms);
  adapter->connect("localhost", 8004, QV_API_LEVEL_6);
  auto clone = adapter->clone();
  EXPECT_FALSE(clone->isConnected());
  EXPECT_TRUE(adapter->isConnected());
  // A reply later than the source's limit but well within 20000 ms.
  script->reply = Reply::late;
  EXPECT_THROW(adapter->getDoubleData(kAdapterPath), QVTimeoutException);
  EXPECT_EQ(clone->getDoubleData(kAdapterPath), test::kDouble);
  EXPECT_EQ(script->lastCallThread, loopThread());
}

}  // namespace
}  // namespace qvn
