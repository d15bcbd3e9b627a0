/*
 * Checks when device clocks count as not sharing one time base and how the refusal is worded. Each
 * reading pairs a device's time with the start and end of the read that fetched it, and later
 * devices are compared with the first.
 */
#include "modules/framework/device_clocks.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(DeviceClocks, ClocksApartBeyondWhatTheReadTimesExplain) {
  struct Case {
    const char* what;
    // Device seconds and the read's start and end of the second device; the
    // first reads 100 s during [10, 10.001].
    double seconds, from, to;
    bool apart;
  };
  const Case cases[] = {
      {"same time base", 100.5005, 10.5, 10.501, false},
      {"a slow read covers the difference", 101.9, 10.001, 12.0, false},
      {"just within the tolerance", 100.9, 10.0, 10.0, false},
      {"ahead by hours", 20676.1, 10.002, 10.003, true},
      {"behind by two seconds", 98.0, 10.002, 10.003, true},
  };
  // The difference in device time is weighed against the span the read times allow. In the slow
  // read 1.9 s lies between 10.001 - 10.001 = 0 and 12.0 - 10.0 = 2.0 s, so it is explained; -2 s
  // against about 0.002 s is not.
  for (const Case& c : cases) {
    const std::vector<DeviceClockReading> readings = {{"dev1", 100.0, 10.0, 10.001},
                                                      {"dev2", c.seconds, c.from, c.to}};
    const auto apart = clocksApart(readings);
    EXPECT_EQ(apart.size(), c.apart ? 1u : 0u) << c.what;
  }
}

TEST(DeviceClocks, TheRefusalNamesTheDevicesAndTheSyncModule) {
  const std::vector<DeviceClockReading> readings = {{"dev1", 100.0, 10.0, 10.0},
                                                    {"dev2", 100.2, 10.0, 10.0},
                                                    {"dev3", 1334.5, 10.0, 10.0},
                                                    {"dev4", 40.0, 10.0, 10.0}};
  // dev2 is 0.2 s off, which is tolerated. dev3 gives 1334.5 - 100 = 1234.5 and dev4 gives 40 -
  // 100 = -60, worded as "behind" without the sign.
  const auto apart = clocksApart(readings);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].serial, "dev3");
  EXPECT_DOUBLE_EQ(apart[0].seconds, 1234.5);
  const ClockRefusalWording wording{
      "sweep", "the sweep can neither date its points nor wait for them to settle"};
  EXPECT_EQ(clocksApartText(readings, apart, wording),
            "The sweep of the devices 'dev1', 'dev2', 'dev3' and 'dev4' is refused: their clocks "
            "are not one time base ('dev3' is 1234.500 s ahead of 'dev1', 'dev4' is 60.000 s "
            "behind 'dev1'), so the sweep can neither date its points nor wait for them to "
            "settle. Synchronise the devices with the multi-device sync module "
            "(multiDeviceSyncModule) first.");
}

}  // namespace
}  // namespace qvn
