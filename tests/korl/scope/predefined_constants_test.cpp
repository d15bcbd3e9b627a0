/*
 * Fills the static scope with its predefined constants for six device types and checks which names
 * exist on which type, with what value and in what order. The first test builds one scope per
 * type, checks the shape of its entries and then holds them against a table of expected values.
 * Both tests fill a scope through constantsOf and read it through valueOf. The second test
 * configures a sample rate and expects it to replace the type's own rate, or to supply one where
 * the type has none.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "korl/scope/resources.hpp"

namespace qvn::korl {
namespace {

// A NaN sample rate means that none is configured, so the type's own rate applies if it has one:
// plxli then gets 1.8e9, while norax gets no DEVICE_SAMPLE_RATE at all. Warnings are dropped
// because these tests do not look at them.
std::shared_ptr<StaticResources> constantsOf(AwgDeviceType type,
                                             double sampleRate = std::nan("")) {
  auto scope = std::make_shared<StaticResources>([](const std::string&) {});
  AWGCompilerConfig config;
  config.deviceType = type;
  config.sampleRate = sampleRate;
  scope->addPredefinedConstants(config, getDeviceConstants(type));
  return scope;
}

// Scans the entries directly, since a lookup through the scope also warns on deprecated names and
// notes use of the sample rate. An empty result means the name is absent, which the table must
// tell apart from a constant whose value is 0.
std::optional<double> valueOf(Resources& scope, const std::string& name) {
  for (const auto& entry : scope.entries) {
    if (entry.name == name) return entry.value.toDouble();
  }
  return std::nullopt;
}

TEST(PredefinedConstantsTest, EachDeviceTypeHasItsSet) {
  const auto none = std::optional<double>();
  using Row = std::pair<const char*, std::map<AwgDeviceType, std::optional<double>>>;
  namespace t = awg_device_type;
  // A row checks just the types it lists. The trigger rows pin down bit positions: on norax,
  // AWG_DEMODRATE_TRIGGER1 is 2^13 and AWG_DEMODRATE_TRIGGER8 is 2^20. AWG_TIME_TRIGGER is bit 31
  // read as a signed 32-bit number, hence the negative value.
  const Row rows[] = {
      {"AWG_RATE_1800MHZ", {{t::plxli, 0}, {t::plxqa, 0}, {t::norax, none}, {t::wmbsg, none}}},
      {"AWG_RATE_220KHZ", {{t::plxli, 13}, {t::norax, none}}},
      {"AWG_RATE_9P4MHZ", {{t::norax, 8}, {t::plxli, none}, {t::wmbqa, none}}},
      {"AWG_RATE_15P63MHZ", {{t::wmbqa, 7}, {t::wmbsg, 7}, {t::wmbqc, 7}, {t::norax, none}}},
      {"AWG_INTEGRATION_ARM", {{t::plxli, 67043328}, {t::plxqa, 67043328}, {t::wmbsg, none}}},
      {"AWG_MONITOR_TRIGGER", {{t::plxqa, 32}, {t::norax, none}}},
      {"VORTA_DATA_RAW", {{t::plxli, none}, {t::plxqa, 0}, {t::wmbqa, 0}, {t::norax, 1024},
                          {t::wmbsg, 4096}, {t::wmbqc, 4096}}},
      {"VORTA_DATA_RYLE_DECODER", {{t::norax, 1026}, {t::wmbsg, 4098}, {t::wmbqa, none}}},
      {"QA_DATA_PROCESSED", {{t::wmbqc, 4100}, {t::wmbsg, none}, {t::norax, none}}},
      {"QA_INT_ALL", {{t::plxqa, 1023}, {t::wmbqa, 65535}, {t::plxli, none}, {t::wmbqc, none}}},
      {"QA_INT_9", {{t::plxqa, 512}, {t::wmbqa, 512}}},
      {"QA_INT_10", {{t::wmbqa, 1024}, {t::plxqa, none}}},
      {"QA_GEN_15", {{t::wmbqa, 32768}, {t::plxqa, none}}},
      {"QA_GEN_NONE", {{t::wmbqa, 0}, {t::wmbsg, none}}},
      {"DEVICE_SAMPLE_RATE", {{t::plxli, 1.8e9}, {t::plxqa, 1.8e9}, {t::norax, none},
                              {t::wmbqa, 2e9}, {t::wmbsg, 2e9}, {t::wmbqc, 2e9}}},
      {"AWG_DEMOD_TRIGGER8_INDEX", {{t::plxli, 11}, {t::wmbqa, 11}}},
      {"AWG_DEMODRATE_TRIGGER1", {{t::norax, 8192}}},
      {"AWG_DEMODRATE_TRIGGER8", {{t::norax, 1048576}}},
      {"AWG_DEMODRATEMAX_TRIGGER1", {{t::wmbsg, 4096}}},
      {"AWG_VORTA_TRIGGER_INDEX", {{t::wmbqc, 25}}},
      {"AWG_VORTA_TRIGGER", {{t::wmbqc, none}, {t::plxli, none}}},
      {"AWG_CNT_TRIGGER1", {{t::wmbqc, none}}},
      {"AWG_MAP_TRIGGER", {{t::plxli, 268435456}}},
      {"AWG_TIME_TRIGGER", {{t::plxli, -2147483648.0}, {t::wmbqa, -2147483648.0}}},
      {"AWG_TRIGGER8", {{t::plxqa, 128}}},
      {"AWG_CHAN1", {{t::plxli, 1}, {t::norax, 1}, {t::wmbqa, none}, {t::wmbqc, 1}}},
      {"AWG_MARKER1", {{t::wmbsg, 1}, {t::wmbqa, none}}},
      {"AWG_OSC_PHASE_START", {{t::plxli, 1}, {t::wmbqa, none}}},
      {"AWG_USERREG_SWEEP_COUNT0", {{t::norax, 35}, {t::wmbqa, none}}},
      {"AWG_ENABLE_CHAN2_SIGOUT2", {{t::wmbqa, 8}, {t::plxli, 8}}},
      {"AWG_SUPPRESS_CHAN1_SIGOUT2", {{t::wmbqa, 2}}},
      {"M_SQRT1_2", {{t::wmbqa, 0.7071067811865476}, {t::plxli, 0.7071067811865476}}},
      {"M_PI", {{t::norax, M_PI}}},
  };
  std::map<AwgDeviceType, std::shared_ptr<StaticResources>> scopes;
  // This list must hold each type that a row names. For a missing one, scopes[type] in the row
  // loop would insert a null pointer, which is then dereferenced.
  for (auto type : {t::plxli, t::norax, t::plxqa, t::wmbqa, t::wmbsg, t::wmbqc}) {
    scopes[type] = constantsOf(type);
    const auto& entries = scopes[type]->entries;
    // true and false come last, as bools; every other constant is plain.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.back().name, "false");
    // The size assertion above keeps size() - 2 from wrapping around on a shorter list.
    EXPECT_EQ(entries[entries.size() - 2].name, "true");
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.type, var_type::constType);
      EXPECT_TRUE(entry.initialised);
      EXPECT_EQ(entry.reg, -1);
      EXPECT_EQ(entry.valueKind,
                entry.name == "true" || entry.name == "false" ? value_kind::boolean
                                                              : value_kind::none);
    }
  }
  for (const auto& [name, byType] : rows) {
    for (const auto& [type, value] : byType) {
      EXPECT_EQ(valueOf(*scopes[type], name), value) << name << " on " << type;
    }
  }
  // The order of the steps: rates first, then trigger indices before bits.
  const auto& plx = scopes[t::plxli]->entries;
  EXPECT_EQ(plx.front().name, "AWG_RATE_1800MHZ");
  // Index of the first entry with this name, or the list's size if there is none, so a missing
  // name on the left of a less-than check fails it.
  auto position = [&plx](const std::string& name) {
    return std::find_if(plx.begin(), plx.end(), [&](auto& e) { return e.name == name; }) -
           plx.begin();
  };
  EXPECT_LT(position("DEVICE_SAMPLE_RATE"), position("AWG_ANA_TRIGGER1_INDEX"));
  EXPECT_LT(position("AWG_TIME_TRIGGER_INDEX"), position("AWG_TRIGGER1"));
  EXPECT_LT(position("AWG_TRIGGER8"), position("AWG_ANA_TRIGGER1"));
  EXPECT_LT(position("AWG_SUPPRESS_CHAN2_SIGOUT2"), position("AWG_ENABLE_CHAN1_SIGOUT1"));
  EXPECT_LT(position("AWG_USERREG_SWEEP_COUNT1"), position("M_E"));
  EXPECT_EQ(position("M_SQRT1_2") + 1, position("true"));
}

TEST(PredefinedConstantsTest, AConfiguredSampleRateHoldsForEveryType) {
  // plxli has a rate of its own, 1.8e9, which the configured one replaces; norax has none and
  // gains the constant.
  EXPECT_EQ(valueOf(*constantsOf(AwgDeviceType::plxli, 1.2e9), "DEVICE_SAMPLE_RATE"), 1.2e9);
  EXPECT_EQ(valueOf(*constantsOf(AwgDeviceType::norax, 2.4e9), "DEVICE_SAMPLE_RATE"), 2.4e9);
}

}  // namespace
}  // namespace qvn::korl
