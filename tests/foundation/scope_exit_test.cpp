/*
 * Checks that ScopeExit runs its function once when the scope ends, on an exception too, and that
 * an exception from the function does not leave the destructor.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "foundation/logging/log_level.hpp"
#include "foundation/scope_exit.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

TEST(ScopeExitTest, RunsOnceWhenTheScopeIsLeftEvenByAnException) {
  int runs = 0;
  try {
    ScopeExit guard([&] { ++runs; });
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 1);

  {
    ScopeExit outer([&] { ++runs; });
    {
      // Moving hands the duty over: the end of the inner scope runs the function, and the end of
      // outer does nothing.
      ScopeExit moved(std::move(outer));
      EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 2);
  }
  EXPECT_EQ(runs, 2);
}

TEST(ScopeExitTest, ExceptionOfTheFunctionIsLoggedAndDropped) {
  test::LogCapture capture;
  // The message is logged at debug level, so the capture needs that level.
  logging::setLogLevel(logging::debug);
  EXPECT_NO_THROW({ ScopeExit guard([] { throw std::runtime_error("cleanup failed"); }); });
  logging::setLogLevel(logging::status);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"ScopeExit dtor: Caught exception: cleanup failed"});
  EXPECT_TRUE(capture.contains("] [debug] ScopeExit dtor"));
}

}  // namespace
}  // namespace qvn
