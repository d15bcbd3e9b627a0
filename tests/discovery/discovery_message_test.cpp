/*
 * Pins down the JSON form of discovery messages in both directions: the exact text of a serialized
 * request, and how headers, devices, servers and whole answers are read. Reading is lenient
 * throughout these cases, so a member of the wrong type or range turns into a default or a
 * truncated value and does not throw. The rules differ between members, and between a number and
 * the same number given as text, which is why the tables list both forms.
 */
#include "discovery/discovery_message.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

DiscoveryJson parse(const std::string& text) { return DiscoveryJson::parse(text); }

// Adds the braces, so an empty argument stands for an empty object and shows the defaults.
DiscoveredDevice device(const std::string& members) {
  return DiscoveredDevice::fromJson(parse("{" + members + "}"));
}

TEST(DiscoveryMessageTest, RequestsAreCompactWithMembersInOrder) {
  struct Case {
    std::uint32_t sections;
    std::vector<std::string> devices;
    std::vector<std::string> servers;
    std::string expected;
  };
  // In sections, 1 stands for devices and 2 for servers, so 3 writes both and 0 writes neither,
  // whatever the lists hold. Empty names are left out, but a chosen section is still written as
  // [].
  const Case cases[] = {
      {2, {}, {}, R"({"request":"qv-discovery-request","version":"3","id":"h-1","servers":[]})"},
      {0, {"a"}, {"b"}, R"({"request":"qv-discovery-request","version":"3","id":"h-1"})"},
      {3, {"a", "", "b"}, {""},
       R"({"request":"qv-discovery-request","version":"3","id":"h-1","devices":["a","b"],"servers":[]})"},
  };
  for (const auto& c : cases) {
    DiscoveryMessage message(3, "h-1", c.sections, c.devices, c.servers);
    EXPECT_EQ(message.sections(), c.sections);
    EXPECT_EQ(message.serialize(), c.expected);
  }
  DiscoveryMessage message(3, "h-1", 0, {}, {});
  // The cases above leave this member alone and it does not appear; once set it is written last,
  // as text.
  message.minDiscoveryVersion = 2;
  message.kind = DiscoveryMessageKind::Unknown;
  EXPECT_EQ(message.serialize(),
            R"({"request":"","version":"3","id":"h-1","minDiscoveryVersion":"2"})");
}

TEST(DiscoveryMessageTest, HeaderReadsKindsAndVersionTexts) {
  struct Case {
    std::string json;
    DiscoveryMessageKind kind;
    std::uint32_t version;
  };
  // The version counts only as text, so the number 3 reads as 0. A leading blank and trailing
  // letters are tolerated (" 3abc" gives 3), "-1" wraps round to 4294967295, and 2^32 does not fit
  // and gives 0. Kinds must match in case.
  const Case cases[] = {
      {R"({"request":"qv-discovery-answer","version":3})", DiscoveryMessageKind::Answer, 0},
      {R"({"request":"qv-discovery-identify","version":"4"})", DiscoveryMessageKind::Identify, 4},
      {R"({"request":"QV-DISCOVERY-ANSWER"})", DiscoveryMessageKind::Unknown, 0},
      {R"({"request":"qv-discovery-request","version":" 3abc"})", DiscoveryMessageKind::Request, 3},
      {R"({"version":"-1"})", DiscoveryMessageKind::Unknown, 4294967295u},
      {R"({"version":"4294967296"})", DiscoveryMessageKind::Unknown, 0},
      {R"({"version":"abc"})", DiscoveryMessageKind::Unknown, 0},
  };
  for (const auto& c : cases) {
    const DiscoveryHeader header = parseDiscoveryHeader(parse(c.json));
    EXPECT_EQ(header.kind, c.kind) << c.json;
    EXPECT_EQ(header.version, c.version) << c.json;
  }
  const auto header = parseDiscoveryHeader(
      parse(R"({"id":"x","origin":"o","minDiscoveryVersion":"2"})"));
  EXPECT_EQ(header.id, "x");
  EXPECT_EQ(header.origin, "o");
  EXPECT_EQ(header.minDiscoveryVersion, 2u);
}

TEST(DiscoveryMessageTest, AvailableFollowsTheBooleanRule) {
  // A number is true when it is a nonzero integer, so 5 counts and 1.0 does not. A text is true
  // only when its integer value is 1: "+001" passes, "10" and "true" fail.
  const std::pair<std::string, bool> cases[] = {
      {R"("available":5)", true},       {R"("available":"1")", true},
      {R"("available":"+001")", true},  {R"("available":"-1")", false},
      {R"("available":"10")", false},   {R"("available":"true")", false},
      // Guards against a JSON true read as false: an available device shown as taken.
      {R"("available":true)", true},    {R"("available":false)", false},
      {R"("available":0)", false},      {R"("available":1.0)", false},
      {R"("other":1)", false},
  };
  for (const auto& [members, expected] : cases) {
    EXPECT_EQ(device(members).available, expected) << members;
  }
}

TEST(DiscoveryMessageTest, DeviceTextsAndNumbers) {
  EXPECT_EQ(device(R"("owner":"NONE")").owner, "");
  EXPECT_EQ(device(R"("owner":"lab")").owner, "lab");
  EXPECT_EQ(device(R"("status":"free")").status, "Available");
  // Only the exact lower-case word is replaced; other spellings pass through unchanged.
  EXPECT_EQ(device(R"("status":"FREE")").status, "FREE");
  EXPECT_EQ(device("").minServRev, -1);
  // Zero, as a number or as text, means the same as a missing revision.
  EXPECT_EQ(device(R"("minServRev":0)").minServRev, -1);
  EXPECT_EQ(device(R"("minServRev":"0")").minServRev, -1);
  EXPECT_EQ(device(R"("minServRev":12)").minServRev, 12);
  // Unlike in the header's version, a trailing letter spoils the whole number here.
  EXPECT_EQ(device(R"("statusFlags":"12a")").statusFlags, 0);
  EXPECT_EQ(device(R"("statusFlags":"-3")").statusFlags, -3);
  // 4294967297 is 2^32 + 1; the lower 32 bits are kept, which leaves 1.
  EXPECT_EQ(device(R"("statusFlags":4294967297)").statusFlags, 1);
  EXPECT_EQ(device(R"("lastRefresh":9223372036854775807)").lastRefresh, INT64_MAX);
  // One past the largest signed 64-bit value gives 0 and does not wrap to a negative number.
  EXPECT_EQ(device(R"("lastRefresh":9223372036854775808)").lastRefresh, 0);
  EXPECT_EQ(device(R"("serial":"dev1\u0000tail")").serial, "dev1");
  EXPECT_EQ(device(R"("serial":12)").serial, "");

  const auto interfaces = device(R"("interfaces":["usb","1GbE","foo",5],"connected":"PCIe")");
  // Names match in any case, an unrecognized name is kept as the value unknown, and the 5 adds no
  // further value to the set.
  EXPECT_EQ(interfaces.interfaces, (std::set<DeviceInterface>{device_interface::usb,
                                                              device_interface::gbe1,
                                                              device_interface::unknown}));
  EXPECT_EQ(interfaces.connected, device_interface::pcie);
  EXPECT_FALSE(interfaces.notConnected());
  EXPECT_TRUE(device("").notConnected());
  EXPECT_EQ(deviceInterfaceText(0), "");
  // The values are bits that can be combined; the text names them separated by commas.
  EXPECT_EQ(deviceInterfaceText(device_interface::usb | device_interface::gbe1), "USB,1GbE");
}

TEST(DiscoveryMessageTest, ServerPortAndAddresses) {
  // A number is cut to 16 bits, 70000 - 65536 = 4464, whereas a text out of range gives 0.
  const std::pair<std::string, std::uint16_t> ports[] = {
      {R"({"port":70000})", 4464}, {R"({"port":"70000"})", 0}, {R"({"port":"8004"})", 8004}};
  for (const auto& [json, port] : ports) {
    EXPECT_EQ(DiscoveredServer::fromJson(parse(json)).port, port) << json;
  }
  auto server = DiscoveredServer::fromJson(
      parse(R"({"type":"DataServer","addresses":["10.0.0.1",7],"devices":{"serial":"x"}})"));
  EXPECT_TRUE(server.isDataServer());
  // An element that is not a text keeps its place as an empty string, so the count matches the
  // list received.
  EXPECT_EQ(server.addresses, (std::vector<std::string>{"10.0.0.1", ""}));
  // An object where an array belongs reads as an empty list; it is not taken as a single device.
  EXPECT_TRUE(server.devices.empty());
  EXPECT_TRUE(DiscoveredServer::fromJson(parse(R"({"addresses":"x"})")).addresses.empty());
}

TEST(DiscoveryMessageTest, AnswerSkipsElementsThatAreNotObjects) {
  const auto answer = parseDiscoveryAnswer(parse(R"({
    "request":"qv-discovery-answer","version":"3",
    "devices":[1,{"serial":"dev1"},"x",{"serial":"dev2"}],
    "servers":[null,{"uid":"s1","devices":[[],{"serial":"dev3"}]},{"uid":"s2"}]})"));
  EXPECT_EQ(answer.kind, DiscoveryMessageKind::Answer);
  ASSERT_EQ(answer.devices.size(), 2u);
  // The index counts accepted objects only: the skipped 1 and "x" leave no gap.
  EXPECT_EQ(answer.devices[1].serial, "dev2");
  ASSERT_EQ(answer.servers.size(), 2u);
  EXPECT_EQ(answer.servers[0].uid, "s1");
  ASSERT_EQ(answer.servers[0].devices.size(), 1u);
  EXPECT_EQ(answer.servers[0].devices[0].serial, "dev3");
  EXPECT_TRUE(parseDiscoveryAnswer(parse(R"({"devices":{"serial":"x"}})")).devices.empty());
}

}  // namespace
}  // namespace qvn
