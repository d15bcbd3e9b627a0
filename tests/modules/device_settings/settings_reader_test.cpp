/*
 * Follows a settings entry from the parsed tree to the device: choosing it, mapping listed node
 * paths to keys of the file, ordering and typing the nodes, comparing it with the current device,
 * and setting the values. The early tests call these steps one at a time on small inputs.
 * LoadDeviceSettingsTest then runs whole loads against a simulated server and judges them by the
 * values in the server's model, the calls recorded on the connection and the captured log. Its
 * load helper clears the recorded calls first, so they describe the latest load, while model
 * values carry over between loads within a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "modules/device_settings/settings_reader.hpp"
#include "modules/device_settings/vector_bytes.hpp"
#include "session/session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/nesting_cases.hpp"

namespace qvn {
namespace {

namespace pt = boost::property_tree;
using test::bytesOf;

// Whitespace is trimmed and condensed by this flag, the same one the reference tree in the scan
// tests is read with.
pt::ptree parseXml(const std::string& text) {
  std::istringstream in(text);
  pt::ptree tree;
  pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
  return tree;
}

std::vector<std::string> pathsOf(const std::vector<SettingsNodeEntry>& entries) {
  std::vector<std::string> paths;
  for (const SettingsNodeEntry& entry : entries) {
    paths.push_back(entry.path);
  }
  return paths;
}

TEST(FindDeviceSettingsTest, PicksByAttributeOrTakesTheSingleEntry) {
  // The element named other carries a matching deviceType ahead of dev9, so a search that ignored
  // element names would stop at it.
  const pt::ptree tree = parseXml(
      "<settings><deviceSettings deviceType='TVLI' deviceSerial='dev8'><a>1</a></deviceSettings>"
      "<other deviceType='KRTLI'/><deviceSettings><a>2</a></deviceSettings>"
      "<deviceSettings deviceType='KRTLI' deviceSerial='dev9'><a>3</a></deviceSettings>"
      "<deviceSettings deviceType='KRTLI' deviceSerial='dev10'><a>4</a></deviceSettings>"
      "</settings>");
  const auto valueOf = [&](const char* attribute, const char* value) {
    const pt::ptree* found = findDeviceSettings(tree, "deviceSettings", attribute, value);
    return found != nullptr ? found->get<std::string>("a") : "none";
  };
  EXPECT_EQ(valueOf("deviceType", "KRTLI"), "3") << "the first match";
  EXPECT_EQ(valueOf("deviceSerial", "dev10"), "4");
  EXPECT_EQ(valueOf("deviceSerial", "unknown"), "2") << "a missing attribute reads unknown";
  // Values are compared in their letter case, and with several entries a miss gives null rather
  // than a fallback.
  EXPECT_EQ(valueOf("deviceSerial", "DEV8"), "none");

  // A single entry is taken without regard to the attribute: it says X although TVLI is asked for.
  // It is also the document's root here, not a child of settings.
  const pt::ptree single = parseXml("<deviceSettings deviceType='X'><a>5</a></deviceSettings>");
  EXPECT_EQ(findDeviceSettings(single, "deviceSettings", "deviceType", "TVLI")->get<int>("a"), 5);
  // The parsed tree is a temporary, so the returned pointer may be compared within this statement
  // but not kept.
  EXPECT_EQ(findDeviceSettings(parseXml("<ui/>"), "deviceSettings", "deviceType", "X"), nullptr);
}

TEST(SettingsElementKeyTest, ListedPathsMapToTheWrittenKeys) {
  // The key is in lower case, the device's own prefix is dropped whatever its letter case, and a
  // purely numeric part gets ch in front, so 0 becomes ch0. In the last line the path belongs to a
  // device other than the one given, so its name stays and the leading slash turns into a dot.
  EXPECT_EQ(settingsElementKey("/DEV8/DEMODS/0/RATE", "dev8"), "demods.ch0.rate");
  EXPECT_EQ(settingsElementKey("/dev8/qas/0/rotations/12", "dev8"), "qas.ch0.rotations.ch12");
  EXPECT_EQ(settingsElementKey("/dev8/sigouts/0/on", "dev9"), ".dev8.sigouts.ch0.on");
}

TEST(OrderExtRefNodesTest, EachDemodSelectComesBeforeItsEnable) {
  const auto ordered = [](std::vector<std::string> paths) {
    std::vector<SettingsNodeEntry> entries;
    for (std::string& path : paths) {
      entries.push_back({std::move(path), "Integer (64 bit)"});
    }
    orderExtRefNodes(entries);
    return pathsOf(entries);
  };
  using Paths = std::vector<std::string>;
  // The enable and its select trade places instead of one being inserted before the other: they
  // stand at indexes 0 and 2 here, so /DEV8/A keeps index 1.
  EXPECT_EQ(ordered({"/DEV8/EXTREFS/0/ENABLE", "/DEV8/A", "/DEV8/EXTREFS/0/DEMODSELECT",
                     "/DEV8/EXTREFS/1/ENABLE", "/DEV8/EXTREFS/1/DEMODSELECT"}),
            (Paths{"/DEV8/EXTREFS/0/DEMODSELECT", "/DEV8/A", "/DEV8/EXTREFS/0/ENABLE",
                   "/DEV8/EXTREFS/1/DEMODSELECT", "/DEV8/EXTREFS/1/ENABLE"}));
  EXPECT_EQ(ordered({"/DEV8/EXTREFS/1/ENABLE", "/DEV8/EXTREFS/1/DEMODSELECT"}),
            (Paths{"/DEV8/EXTREFS/1/ENABLE", "/DEV8/EXTREFS/1/DEMODSELECT"}))
      << "without EXTREFS/0/ENABLE nothing moves";
  EXPECT_EQ(ordered({"/DEV8/EXTREFS/0/DEMODSELECT", "/DEV8/EXTREFS/0/ENABLE"}),
            (Paths{"/DEV8/EXTREFS/0/DEMODSELECT", "/DEV8/EXTREFS/0/ENABLE"}));
  EXPECT_EQ(ordered({"/dev8/extrefs/0/enable", "/dev8/extrefs/0/demodselect"}),
            (Paths{"/dev8/extrefs/0/enable", "/dev8/extrefs/0/demodselect"}))
      << "the suffixes are compared in their letter case";
}

TEST(SwitchOffPatternTest, FollowsFamilyAndOptions) {
  const std::string base = ".*/SIGOUTS/.*/AUTORANGE|.*/EXTREFS/.*/ENABLE";
  const std::string pll = "|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|.*/PLLS/.*/AUTOBW";
  const std::string pid = "|.*/PIDS/.*/ENABLE";
  // Patterns are compared as whole strings, so the order of the alternatives counts although it
  // would not change what they match. For PLXLI the PLL option alone adds nothing, while PID
  // brings the PID part followed by the PLL part. For KRTLI each of the two options adds its own
  // part, with PLL ahead of PID.
  const struct {
    const char* model;
    std::vector<std::string> options;
    std::string pattern;
  } cases[] = {
      {"PLXLI", {}, base},
      {"PLXLI", {"PLL"}, base},
      {"PLXLI", {"PID"}, base + pid + pll},
      {"KRTLI", {"PLL", "PID"}, base + pll + pid},
      {"KRTLI", {"PID"}, base + pid},
      {"TVLI", {"IMP", "BOX"}, base + "|.*/IMPS/.*/ENABLE|.*/INPUTPWAS/.*/INPUTINTERLOCK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switchOffPattern(DeviceType(c.model, c.options)), c.pattern) << c.model;
  }
}

TEST(ParseSettingsListingTest, TakesTypesInOrderAndNamesWhatBreaksTheRules) {
  // B is listed before A, so a parser that sorted members by key would return them swapped. The
  // delimiter j in the raw string is needed because the type "Integer (64 bit)" contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  const auto entries = parseSettingsListing(
      R"j({"/DEV8/B": {"Type": "Double", "Unit": "V"}, "/DEV8/A": {"Type": "Integer (64 bit)"}})j");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "/DEV8/B");
  EXPECT_EQ(entries[0].type, "Double");
  EXPECT_EQ(entries[1].type, "Integer (64 bit)");
  const std::pair<const char*, const char*> broken[] = {
      {"[]", "The settings listing is not an object"},
      // Values inside a listing that is an array marked members that were never made.
      {"[6]", "The settings listing is not an object"},
      {R"([{"Type": "Double"}])", "The settings listing is not an object"},
      {R"({"/DEV8/A": 1})", "The listing of '/DEV8/A' is not an object"},
      {R"({"/DEV8/A": {"Unit": "V"}})", "The listing of '/DEV8/A' has no \"Type\""},
      {R"({"/DEV8/A": {"Type": 3}})", "The \"Type\" of '/DEV8/A' is not a string"},
  };
  for (const auto& [json, message] : broken) {
    try {
      parseSettingsListing(json);
      ADD_FAILURE() << json;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Nesting counts every container that opens, the listing's own object included:
// 32 levels are taken, 33 refused, whatever the innermost holds.
TEST(ParseSettingsListingTest, ListingsNestedDeeperThan32LevelsAreRefused) {
  for (const test::NestingCase& c : test::kNestingAround32) {
    // The listing's object and the node's object are the first two levels, so a case of 32 levels
    // leaves 30 for nestedArrays. The extra member Deep is otherwise ignored, and one entry comes
    // back.
    const std::string json = R"({"/DEV8/A": {"Type": "Double", "Deep": )" +
                             test::nestedArrays(c.levels - 2, c.innermost) + "}}";
    try {
      EXPECT_EQ(parseSettingsListing(json).size(), 1u);
      // The flag is checked on both ways out, so a listing that is accepted when it should be
      // refused fails as surely as the reverse.
      EXPECT_TRUE(c.taken) << c.levels << " levels, innermost '" << c.innermost << "'";
    } catch (const Exception& e) {
      EXPECT_FALSE(c.taken) << c.levels << " levels: " << e.what();
      EXPECT_STREQ(e.what(), "The settings listing nests deeper than 32 levels.");
    }
  }
}

TEST(CheckDeviceSettingsTest, WarnsAboutTypeSerialAndOptions) {
  const test::LogCapture log;
  const DeviceType current("TVLI", {"PID", "IMP"});
  // PID is on the device and stays silent, MOD is known but not on the device, and NOPE is
  // unknown. NOPE is reported although its element is named x, so the element's name does not
  // matter. DEMODX, XPLL, KRTPA and KRTTA cause no message although the current device was not
  // given them.
  checkDeviceSettings(
      parseXml("<e deviceType='TVLI' deviceSerial='dev8'><options><option>PID</option>"
               "<option>MOD</option><x>NOPE</x><option>DEMODX</option><option>XPLL</option>"
               "<option>KRTPA</option><option>KRTTA</option></options></e>")
          .get_child("e"),
      "dev8", current);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Current device does not have the option 'MOD' which is present in the settings file",
                "Unknown option ('NOPE') found in the settings file. Consider upgrading to a newer "
                "Orvion version."}));

  // A fresh capture keeps the messages of this check apart from those above. An absent type is
  // reported as unknown and an absent serial as <unknown>, where the brackets belong to the text.
  const test::LogCapture bare;
  checkDeviceSettings(parseXml("<e><options/></e>").get_child("e"), "dev9", current);
  EXPECT_EQ(bare.messages(),
            (std::vector<std::string>{
                "Current device type 'TVLI' does not match the one saved in the settings file: "
                "'unknown'",
                "Current device serial 'dev9' differs from the one saved in the settings file: "
                "'<unknown>'"}));
  // An empty options element is accepted above, but the element itself is required: without it the
  // lookup throws.
  EXPECT_THROW(checkDeviceSettings(parseXml("<e/>").get_child("e"), "dev9", current),
               pt::ptree_bad_path);
}

// Loads of hand-written entries onto simulated devices.
class LoadDeviceSettingsTest : public ::testing::Test {
 protected:
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    // A device is given as serial, type and options, with the options joined by plus signs. The
    // two differ in what the tests need: the TVLI one takes scalars by their listed type, the
    // KRTLI one takes them as doubles.
    options.devices = {"dev2345:TVLI:PID+IMP+BOX", "dev1000:KRTLI:PLL"};
    return options;
  }

  // Loads an entry holding the leaves below "nodes".
  void load(const std::string& device, const std::string& leaves) {
    // The entry claims TVLI for dev1000 as well, and the load of that KRTLI device still goes
    // through.
    const pt::ptree tree = parseXml("<deviceSettings deviceType='TVLI' deviceSerial='" + device +
                                    "'><options/><nodes>" + leaves + "</nodes></deviceSettings>");
    on.connection->calls.clear();
    loadDeviceSettings(*on.session, tree.get_child("deviceSettings"), device);
  }

  // Matches are returned in call order. The fragment is sought in the whole recorded text, so it
  // can name the setter as well as the path.
  std::vector<std::string> callsNaming(const std::string& fragment) {
    std::vector<std::string> found;
    for (const std::string& call : on.connection->calls) {
      if (call.find(fragment) != std::string::npos) {
        found.push_back(call);
      }
    }
    return found;
  }

  // GoogleTest builds a new fixture object for each test, so stored values and refused paths do
  // not reach the next one.
  test::SessionOnSimServer on{options()};
};

TEST_F(LoadDeviceSettingsTest, ScalarsFollowTheListedTypes) {
  const test::LogCapture log;
  load("dev2345",
       "<dios><ch0><output>-2.7</output></ch0></dios>"
       "<demods><ch1><harmonic>2.7</harmonic><phaseshift>0.10000000000000001</phaseshift>"
       "<order>nan</order><timeconstant>fast</timeconstant></ch1></demods>");
  // Integer nodes drop the fraction toward zero: -2.7 becomes -2 and 2.7 becomes 2, where rounding
  // would give -3 and 3.
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/dios/0/output")), -2);
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/demods/1/harmonic")), 2);
  EXPECT_EQ(std::get<double>(on.modelValue("/dev2345/demods/1/phaseshift")), 0.1);
  // Both nan and fast read as NaN, and a NaN scalar is skipped before a set is sent, so the node
  // keeps the 4 it had.
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/demods/1/order")), 4);
  EXPECT_TRUE(callsNaming("demods/1/order").empty());
  EXPECT_TRUE(callsNaming("demods/1/timeconstant").empty());
  // A node that the file lacks is logged, whereas one whose text gives no number is passed over
  // without a message.
  EXPECT_TRUE(log.contains("Path 'demods.ch0.rate' not found in settings file."));
  EXPECT_FALSE(log.contains("demods.ch1.order"));
  EXPECT_FALSE(log.contains("demods.ch1.timeconstant"));

  // Past the ends of the 64-bit range an integer node keeps its value.
  load("dev2345", "<pids><ch0><input>1e19</input></ch0><ch1><input>-inf</input></ch1></pids>");
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/pids/0/input")), 0);
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/pids/1/input")), 0);
  // The message shows the value as rewritten from the number, which turns the file's 1e19 into
  // 1e+19.
  EXPECT_TRUE(log.contains("Error setting the value '1e+19' to the path '/dev2345/pids/0/input' - ignored."));
  EXPECT_TRUE(log.contains("Error setting the value '-inf' to the path '/dev2345/pids/1/input' - ignored."));

  // An integer for a text node: the server's refusal ends the load at its sync.
  EXPECT_THROW(load("dev2345", "<awgs><ch0><sequencer><program>5</program></sequencer></ch0></awgs>"),
               QVAPIException);
  EXPECT_TRUE(log.contains("Unexpected settings type: String . Will treat it as Integer."));
}

TEST_F(LoadDeviceSettingsTest, AutomaticsAreSwitchedOffFirst) {
  // These switches are stored straight into the server's model and so leave no recorded calls. The
  // entry loaded below names none of them, and they still have to end at 0.
  on.server.model().store("/dev2345/sigouts/1/autorange", std::int64_t{1});
  on.server.model().store("/dev2345/pids/1/enable", std::int64_t{1});
  on.server.model().store("/dev2345/imps/0/enable", std::int64_t{1});
  load("dev2345", "<inputpwas><ch1><inputinterlock>1</inputinterlock></ch1></inputpwas>");
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/sigouts/1/autorange")), 0);
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/pids/1/enable")), 0);
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/imps/0/enable")), 0);
  // This node matches the switch-off pattern too. It ends at 1 because the file's value is set
  // after the switching off; the reverse order would leave 0.
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/inputpwas/1/inputinterlock")), 1);
  // The device has the PID option, but PID pulls in the PLL nodes for PLXLI, not for this family.
  EXPECT_TRUE(callsNaming("/plls/").empty());

  load("dev2345", "<extrefs><ch0><enable>1</enable><demodselect>3</demodselect></ch0></extrefs>");
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev2345/extrefs/0/enable")), 1);
  // The listing is in lower case: its order stands.
  EXPECT_EQ(callsNaming("/extrefs/0/"),
            (std::vector<std::string>{"setIntegerData /dev2345/extrefs/0/enable",
                                      "setIntegerData /dev2345/extrefs/0/enable",
                                      "setIntegerData /dev2345/extrefs/0/demodselect"}));
}

TEST_F(LoadDeviceSettingsTest, AKrtDeviceTakesEveryScalarAsADouble) {
  load("dev1000", "<demods><ch0><order>3</order></ch0></demods>");
  EXPECT_EQ(callsNaming("demods/0/order"),
            std::vector<std::string>{"setDoubleData /dev1000/demods/0/order"});
  // The call carried a double, yet the model holds an integer, so the server converts to the
  // node's own type.
  EXPECT_EQ(std::get<std::int64_t>(on.modelValue("/dev1000/demods/0/order")), 3);
  // Switching off uses the integer setter even on this device; the rule about doubles applies to
  // the values loaded from the file.
  EXPECT_EQ(callsNaming("setIntegerData /dev1000/plls/0/enable").size(), 1u)
      << "switched off with the PLL option";
}

TEST_F(LoadDeviceSettingsTest, VectorAndComplexLeaves) {
  // The leaves vary how a type is stated and what it holds: asciiz by name and by number, 300 and
  // -1 reduced to the bytes 44 and 255, and an empty element that must still arrive as a vector of
  // doubles with no data.
  load("dev2345",
       "<raw><settings><vectors>"
       "<ch0 vectortype='asciiz'>ab</ch0><ch1 vectortype='6'>cd</ch1>"
       "<ch2 vectortype='5'>0.5,-1</ch2><ch3 vectortype='uint8'>300,-1</ch3>"
       "<ch4 vectortype='complex_double'>1|-2</ch4><ch5 vectortype='double'/>"
       "</vectors></settings></raw>"
       "<qas><ch0><rotations><ch1 complextype='x'><real>0.5</real><imag>-3</imag></ch1>"
       "</rotations></ch0></qas>");
  const auto vector = [&](int n) {
    return std::get<simserver::VectorValue>(
        on.modelValue("/dev2345/raw/settings/vectors/" + std::to_string(n)));
  };
  EXPECT_EQ(vector(0), (simserver::VectorValue{6, {'a', 'b'}})) << "sent without the NUL";
  EXPECT_EQ(vector(1), (simserver::VectorValue{6, {'c', 'd'}}));
  EXPECT_EQ(vector(2), (simserver::VectorValue{5, bytesOf<double>({0.5, -1})}));
  EXPECT_EQ(vector(3), (simserver::VectorValue{0, {44, 255}}));
  // One complex element is 16 bytes, the real part first, so it equals the bytes of the two
  // doubles 1 and -2.
  EXPECT_EQ(vector(4), (simserver::VectorValue{8, bytesOf<double>({1, -2})}));
  EXPECT_EQ(vector(5), (simserver::VectorValue{5, {}}));
  // The complextype here is x, which names no type, and the value is still built from the real and
  // imag parts.
  EXPECT_EQ(std::get<std::complex<double>>(on.modelValue("/dev2345/qas/0/rotations/1")),
            std::complex<double>(0.5, -3));
}

// Guards against a load that stopped at the first node it could not set and
// left the rest of the device unrestored: each bad node is passed over and
// named, with its reason, once every other node is set.
TEST_F(LoadDeviceSettingsTest, FailuresThatEndTheLoadAndThoseThatAreLogged) {
  // A load that does not throw gives an empty text, which fails the comparison with the expected
  // message.
  const auto failure = [&](const std::string& nodes) {
    try {
      load("dev2345", nodes);
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Four different causes are mixed: a complex leaf without its imag part, one with a real part
  // that is no number, a vector with a bad element and a vector with an unknown type name. The
  // message names the qas nodes first although the entry has raw first, so its order is not that
  // of the file.
  EXPECT_EQ(failure("<raw><settings><vectors><ch0 vectortype='double'>abc</ch0>"
                    "<ch1 vectortype='doubles'>1</ch1><ch2 vectortype='double'>2.5</ch2>"
                    "</vectors></settings></raw><qas><ch0><rotations><ch0 complextype='double'>"
                    "<real>1</real></ch0><ch1 complextype='double'><real>x</real><imag>1</imag>"
                    "</ch1></rotations></ch0></qas>"),
            "4 settings of dev2345 could not be loaded (every other one was): "
            "'/dev2345/qas/0/rotations/0' (No such node (imag)), "
            "'/dev2345/qas/0/rotations/1' (conversion of data to type \"d\" failed), "
            "'/dev2345/raw/settings/vectors/0' (invalid stod argument), "
            "'/dev2345/raw/settings/vectors/1' (Unrecognised text found while converting to QVVectorElementType_enum)");
  EXPECT_EQ(std::get<simserver::VectorValue>(on.modelValue("/dev2345/raw/settings/vectors/2")),
            (simserver::VectorValue{5, bytesOf<double>({2.5})}));
  // An entry without nodes is refused as a whole by Boost's own exception rather than summed up
  // per node. The function is called directly because the load helper always writes a nodes
  // element.
  const pt::ptree noNodes = parseXml("<e><options/></e>");
  EXPECT_THROW(loadDeviceSettings(*on.session, noNodes.get_child("e"), "dev2345"),
               pt::ptree_bad_path);

  const test::LogCapture log;
  // These two failures are of the logged kind: a type code without support and a set that the
  // server refuses each leave a message, and the load returns without throwing. The good vector
  // behind them has to arrive all the same.
  on.server.model().refuseSets("/dev2345/raw/settings/vectors/1");
  load("dev2345",
       "<raw><settings><vectors><ch0 vectortype='12'>1</ch0><ch1 vectortype='uint8'>1</ch1>"
       "<ch2 vectortype='uint8'>7</ch2></vectors></settings></raw>");
  on.server.model().allowSets();
  EXPECT_TRUE(log.contains("Unsupported CoreVectorData type 12 found while loading settings "
                           "/dev2345/raw/settings/vectors/0"));
  EXPECT_TRUE(log.contains("Error writing vector setting to the path "
                           "'/dev2345/raw/settings/vectors/1' - ignored."));
  EXPECT_EQ(std::get<simserver::VectorValue>(on.modelValue("/dev2345/raw/settings/vectors/2")),
            (simserver::VectorValue{0, {7}}));
}

}  // namespace
}  // namespace qvn
