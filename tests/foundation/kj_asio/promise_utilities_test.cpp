/*
 * Checks the helpers that join KJ promises with results holding either a value or a
 * std::exception_ptr. Failures travel in two ways: held inside a result, where the promise still
 * resolves normally, or as a KJ exception that breaks the promise and is thrown by wait(). The
 * tests pin down which way each helper uses: continuations and joins pass both on, the task sets
 * log or throw them, and connect and read turn KJ errors into held library exceptions. The custody
 * test adds the thread rule that an object given up elsewhere is destroyed by the loop thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <kj/debug.h>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/connect.hpp"
#include "foundation/kj_asio/garbage_collector.hpp"
#include "foundation/kj_asio/join_promises.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "foundation/kj_asio/read.hpp"
#include "foundation/kj_asio/task_sets.hpp"
#include "foundation/logging/log_level.hpp"
#include "support/exact_type.hpp"
#include "support/log_capture.hpp"

namespace qvn::kj_asio {
namespace {

using Void = utils::ts::ExceptionOr<void>;

// Builds a held failure: a promise made from it resolves normally, and the exception shows only
// when the result is examined.
Void failure(const std::string& text) {
  return std::make_exception_ptr(ApiServerException(0x8000, text));
}

// Rethrowing is the standard way to reach the text behind an exception_ptr. The null check has to
// come first, because rethrowing a null pointer is undefined; null stands for success here. An
// exception not derived from std::exception leaves the function.
std::string heldText(const std::exception_ptr& held) {
  if (held == nullptr) {
    return "success";
  }
  try {
    std::rethrow_exception(held);
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string heldText(const Void& result) { return heldText(result.exception()); }

// Rethrows the held exception and leaves the comparison of types to isExactly, so a caller can
// tell a class from its base. held must not be null, and a thrown object outside the
// std::exception family gives false.
template <class E>
bool holdsExactly(const std::exception_ptr& held) {
  try {
    std::rethrow_exception(held);
  } catch (const std::exception& e) {
    return qvn::test::isExactly<E>(e);
  } catch (...) {
    return false;
  }
}

// Debug records captured in the file layout while it lives.
struct DebugLog {
  qvn::test::LogCapture capture{logging::debug};
};

class PromiseUtilitiesTest : public test::KjLoopTest {
 protected:
  ~PromiseUtilitiesTest() noexcept override {}
};

TEST_F(PromiseUtilitiesTest, IfOkCallsOnAValueOnlyAndCatchesWhatTheContinuationThrows) {
  auto doubled = Hopefully<int>(utils::ts::ExceptionOr<int>(21)).ifOk([](int v) { return 2 * v; });
  EXPECT_EQ(doubled.wait(waitScope).get(), 42);

  // A continuation that itself returns a Hopefully is flattened: one wait() and one get() reach
  // the string, 1 + 1 written as "2".
  auto chained = Hopefully<int>(utils::ts::ExceptionOr<int>(1)).ifOk([](int v) {
    return Hopefully<std::string>(utils::ts::ExceptionOr<std::string>(std::to_string(v + 1)));
  });
  EXPECT_EQ(chained.wait(waitScope).get(), "2");

  bool called = false;
  const std::exception_ptr held = std::make_exception_ptr(std::runtime_error("held"));
  auto passed = Hopefully<int>(utils::ts::ExceptionOr<int>(held)).ifOk([&called](int) {
    called = true;
  });
  // Comparing exception_ptr values checks that the very same exception object came through, not a
  // copy with equal text.
  EXPECT_EQ(passed.wait(waitScope).exception(), held);
  EXPECT_FALSE(called);

  auto thrown = Hopefully<void>::fromResult({}).ifOk([]() -> int {
    throw ApiInternalException("Received non-conformant response from server.");
  });
  // KJ would turn a throw that escaped into the loop into a kj::Exception, so meeting the original
  // type shows that ifOk caught it and held it in the result.
  EXPECT_THROW(thrown.wait(waitScope).get(), ApiInternalException);

  // Here the promise itself is broken, not its result. Neither ifOk nor ignoreResult converts that
  // into a held failure, so wait() throws.
  auto broken = Hopefully<int>(Hopefully<int>::Promise(KJ_EXCEPTION(FAILED, "loop failure")))
                    .ifOk([&called](int) { called = true; })
                    .ignoreResult();
  EXPECT_THROW(broken.wait(waitScope), kj::Exception);
  EXPECT_FALSE(called);

  auto ignored = Hopefully<int>(utils::ts::ExceptionOr<int>(3)).ignoreResult();
  EXPECT_NO_THROW(ignored.wait(waitScope).get());

  Hopefully<int> flattened(kj::Promise<Hopefully<int>>(Hopefully<int>(utils::ts::ExceptionOr<int>(7))));
  EXPECT_EQ(flattened.wait(waitScope).get(), 7);

  std::string seen;
  // catch_ receives the whole result rather than just an exception, which is why the lambda can
  // pass it to heldText.
  Hopefully<void>(failure("handled")).catch_([&seen](Void&& result) { seen = heldText(result); })
      .wait(waitScope);
  EXPECT_NE(seen.find("handled"), std::string::npos) << seen;
}

struct JoinCase {
  std::string name;
  std::vector<std::string> results;  // "" for success
  std::string expected;              // "success" or a fragment of the first failure
  std::string logged;                // "" when nothing may be logged
};

TEST_F(PromiseUtilitiesTest, JoinPromisesKeepsTheFirstFailureAndLogsTheOthers) {
  // In the last row two of three results fail, so the log counts 2; "second" stays as the result
  // and "third" goes to the log.
  const std::vector<JoinCase> cases = {
      {"empty", {}, "success", ""},
      {"one success", {""}, "success", ""},
      {"one failure", {"", "only"}, "only", ""},
      {"second and third fail", {"", "second", "third"}, "second",
       "Collapsing 2 ExceptionOr<void> objects into one. The dropped exceptions are:"},
  };
  for (const JoinCase& c : cases) {
    DebugLog log;
    // The builder is sized for exactly the promises added below, as KJ's finish() expects a
    // completely filled array.
    auto builder = kj::heapArrayBuilder<kj::Promise<Void>>(c.results.size());
    for (const std::string& text : c.results) {
      builder.add(text.empty() ? kj::Promise<Void>(Void()) : kj::Promise<Void>(failure(text)));
    }
    const Void result = joinPromises(builder.finish()).wait(waitScope);
    // heldText reports a success as "success", so this one search serves both the succeeding and
    // the failing rows.
    EXPECT_NE(heldText(result).find(c.expected), std::string::npos) << c.name;
    if (c.logged.empty()) {
      EXPECT_FALSE(log.capture.contains("Collapsing")) << c.name;
    } else {
      EXPECT_TRUE(log.capture.contains(c.logged)) << c.name << log.capture.text();
      // The literal fits because the only row that expects a log entry has "third" as its dropped
      // failure.
      EXPECT_TRUE(log.capture.contains("third")) << c.name;
    }
  }

  // A promise broken by KJ is not merged like a held failure; the joined promise breaks as well.
  auto builder = kj::heapArrayBuilder<kj::Promise<Void>>(2);
  builder.add(kj::Promise<Void>(Void()));
  builder.add(kj::Promise<Void>(KJ_EXCEPTION(DISCONNECTED, "peer gone")));
  EXPECT_THROW(joinPromises(builder.finish()).wait(waitScope), kj::Exception);

  EXPECT_FALSE(neverDone().poll(waitScope));
}

TEST_F(PromiseUtilitiesTest, FireAndForgetOnlyLogsFailures) {
  DebugLog log;
  {
    LoggingTaskSet tasks;
    tasks.fireAndForget(Hopefully<void>(failure("the kernel refused")));
    tasks.fireAndForget(Hopefully<void>(Void()), "a quiet task");
    tasks.fireAndForget(
        Hopefully<void>(Hopefully<void>::Promise(KJ_EXCEPTION(DISCONNECTED, "stream closed"))),
        "a broken task");
    tasks.fireAndForget(Hopefully<void>(std::make_exception_ptr(std::runtime_error("plain"))),
                        "a standard task");
    // Nobody waits for these tasks, so the loop has to be run here, while the set that owns them
    // still exists.
    waitScope.poll();
  }
  const std::string text = log.capture.text();
  // The first task was given no description and is therefore called "an unknown task"; the others
  // appear under the text passed with them.
  EXPECT_TRUE(log.capture.contains(
      "An exception occurred when executing an unknown task: Exception: QVAPIServerException"))
      << text;
  EXPECT_TRUE(log.capture.contains("the kernel refused"));
  EXPECT_TRUE(log.capture.contains("An exception occurred when executing a broken task: "));
  EXPECT_TRUE(log.capture.contains("stream closed"));
  EXPECT_TRUE(log.capture.contains(
      "An exception occurred when executing a standard task: Exception: std::exception "
      "occurred: plain"));
  EXPECT_FALSE(log.capture.contains("a quiet task"));
}

TEST_F(PromiseUtilitiesTest, ThrowingTaskSetThrowsAFailedTaskOutOfTheLoop) {
  ThrowingTaskSet tasks;
  // Adding the failed promise throws nothing yet; the exception comes out of the next turn of the
  // loop.
  tasks.add(kj::Promise<void>(KJ_EXCEPTION(FAILED, "task failed")));
  EXPECT_THROW(waitScope.poll(), kj::Exception);
}

// Records the thread that destroys it.
struct Witness {
  explicit Witness(std::atomic<std::thread::id>& destroyedOn) : destroyedOn(destroyedOn) {}
  ~Witness() { destroyedOn = std::this_thread::get_id(); }
  std::atomic<std::thread::id>& destroyedOn;
  int value = 5;
};

TEST_F(PromiseUtilitiesTest, AnObjectReleasedOnAnotherThreadDiesOnTheLoopThread) {
  std::atomic<std::thread::id> destroyedOn{};
  GarbageCollector collector;
  auto held = collector.doTakeIntoCustody(std::make_unique<Witness>(destroyedOn));
  std::thread api([held = std::move(held)]() mutable {
    EXPECT_EQ(held->value, 5);
    // The local takes the handle over and gives it up when the thread body ends, which is before
    // join() returns.
    auto released = std::move(held);
  });
  api.join();
  // The handle is gone, but the loop has not run since, so the object must still exist.
  EXPECT_EQ(destroyedOn.load(), std::thread::id());
  while (destroyedOn.load() == std::thread::id()) {
    // Each poll lets the loop thread take up what the other thread handed back; the destructor
    // runs inside one of these calls.
    waitScope.poll();
  }
  EXPECT_EQ(destroyedOn.load(), std::this_thread::get_id());
}

TEST_F(PromiseUtilitiesTest, ConnectAndReadFailuresComeAsLibraryExceptions) {
  kj::Network& network = context->getNetwork();
  // The .invalid top-level domain is reserved and never resolves.
  auto unresolved = connect(network, "qvn-no-such-host.invalid", 8004);
  ASSERT_TRUE(unresolved.poll(waitScope));
  const auto noAddress = unresolved.wait(waitScope);
  EXPECT_TRUE(holdsExactly<QVIOException>(noAddress.exception()));
  EXPECT_NE(heldText(noAddress.exception()).find(
                "Unable to resolve server address 'qvn-no-such-host.invalid'"),
            std::string::npos);

  std::uint16_t closedPort = 0;
  {
    // Port 0 lets the system choose a free port. The listener closes at the end of this block,
    // which leaves a known port where nobody listens.
    auto listener = network.parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
    closedPort = static_cast<std::uint16_t>(listener->getPort());
  }
  const auto refused = connect(network, "127.0.0.1", closedPort).wait(waitScope);
  EXPECT_TRUE(holdsExactly<QVIOConnectionResetException>(refused.exception()));
  EXPECT_EQ(heldText(refused.exception()),
            "Connection failed due to inaccessible port " + std::to_string(closedPort) +
                " on host '127.0.0.1'.");

  auto pipe = context->getNetwork().parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
  auto accepted = pipe->accept();
  auto client = connect(network, "localhost", static_cast<std::uint16_t>(pipe->getPort()))
                    .wait(waitScope)
                    .get();
  auto server = accepted.wait(waitScope);
  kj::byte sent[100] = {};
  server->write(sent, sizeof(sent)).wait(waitScope);
  // Dropping the server end closes the connection after 100 bytes, while the read below wants all
  // 256, so it meets the end of the stream too soon.
  server = nullptr;
  kj::byte buffer[256];
  const Void shortRead = read(*client, buffer).wait(waitScope);
  EXPECT_TRUE(holdsExactly<QVIOConnectionResetException>(shortRead.exception()));
  EXPECT_EQ(heldText(shortRead),
            "Issues connecting to the server: stream disconnected prematurely");
}

// A socket that already failed, as one whose peer reset it, throws at the
// read call itself. Thrown there, the failure escaped as kj's own exception
// object, which the caller's thread could not let go without ending the
// process.
class FailedStream final : public kj::AsyncInputStream {
 public:
  kj::Promise<size_t> tryRead(void*, size_t, size_t) override {
    KJ_FAIL_SYSCALL("::read(fd, buffer, maxBytes)", ECONNRESET);
  }
};

TEST_F(PromiseUtilitiesTest, AReadThatFailsAtTheCallComesAsALibraryException) {
  FailedStream stream;
  kj::byte buffer[256];
  // tryRead throws before it can return a promise, yet read has to deliver the failure through its
  // own promise, where wait() returns it as a held exception.
  const Void failed = read(stream, buffer).wait(waitScope);
  EXPECT_TRUE(holdsExactly<QVIOConnectionResetException>(failed.exception()));
  EXPECT_NE(heldText(failed).find("Issues connecting to the server: ::read(fd, buffer, maxBytes)"),
            std::string::npos)
      << heldText(failed);
}

}  // namespace
}  // namespace qvn::kj_asio
