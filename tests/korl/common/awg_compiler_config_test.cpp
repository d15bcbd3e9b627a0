/*
 * Checks how device kinds are named and how driver properties become a compiler configuration. The
 * kind lookups run over a table of raw numbers, valid and invalid; the grouping lookup is probed
 * by changing the core count and kind of one reused configuration. The last test sets a few
 * properties, converts them, and compares the result field by field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korl/common/awg_compiler_config.hpp"

namespace qvn::korl {
namespace {

TEST(AwgDeviceTypeTest, NamesAndElfCoresOfEveryKind) {
  struct Case {
    // Raw numbers instead of enumerators, so that the table can also hold values that match no
    // kind, such as 3 (kinds 1 and 2 combined).
    std::uint32_t type;
    std::string name;
    std::string core;
    std::string tag;
  };
  const Case cases[] = {
      {1, "PLXLI", "pellaro", "pell"}, {2, "NORAX", "vandor", "vand"},
      {4, "PLXQA", "pellaro", "pell"}, {8, "WMBQA", "ostrand", "ostr"},
      {16, "WMBSG", "ostrand", "ostr"}, {32, "WMBQC (SG)", "ostrand", "ostr"},
      // Not a kind: no name, and the image counts it as Pellaro.
      {0, "", "pellaro", "pell"},      {3, "", "pellaro", "pell"},
      {64, "", "pellaro", "pell"},
  };
  for (const Case& c : cases) {
    const auto type = static_cast<AwgDeviceType>(c.type);
    EXPECT_EQ(deviceTypeToString(type), c.name) << c.type;
    EXPECT_EQ(elfTargetCore(type).name, c.core) << c.type;
    EXPECT_EQ(elfTargetCore(type).tag, c.tag) << c.type;
  }
}

TEST(ChannelGroupingNameTest, OnlyNoraxCoreGroupsHaveNames) {
  AWGCompilerConfig config;
  config.deviceType = awg_device_type::norax;
  // Indexed by count - 1, so the empty entries say that 3 and 5 cores have no name.
  const char* const noraxNames[] = {"4x2", "2x4", "", "1x8", ""};
  for (std::uint64_t count = 1; count <= 5; ++count) {
    config.coreCount = count;
    EXPECT_EQ(channelGroupingName(config), noraxNames[count - 1]) << count;
  }
  config.coreCount = 0;
  EXPECT_EQ(channelGroupingName(config), "");
  config.deviceType = awg_device_type::wmbsg;
  // These counts do have names on norax, so an empty result here comes from the kind and not from
  // the count.
  for (std::uint64_t count : {1, 2, 4}) {
    config.coreCount = count;
    EXPECT_EQ(channelGroupingName(config), "") << count;
  }
}

TEST(MakeCompilerConfigTest, TakesTheKindsValuesAndLeavesTheDriversDefaults) {
  AwgDeviceProps props;
  props.deviceType = awg_device_type::wmbqa;
  props.sampleFormat = 2;
  props.baseAddress = 0x1234;
  props.unmanagedCache = true;
  props.maxElfSize = 99;
  const AWGCompilerConfig config = makeCompilerConfig(props);
  EXPECT_EQ(config.deviceType, awg_device_type::wmbqa);
  EXPECT_EQ(config.sampleFormat, 2);
  EXPECT_EQ(config.baseAddress, 0x1234u);
  EXPECT_TRUE(config.unmanagedCache);

  // NaN compares unequal even to itself, so the unset rate needs isnan; EXPECT_EQ would fail here.
  EXPECT_TRUE(std::isnan(config.sampleRate));
  EXPECT_EQ(config.maxPlayChannels, 2);
  EXPECT_EQ(config.maxAuxPlayChannels, 4);
  EXPECT_FALSE(config.fifoPlay);
  EXPECT_EQ(config.coreCount, 1u);
  EXPECT_EQ(config.awgIndex, 0u);
  EXPECT_EQ(config.coreNumber, 0u);
  EXPECT_TRUE(config.deviceOptions.empty());
  EXPECT_EQ(config.optimizerFlags, 255u);
  EXPECT_EQ(config.debugFlags, 0u);
  EXPECT_EQ(config.maxUnrollIterations, 0x20000u);
  EXPECT_FALSE(config.sourceLineComments);
  EXPECT_FALSE(config.timingAnalysis);
  EXPECT_FALSE(config.compressSections);
  EXPECT_EQ(config.waveformCacheSize, 0u);
  EXPECT_TRUE(config.waveformCacheDirectory.empty());
}

}  // namespace
}  // namespace qvn::korl
