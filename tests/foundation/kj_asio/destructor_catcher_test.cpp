/*
 * Checks that an owned object is disposed exactly once after its DestructorCatcher has been moved,
 * and that an exception from the disposer ends up in the log and does not leave the destructor.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/kj_asio/destructor_catcher.hpp"
#include "foundation/logging/log_level.hpp"
#include "support/log_capture.hpp"

namespace qvn::kj_asio {
namespace {

class CountingDisposer final : public kj::Disposer {
 public:
  explicit CountingDisposer(bool fail) : fail_(fail) {}
  void disposeImpl(void*) const override {
    // Counts before throwing, so a failed disposal is counted too. The counter is mutable because
    // disposeImpl is const.
    ++disposed;
    if (fail_) {
      throw std::runtime_error("cannot let go");
    }
  }
  mutable int disposed = 0;

 private:
  bool fail_;
};

TEST(DestructorCatcherTest, DisposesOnceAndOnlyLogsAFailure) {
  // Lives on the stack, which works because the disposer only counts and frees nothing.
  int object = 0;
  CountingDisposer quiet(false);
  {
    DestructorCatcher<int> first(kj::Own<int>(&object, quiet));
    DestructorCatcher<int> second(std::move(first));
    EXPECT_EQ(&*second, &object);
  }
  EXPECT_EQ(quiet.disposed, 1);

  qvn::test::LogCapture log;
  const logging::Severity level = logging::fileLogLevel();
  // The failure is expected in the log at this level, so it is set for the check and the previous
  // level restored afterwards.
  logging::setFileLogLevel(logging::debug);
  CountingDisposer failing(true);
  EXPECT_NO_THROW(DestructorCatcher<int>(kj::Own<int>(&object, failing)));
  logging::setFileLogLevel(level);
  EXPECT_EQ(failing.disposed, 1);
  EXPECT_TRUE(log.contains("DestructorCatcher dtor")) << log.text();
  EXPECT_TRUE(log.contains("cannot let go")) << log.text();
}

}  // namespace
}  // namespace qvn::kj_asio
