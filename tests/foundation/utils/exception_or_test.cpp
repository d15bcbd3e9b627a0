/*
 * Checks a result type that holds either a value or a captured exception, and whose get() returns
 * the one or rethrows the other. The tests follow a failure from capture through copying to the
 * read, including on another thread. They also cover the odd states: a result emptied by a failed
 * assignment, a null exception pointer, and a capture with no exception active.
 */
#include <gtest/gtest.h>

#include <kj/debug.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <optional>
#include <variant>

#include "foundation/exception.hpp"
#include "foundation/utils/exception_or.hpp"

namespace qvn::utils::ts {
namespace {

// Copying an armed one throws, so an assignment can leave a result empty.
struct Fragile {
  explicit Fragile(bool a) : armed(a) {}
  Fragile(const Fragile& other) : armed(other.armed) {
    if (armed) {
      throw std::runtime_error("copy failed");
    }
  }
  // Does not throw, yet must be declared as if it could. With a nothrow move, std::variant would
  // assign through a temporary copy, and a failed copy would leave the old content in place
  // instead of emptying it.
  Fragile(Fragile&& other) noexcept(false) : armed(other.armed) {}
  Fragile& operator=(const Fragile&) = default;
  bool armed;
};

TEST(ExceptionOrTest, VoidResultReadsAsSuccessOrRethrowsWithItsOwnType) {
  ExceptionOr<void> success;
  EXPECT_NO_THROW(success.get());
  ExceptionOr<void> failure(std::make_exception_ptr(QVTimeoutException("late")));
  // Both the copy and the original must rethrow, so reading one does not use up the other.
  ExceptionOr<void> copy(failure);
  EXPECT_THROW(copy.get(), QVTimeoutException);
  EXPECT_THROW(failure.get(), QVTimeoutException);
}

TEST(ExceptionOrTest, ValueResult) {
  ExceptionOr<std::string> value(std::string("ready"));
  EXPECT_EQ(value.get(), "ready");
  EXPECT_EQ(std::move(value).get(), "ready");
  const ExceptionOr<double> failed(std::make_exception_ptr(std::range_error("out")));
  EXPECT_THROW(failed.get(), std::range_error);
}

TEST(ExceptionOrTest, EmptyResultRaisesBadVariantAccessAndCopiesEmpty) {
  ExceptionOr<Fragile> result(std::make_exception_ptr(std::runtime_error("x")));
  // The temporary is moved in, and moving an armed object does not throw.
  const ExceptionOr<Fragile> armed(Fragile(true));
  // The copy throws after the old exception has been dropped, which leaves result with neither a
  // value nor an exception.
  EXPECT_THROW(result = armed, std::runtime_error);
  EXPECT_THROW(result.get(), std::bad_variant_access);
  ExceptionOr<Fragile> copy(result);
  EXPECT_THROW(copy.get(), std::bad_variant_access);
}

TEST(ExceptionOrTest, NullExceptionIsReportedNotRethrown) {
  // Braces are needed: with parentheses this line would declare a function.
  ExceptionOr<void> result{std::exception_ptr()};
  try {
    result.get();
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The result holds an empty exception.");
  }
}

TEST(ExceptionOrTest, FromCurrentException) {
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    EXPECT_THROW(ExceptionOr<void>::fromCurrentException().get(), std::out_of_range);
    EXPECT_THROW(ExceptionOr<int>::fromCurrentException().get(), std::out_of_range);
  }
  try {
    // The handler above has ended, so no exception is active. That must raise an error, not
    // produce a result that reads as success.
    ExceptionOr<void>::fromCurrentException().get();
    ADD_FAILURE() << "outside a handler there is no success";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Attempting to capture an exception, but no exception is active.");
    EXPECT_EQ(e.errorCode(), result::error);
  }
}

TEST(ExceptionOrTest, CaptureExceptionsKeepsEverythingInside) {
  EXPECT_NO_THROW(captureExceptions([] {}).get());
  EXPECT_THROW(captureExceptions([] { throw QVIOException("gone"); }).get(), QVIOException);
}

// A result carries its failure to the thread that reads it, where the
// failure is let go. What kj throws is tied to the thread that threw it:
// dropped on the reader's thread, the captured object itself ended the
// process with an abort and no word.
TEST(ExceptionOrTest, AThrownKjFailureCanBeReadAndDroppedOnAnotherThread) {
  // The body runs in a child process, so an abort there fails this check without ending the whole
  // test run.
  EXPECT_EXIT(
      {
        std::optional<ExceptionOr<void>> captured;
        std::thread([&] {
          // The worker is joined at once, so both the reading and the dropping take place on the
          // child's main thread.
          captured.emplace(captureExceptions([] { KJ_FAIL_REQUIRE("the peer reset the stream"); }));
        }).join();
        std::string description;
        try {
          captured->get();
        } catch (const kj::Exception& e) {
          // Copied into a string outside the handler, because the text is still needed after the
          // captured failure is dropped.
          description = e.getDescription().cStr();
        }
        captured.reset();
        std::exit(description.find("the peer reset the stream") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvn::utils::ts
