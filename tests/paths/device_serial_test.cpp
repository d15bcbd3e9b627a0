/*
 * Checks how a device serial is read from text or from the first level of a path, printed and
 * ordered, and which family predicate accepts which number. Text that is not a serial throws an
 * Exception with an exact message, whereas a number too large for 32 bits throws the conversion
 * error of Boost.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "foundation/exception.hpp"
#include "paths/device_serial.hpp"

namespace qvn {
namespace {

using ::testing::ThrowsMessage;
using ::testing::StrEq;

std::string invalid(const std::string& text) {
  return "Invalid device serial supplied ('" + text + "').";
}

TEST(DeviceSerialTest, ThreeTextForms) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"dev1234", 1234}, {"DEV1234", 1234}, {"Dev1234", 1234}, {"dEV1234", 1234},
      {"1234", 1234},    {"0", 0},          {"dev0012", 12},   {"4294967295", 4294967295u},
      {"DEV4294967295", 4294967295u},
  };
  for (auto [text, number] : cases) {
    const DeviceSerial serial(text);
    // Printing goes from the number, not the text: dev0012 becomes DEV12, without its zeros.
    EXPECT_EQ(serial.number(), number) << text;
    EXPECT_EQ(serial.toString(), "DEV" + std::to_string(number)) << text;
    EXPECT_EQ(serial.toLowercaseString(), "dev" + std::to_string(number)) << text;
  }
}

TEST(DeviceSerialTest, RefusedTexts) {
  EXPECT_THAT([] { DeviceSerial(""); },
              ThrowsMessage<Exception>(StrEq("Empty device serial supplied.")));
  // Blanks, signs, a bare or doubled prefix and trailing letters are refused; the whole text must
  // be digits after at most one prefix.
  for (const char* text : {"dev", "DEV", "dev12a", "12a", " 1234", "1234 ", "dev 12", "+12", "-12",
                           "qv", "de", "devdev1"}) {
    EXPECT_THAT([&] { DeviceSerial{text}; }, ThrowsMessage<Exception>(StrEq(invalid(text))))
        << text;
  }
  // Overflow is the conversion's own error, not a library exception.
  for (const char* text : {"4294967296", "dev4294967296", "99999999999999999999999"}) {
    // 4294967296 is 2^32, one more than the largest serial; it passes the format check and fails
    // on conversion.
    EXPECT_THROW(DeviceSerial{text}, boost::bad_lexical_cast) << text;
    EXPECT_THROW(DeviceSerial::fromPath(std::string("/") + text + "/x"), boost::bad_lexical_cast);
  }
}

TEST(DeviceSerialTest, FromPath) {
  // Empty levels are skipped, so leading and doubled slashes do not count.
  for (const char* path : {"/dev1234/demods/0", "dev1234", "//dev1234//x", "/1234/x", "/DEV1234"}) {
    EXPECT_EQ(DeviceSerial::fromPath(path).number(), 1234u) << path;
  }
  for (const char* path : {"", "/", "///"}) {
    EXPECT_THAT([&] { DeviceSerial::fromPath(path); },
                ThrowsMessage<Exception>(
                    StrEq(std::string("Can't extract device serial from path ") + path)));
  }
  EXPECT_THAT([] { DeviceSerial::fromPath("/qv/about/revision"); },
              ThrowsMessage<Exception>(StrEq(invalid("qv"))));
  EXPECT_THAT([] { DeviceSerial::fromPath("/de/x"); },
              ThrowsMessage<Exception>(StrEq(invalid("de"))));
}

TEST(DeviceSerialTest, OrderAndEqualityIgnoreTheCache) {
  const DeviceSerial a("dev7");
  const DeviceSerial b("7");
  // Called on one of the two alone, so that comparing any text kept by it would make them differ.
  a.toString();
  EXPECT_EQ(a, b);
  EXPECT_LT(DeviceSerial("9"), DeviceSerial("10"));
  EXPECT_FALSE(DeviceSerial("10") < DeviceSerial("9"));
  std::map<DeviceSerial, int> bySerial{{DeviceSerial("dev20"), 1}, {DeviceSerial("3"), 2}};
  // As text DEV20 would come before DEV3; the map must order by number.
  EXPECT_EQ(bySerial.begin()->first.toString(), "DEV3");
  const DeviceSerial copy = a;
  EXPECT_EQ(copy.toString(), "DEV7");
}

TEST(DeviceSerialTest, SplitPathLevels) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/a//b/", {"a", "b"}},
      {"", {}},
      {"///", {}},
      {"dev1/demods/0", {"dev1", "demods", "0"}},
      {"x", {"x"}},
  };
  for (const auto& [path, levels] : cases) {
    std::vector<std::string> found;
    for (std::string_view level : splitPathLevels(path)) {
      found.emplace_back(level);
    }
    EXPECT_EQ(found, levels) << path;
  }
  const std::string path = "/ab/c";
  // The levels are views into the path, not copies, so the path must outlive them; skipping the
  // slash puts the first at index 1.
  EXPECT_EQ(splitPathLevels(path).begin()->data(), path.data() + 1);
}

TEST(DeviceSerialTest, FamilyRanges) {
  using Predicate = std::function<bool(std::uint32_t)>;
  const std::map<std::string, Predicate> predicates = {
      {"KRT", isKrtSerial},   {"PLX", isPlxSerial},       {"TV", isTvSerial},
      {"NORAX", isNoraxSerial}, {"RYLE", isRyleSerial},   {"WMB", isWmbSerial},
      {"WMBACC", isWmbaccSerial}, {"DZN", isDznSerial},
  };
  // Both ends of the ranges are tested, and KRT and PLX have two ranges each. An empty name, as
  // for 14000, means that no predicate may accept the serial.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "KRT"},       {1999, "KRT"},    {2000, "PLX"},     {2999, "PLX"},  {3000, "TV"},
      {7999, "TV"},     {8000, "NORAX"},  {9999, "NORAX"},   {10000, "RYLE"}, {11999, "RYLE"},
      {12000, "WMB"},   {13999, "WMB"},   {14000, ""},       {15999, ""},    {16000, "WMBACC"},
      {17999, "WMBACC"}, {18000, "KRT"},  {19999, "KRT"},    {20000, "PLX"}, {21999, "PLX"},
      {22000, "DZN"},   {23999, "DZN"},   {24000, ""},       {4294967295u, ""},
  };
  for (auto [serial, family] : cases) {
    // Runs all predicates on the serial, so overlapping families would fail too.
    for (const auto& [name, predicate] : predicates) {
      EXPECT_EQ(predicate(serial), name == family) << serial << " " << name;
    }
  }
}

}  // namespace
}  // namespace qvn
