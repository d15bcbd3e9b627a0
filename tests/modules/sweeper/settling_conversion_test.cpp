/*
 * Checks that a settling time given in time constants becomes the inaccuracy exp(-tc), and that
 * each conversion logs a deprecation warning.
 */
#include "modules/sweeper/settling_conversion.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace qvn {
namespace {

TEST(SettlingConversion, FiveTimeConstantsGiveEToTheMinusFiveWithTheDeprecationText) {
  test::LogCapture log(logging::warning);
  EXPECT_DOUBLE_EQ(settlingTcToInaccuracy(5.0), std::exp(-5.0));
  // Zero time constants mean no settling at all, so the inaccuracy is 1.
  EXPECT_DOUBLE_EQ(settlingTcToInaccuracy(0.0), 1.0);
  // ElementsAre demands exactly these two messages in call order; the inaccuracy is printed to six
  // significant digits.
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre(
                  "Sweeper: Deprecated usage of tc settling time specification. Use "
                  "settling/inaccuracy instead. Will use first order settling behavior to "
                  "convert 5 tc to 0.00673795 inaccuracy setting.",
                  "Sweeper: Deprecated usage of tc settling time specification. Use "
                  "settling/inaccuracy instead. Will use first order settling behavior to "
                  "convert 0 tc to 1 inaccuracy setting."));
}

}  // namespace
}  // namespace qvn
