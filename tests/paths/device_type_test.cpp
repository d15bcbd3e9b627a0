/*
 * Pins down how model names and option texts become model codes, family bits and option codes, and
 * how these turn back into canonical text. The early tests drive the conversion functions through
 * tables; the later ones go through makeDeviceType, which combines a model name with
 * newline-separated option text. The family matters twice on that path: it is derived from the
 * name, and it then selects the short or long spelling of an option. Many expectations use raw
 * integers instead of enumerators, so a renumbered code fails here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <vector>

#include "foundation/exception.hpp"
#include "paths/device_type.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;
using ::testing::StrEq;

TEST(DeviceFamilyTest, FamilyFromName) {
  // Families are found by case-sensitive prefix, with some whole names taking precedence: "WMBACC"
  // gives 128, but "WMBACC1" falls back to the "WMB" prefix and gives 16. "PL" is too short for a
  // prefix and "krtli" has the wrong case, so both give 1024, whereas empty text and "none" give
  // 0.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"KRTLI", 1},   {"TV", 4},        {"TVIA", 4},         {"WMBQA4", 16},  {"WMBACC", 128},
      {"WMBPPC2", 128}, {"WMBPPC4", 128}, {"WMBPPC8", 16},   {"DEFAULT", 1},  {"none", 0},
      {"", 0},        {"krtli", 1024},  {"NOR", 1024},       {"PLXNEW", 2},   {"unknown", 1024},
      {"NORAX8", 8},  {"RYLE", 32},     {"SIMDEV", 64},      {"DZNLI", 256},  {"MERODIN", 512},
      {"A", 1024},    {"ZZZ", 1024},    {"WMBACC1", 16},     {"PL", 1024},
  };
  for (auto [name, family] : cases) {
    EXPECT_EQ(familyFromName(name), family) << name;
  }
}

TEST(DeviceFamilyTest, FamilyNames) {
  // Families are single bits. A combination such as 3 has no name of its own and prints as
  // "unknown", as does -1.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, ""},         {1, "KRT"},       {2, "PLX"},      {4, "TV"},     {8, "NORAX"},
      {16, "WMB"},     {32, "RYLE"},     {64, "SIMDEV"},  {128, "WMBACC"}, {256, "DZN"},
      {512, "MERODIN"}, {1024, "unknown"}, {3, "unknown"}, {-1, "unknown"},
  };
  for (auto [family, name] : cases) {
    EXPECT_EQ(deviceFamilyName(DeviceFamily(family)), name) << family;
  }
  // Each input keeps its place in the result: none contributes an empty string instead of being
  // dropped.
  EXPECT_THAT(deviceFamilyNames({family::tv, family::none, DeviceFamily(6)}),
              ElementsAre("TV", "", "unknown"));
}

TEST(DeviceFamilyTest, ModelCodesAndNames) {
  // Model names must match as a whole, unlike families: "PLXNEW" is unknown here (30) although its
  // prefix still yields family 2. A leading space or lower case is enough to miss.
  const std::pair<const char*, std::int32_t> codes[] = {
      {"WMBQA4", 17}, {"wmbqa4", 30}, {"none", 0},      {"", 0},         {"unknown", 30},
      {"PLXNEW", 30}, {"KRT", 1},     {"MERODIN", 29},  {"WMBPPC4", 25}, {" KRT", 30},
  };
  for (auto [name, code] : codes) {
    EXPECT_EQ(static_cast<std::int32_t>(modelCodeFromName(name)), code) << name;
  }
  const std::pair<std::int32_t, const char*> names[] = {
      {0, ""}, {1, "KRT"}, {21, "WMBLI"}, {29, "MERODIN"}, {30, "unknown"}, {31, "unknown"},
      {-1, "unknown"},
  };
  for (auto [code, name] : names) {
    EXPECT_EQ(modelName(DeviceModel(code)), name) << code;
  }
  // Every listed name maps back to its own code.
  for (std::int32_t code = 1; code < 30; ++code) {
    // Stops before 30, the unknown code. Two codes sharing one name would fail here, because the
    // name can map back to just one of them.
    EXPECT_EQ(modelCodeFromName(modelName(DeviceModel(code))), DeviceModel(code)) << code;
  }
  std::ostringstream out;
  // The model none prints nothing, so the expected text ends at the bar.
  out << DeviceModel::plxawg << '|' << DeviceModel::none;
  EXPECT_EQ(out.str(), "PLXAWG|");
}

TEST(DeviceOptionTest, TextsRoundTripAndCanonicalFormPerFamily) {
  EXPECT_EQ(toDeviceOption("PID"), DeviceOption::pid);
  const std::pair<const char*, std::int32_t> abbreviations[] = {
      {"PLL", 3}, {"PID", 4}, {"MOD", 5}, {"AWG", 8}, {"DIG", 9}, {"10G", 10},
      {"RUB", 13}, {"BOX", 14}, {"WEB", 16}, {"CNT", 17},
  };
  for (auto [text, code] : abbreviations) {
    EXPECT_EQ(static_cast<std::int32_t>(toDeviceOption(text)), code) << text;
  }
  std::set<std::string> accepted;
  for (std::int32_t code = 0; code <= 26; ++code) {
    for (DeviceFamily family : {family::krt, family::plx}) {
      const std::string name = optionName(DeviceOption(code), family);
      // Parsing takes no family, so the short and the long spelling must both lead back to the
      // same code.
      EXPECT_EQ(static_cast<std::int32_t>(toDeviceOption(name)), code) << name;
      EXPECT_THAT(name, ::testing::MatchesRegex("[A-Z0-9]{2,5}"));
      accepted.insert(name);
    }
  }
  // The set merges names that are equal in both families. 27 codes give 27 texts, and two codes
  // add a second spelling, hence 29.
  EXPECT_EQ(accepted.size(), 29u);
  // The long form of codes 0 and 6 is the short one plus a letter, used by KRT.
  for (DeviceOption option : {DeviceOption::mc, DeviceOption::dm}) {
    const std::string shortName = optionName(option, family::plx);
    const std::string longName = optionName(option, family::krt);
    EXPECT_EQ(shortName.size(), 2u);
    EXPECT_EQ(longName.substr(0, 2), shortName);
    EXPECT_EQ(longName.size(), 3u);
  }
  // Codes outside 0 to 26 give empty text rather than an exception; parsing that empty text would
  // throw.
  EXPECT_EQ(optionName(DeviceOption(27), family::plx), "");
  EXPECT_EQ(optionName(DeviceOption(-1), family::plx), "");
}

TEST(DeviceOptionTest, UnknownTextsFailWithTheirText) {
  EXPECT_THAT([] { toDeviceOption(""); },
              ThrowsMessage<Exception>(StrEq("Empty device option string.")));
  for (const char* text : {"pid", " PID", "PID ", "XYZ"}) {
    EXPECT_THAT([&] { toDeviceOption(text); },
                ThrowsMessage<Exception>(StrEq(std::string("Unknown device option '") + text +
                                               "'.")));
  }
}

TEST(DeviceOptionTest, ParseOptionText) {
  struct Case {
    const char* text;
    std::vector<std::string> options;
  };
  // Whitespace is trimmed at the two ends of the whole text, then the rest is split at newlines
  // and the pieces are left alone. In "\n PID \nPLL" the space before PID goes but the one after
  // it stays. A blank line in the middle survives as an empty piece.
  const Case cases[] = {
      {"", {}},
      {" \n\t\r\n", {}},
      {"PID\nPLL\n", {"PID", "PLL"}},
      {"PID\n\nPLL", {"PID", "", "PLL"}},
      {"PID\r\nPLL", {"PID\r", "PLL"}},
      {"\n PID \nPLL", {"PID ", "PLL"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseDeviceOptions(c.text), c.options) << c.text;
  }
}

TEST(DeviceOptionTest, OptionSetKeepsEachCodeOnceInNameOrder) {
  // MC and MCH are two spellings of one code, and PID is repeated, so five texts leave three
  // options. Iteration follows the names: by code, mc (0) would come before awg (8).
  const DeviceOptions options = makeDeviceOptions({"PID", "AWG", "PID", "MC", "MCH"}, family::plx);
  EXPECT_EQ(options.size(), 3u);
  EXPECT_THAT(std::vector<DeviceOption>(options.begin(), options.end()),
              ElementsAre(DeviceOption::awg, DeviceOption::mc, DeviceOption::pid));
  EXPECT_EQ(optionNamesToString(options, family::plx, ","), "AWG,MC,PID");
  // The family passed to the call decides the spelling, even though this set was built for PLX.
  EXPECT_EQ(optionNamesToString(options, family::krt, ", "), "AWG, MCH, PID");
  EXPECT_EQ(optionNamesToString(DeviceOptions(family::krt), family::krt, ","), "");
}

TEST(DeviceTypeTest, BuiltFromModelNameAndOptionText) {
  const DeviceType type = makeDeviceType("PLXLI", "PID\nAWG\nPID\n");
  EXPECT_EQ(type.modelCode(), DeviceModel::plxli);
  EXPECT_EQ(type.family(), family::plx);
  EXPECT_EQ(type.name(), "PLXLI");
  EXPECT_EQ(optionNamesToString(type.options(), type.family(), ","), "AWG,PID");
  EXPECT_TRUE(type.hasOption(DeviceOption::pid));
  EXPECT_FALSE(type.hasOption(DeviceOption::pll));

  const DeviceType krt = makeDeviceType("KRTLI", "MC");
  // The family derived from the model name governs the stored spelling, so "MC" is kept as "MCH".
  EXPECT_EQ(krt.options().names().begin()->first, "MCH");
  EXPECT_TRUE(krt.isFamily(1));
  // The argument acts as a mask: 3 contains the KRT bit 1, so it matches.
  EXPECT_TRUE(krt.isFamily(3));
  EXPECT_FALSE(krt.isFamily(0));
  EXPECT_FALSE(krt.isWmbliModel());
  EXPECT_TRUE(makeDeviceType("WMBLI", "").isWmbliModel());

  // An unlisted model keeps the family of its prefix, but its own text is lost: the name comes
  // from the code and reads "unknown".
  const DeviceType newModel = makeDeviceType("PLXNEW", "PLL");
  EXPECT_EQ(newModel.modelCode(), DeviceModel::unknown);
  EXPECT_EQ(newModel.family(), family::plx);
  EXPECT_EQ(newModel.name(), "unknown");
}

TEST(DeviceTypeTest, ModelNoneIgnoresOptionTexts) {
  // Without a model the option text is not interpreted, so "XYZ" raises no error here. The unknown
  // model below does have its options parsed and fails.
  for (const char* model : {"", "none"}) {
    const DeviceType type = makeDeviceType(model, "XYZ");
    EXPECT_EQ(type.modelCode(), DeviceModel::none);
    EXPECT_TRUE(type.options().empty());
  }
  EXPECT_THAT([] { makeDeviceType("PLXNEW", "XYZ"); },
              ThrowsMessage<Exception>(StrEq("Unknown device option 'XYZ'.")));
  EXPECT_THAT([] { makeDeviceType("PLX", "PID\n\nPLL"); },
              ThrowsMessage<Exception>(StrEq("Empty device option string.")));
  EXPECT_THAT([] { makeDeviceType("PLX", "PID\r\nPLL"); },
              ThrowsMessage<Exception>(StrEq("Unknown device option 'PID\r'.")));
}

TEST(DeviceTypeTest, DefaultCopyEqualityAndPrinting) {
  const DeviceType none;
  EXPECT_EQ(none.name(), "");
  EXPECT_TRUE(none.isFamily(0));
  EXPECT_FALSE(none.isFamily(1));

  DeviceType copy = makeDeviceType("TVLI", "PLL");
  const DeviceType original = copy;
  copy = makeDeviceType("KRT", "");
  EXPECT_EQ(original.name(), "TVLI");
  EXPECT_TRUE(original.hasOption(DeviceOption::pll));
  // Equality looks at the model and disregards the options.
  EXPECT_EQ(makeDeviceType("PLX", "PID"), makeDeviceType("PLX", "AWG"));
  EXPECT_NE(makeDeviceType("PLX", ""), makeDeviceType("PLXLI", ""));

  std::ostringstream out;
  out << original;
  EXPECT_EQ(out.str(), "TVLI");
}

}  // namespace
}  // namespace qvn
