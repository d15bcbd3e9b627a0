/*
 * Fills a scope with the constants a program may use without defining them. The device type picks
 * the sample rates, the integration and data selectors and some channel constants, while the
 * trigger and mathematical ones are added for every device. Each passes through addConstValue,
 * which throws for a name the scope already has, so the sets chosen for one device must not
 * overlap and a scope can be filled once. true and false come last because the scope dump begins
 * behind the entry named false.
 */
#include <cmath>
#include <string>

#include "korl/common/predefined_names.hpp"
#include "korl/scope/resources.hpp"

namespace qvn::korl {

namespace {

namespace kind = awg_device_type;

// Sample-rate names by divider exponent: clock / 2^index.
const char* const kPlxRates[] = {
    "AWG_RATE_1800MHZ", "AWG_RATE_900MHZ", "AWG_RATE_450MHZ", "AWG_RATE_225MHZ",
    "AWG_RATE_112MHZ",  "AWG_RATE_56MHZ",  "AWG_RATE_28MHZ",  "AWG_RATE_14MHZ",
    "AWG_RATE_7MHZ",    "AWG_RATE_3P5MHZ", "AWG_RATE_1P8MHZ", "AWG_RATE_880KHZ",
    "AWG_RATE_440KHZ",  "AWG_RATE_220KHZ"};
// The names are rounded: index 8 is 2400 / 256 = 9.375 MHz and reads 9P4.
const char* const kNoraxRates[] = {
    "AWG_RATE_2400MHZ",  "AWG_RATE_1200MHZ", "AWG_RATE_600MHZ",   "AWG_RATE_300MHZ",
    "AWG_RATE_150MHZ",   "AWG_RATE_75MHZ",   "AWG_RATE_37P5MHZ",  "AWG_RATE_18P75MHZ",
    "AWG_RATE_9P4MHZ",   "AWG_RATE_4P5MHZ",  "AWG_RATE_2P34MHZ",  "AWG_RATE_1P2MHZ",
    "AWG_RATE_586KHZ",   "AWG_RATE_293KHZ"};
const char* const kWmbRates[] = {
    "AWG_RATE_2000MHZ", "AWG_RATE_1000MHZ",  "AWG_RATE_500MHZ",  "AWG_RATE_250MHZ",
    "AWG_RATE_125MHZ",  "AWG_RATE_62P5MHZ",  "AWG_RATE_31P25MHZ", "AWG_RATE_15P63MHZ",
    "AWG_RATE_7P81MHZ", "AWG_RATE_3P9MHZ",   "AWG_RATE_1P95MHZ", "AWG_RATE_976KHZ",
    "AWG_RATE_488KHZ",  "AWG_RATE_244KHZ"};

// The trigger behind each index; the entries without a name of their own
// have no bit constant.
std::string triggerName(int index) {
  static const char* const kFixed[] = {
      "AWG_ANA_TRIGGER1", "AWG_ANA_TRIGGER2", "AWG_DIG_TRIGGER1", "AWG_DIG_TRIGGER2"};
  static const char* const kUpper[] = {
      "AWG_MDS_RE_TRIGGER", "AWG_MDS_FE_TRIGGER", "AWG_MDS_LVL1_TRIGGER",
      "AWG_MDS_LVL0_TRIGGER", "AWG_VORTA_TRIGGER", "AWG_CNT_TRIGGER0", "AWG_CNT_TRIGGER1",
      "AWG_MAP_TRIGGER", "AWG_WAIT_TRIGGER", "AWG_TS_TRIGGER", "AWG_TIME_TRIGGER"};
  // Takes 0 to 31. Indices 4 to 11 give DEMOD 1 to 8, 13 to 20 give DEMODRATE 1 to 8, and 21 to 31
  // run through the eleven entries of kUpper.
  if (index < 4) return kFixed[index];
  if (index < 12) return "AWG_DEMOD_TRIGGER" + std::to_string(index - 3);
  if (index == 12) return "AWG_DEMODRATEMAX_TRIGGER1";
  if (index < 21) return "AWG_DEMODRATE_TRIGGER" + std::to_string(index - 12);
  return kUpper[index - 21];
}

// Indices 25 to 27, which are AWG_VORTA_TRIGGER and the two AWG_CNT_TRIGGER names, get an _INDEX
// constant but no bit.
bool hasTriggerBit(int index) { return index < 25 || index > 27; }

struct NamedValue {
  const char* name;
  double value;
};

const NamedValue kMathConstants[] = {
    {"M_E", M_E},         {"M_LOG2E", M_LOG2E},       {"M_LOG10E", M_LOG10E},
    {"M_LN2", M_LN2},     {"M_LN10", M_LN10},         {"M_PI", M_PI},
    {"M_PI_2", M_PI_2},   {"M_PI_4", M_PI_4},         {"M_1_PI", M_1_PI},
    {"M_2_PI", M_2_PI},   {"M_2_SQRTPI", M_2_SQRTPI}, {"M_SQRT2", M_SQRT2},
    {"M_SQRT1_2", M_SQRT1_2},
};

}  // namespace

void Resources::addPredefinedConstants(const AWGCompilerConfig& config,
                                       const DeviceConstants& constants) {
  const AwgDeviceType t = config.deviceType;
  const bool plx = t == kind::plxli || t == kind::plxqa;
  const bool wmb = t == kind::wmbqa || t == kind::wmbsg || t == kind::wmbqc;
  auto add = [this](const std::string& constName, double value) {
    addConstValue(constName, value, value_kind::none);
  };
  // The array size in the parameter makes a table of another length fail to compile. The value is
  // the divider exponent: AWG_RATE_450MHZ is 2, as 1800 / 2^2 = 450.
  auto addRates = [&add](const char* const(&names)[14]) {
    for (int i = 0; i < 14; ++i) add(names[i], i);
  };
  auto addPowers = [&add](const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) add(prefix + std::to_string(i), std::ldexp(1.0, i));
  };

  if (plx) {
    addRates(kPlxRates);
    // Looking one of these three up in the static scope sends a deprecation warning; see
    // StaticResources::lookup.
    add(kAwgMonitorTrigger, 32);
    add(kAwgIntegrationTrigger, 16);
    add(kAwgIntegrationArm, 0x3FF0000);
  }
  if (t == kind::norax) addRates(kNoraxRates);
  if (wmb) addRates(kWmbRates);
  if (t == kind::plxqa) {
    // Gives 1, 2, 4 up to 512, whose sum is the 1023 of QA_INT_ALL; the count and that number have
    // to change together.
    addPowers("QA_INT_", 10);
    add("QA_INT_ALL", 1023);
    add("QA_INT_NONE", 0);
    add("VORTA_DATA_RAW", 0);
  }
  if (t == kind::wmbqa) {
    addPowers("QA_INT_", 16);
    add("QA_INT_ALL", 65535);
    add("QA_INT_NONE", 0);
    addPowers("QA_GEN_", 16);
    add("QA_GEN_ALL", 65535);
    add("QA_GEN_NONE", 0);
    add("VORTA_DATA_RAW", 0);
  }
  if (t == kind::norax || t == kind::wmbsg || t == kind::wmbqc) {
    // The selectors count up from this power of two: a shift of 4 would give 16 for the first,
    // then 17 and 18.
    const double b = std::ldexp(1.0, static_cast<int>(constants.vortaDataShift));
    add("VORTA_DATA_RAW", b);
    add("VORTA_DATA_RYLE_REGISTER", b + 1);
    add("VORTA_DATA_RYLE_DECODER", b + 2);
    if (t == kind::wmbqc) {
      add("QA_DATA_RAW", b + 3);
      add("QA_DATA_PROCESSED", b + 4);
    }
  }
  // NaN means that no rate was configured, and the device clock fills in; on norax the constant is
  // then not added here.
  if (!std::isnan(config.sampleRate)) {
    add(kDeviceSampleRate, config.sampleRate);
  } else if (t != kind::norax) {
    add(kDeviceSampleRate, constants.sampleClock);
  }
  for (int i = 0; i < 32; ++i) add(triggerName(i) + "_INDEX", i);
  for (int i = 0; i < 8; ++i) add("AWG_TRIGGER" + std::to_string(i + 1), std::ldexp(1.0, i));
  for (int i = 0; i < 32; ++i) {
    // Bit 31 reads as a signed 32-bit number.
    if (hasTriggerBit(i)) add(triggerName(i), i == 31 ? -2147483648.0 : std::ldexp(1.0, i));
  }
  if (t != kind::wmbqa) {
    add("AWG_CHAN1", 1);
    add("AWG_CHAN2", 2);
    add("AWG_MARKER1", 1);
    add("AWG_MARKER2", 2);
  }
  for (const char* output : {"SUPPRESS", "ENABLE"}) {
    // Starts again for each of the two words, so both sets run 1, 2, 4, 8.
    int bit = 1;
    for (const char* channel : {"CHAN1_SIGOUT1", "CHAN1_SIGOUT2", "CHAN2_SIGOUT1",
                                "CHAN2_SIGOUT2"}) {
      add(std::string("AWG_") + output + "_" + channel, bit);
      bit *= 2;
    }
  }
  if (t != kind::wmbqa) {
    add("AWG_OSC_PHASE_START", 1);
    add("AWG_OSC_PHASE_MIDDLE", 0);
    add("AWG_USERREG_SWEEP_COUNT0", 35);
    add("AWG_USERREG_SWEEP_COUNT1", 36);
  }
  for (const NamedValue& constant : kMathConstants) add(constant.name, constant.value);
  addConstValue("true", 1, value_kind::boolean);
  addConstValue("false", 0, value_kind::boolean);
}

}  // namespace qvn::korl
