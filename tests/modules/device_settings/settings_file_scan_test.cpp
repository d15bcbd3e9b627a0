/*
 * Exercises the scan that picks one device entry out of a settings XML text and keeps the nodes a
 * predicate wants. The first test sends the same text through Boost's read_xml and
 * findDeviceSettings and demands equal leaves, so the tree reader serves as the reference. The
 * tests after it pin down the filtering, the choice of entry, and the wording and line of
 * refusals. They build their query through a small helper; the last test fills it by hand, because
 * it also needs the interruption hook and the function that reads from a path.
 */
#include "modules/device_settings/settings_file_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "modules/device_settings/settings_reader.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace pt = boost::property_tree;

// The default predicate accepts any key, so a caller that passes none gets the nodes unfiltered.
// The result is empty when no entry is chosen, while malformed text leaves as
// pt::xml_parser_error, which failureOf depends on.
std::optional<pt::ptree> scan(const std::string& text, const std::string& attribute,
                              const std::string& value,
                              std::function<bool(const std::string&)> wanted =
                                  [](const std::string&) { return true; }) {
  SettingsEntryQuery query;
  query.attributeName = attribute;
  query.value = value;
  query.wanted = std::move(wanted);
  return scanDeviceSettingsText(text.data(), text.data() + text.size(), query);
}

// The XML reader's own refusal, as a text of line and message.
std::string failureOf(const std::string& text) {
  try {
    scan(text, "deviceSerial", "dev8");
  } catch (const pt::xml_parser_error& e) {
    return "line " + std::to_string(e.line()) + ": " + e.message();
  }
  // Reached when the scan throws nothing, whether or not it found an entry. No expected message is
  // empty, so a malformed text that gets accepted fails the comparison.
  return "";
}

// The leaf as the reader uses it: its text, its attributes and its parts.
std::string describe(const pt::ptree& leaf) {
  std::string text = "'" + leaf.data() + "'";
  for (const auto& [name, child] : leaf) {
    // Without the no_comments flag read_xml keeps comments as children of the leaf. They are no
    // part of the value, so a scan that drops them must still compare equal.
    if (name == "<xmlcomment>") {
      continue;
    }
    // Attributes sit one level further down, below <xmlattr>, and are printed in braces. The
    // complex leaf of the first text becomes '' <xmlattr>{complextype=double;} real=0.5 imag=-2.
    text += " " + name + (name == "<xmlattr>" ? "{" : "=") + child.data();
    for (const auto& [attribute, value] : child) {
      text += attribute + "=" + value.data() + ";";
    }
    text += name == "<xmlattr>" ? "}" : "";
  }
  return text;
}

// Each file is picked from and read as the tree reader and findDeviceSettings
// do; the scan keeps what the load needs of the same entry.
TEST(SettingsFileScanTest, KeepsWhatTheTreeReaderGivesTheLoad) {
  // The first text has two entries, so dev8 must be matched by its serial. The second starts with
  // a byte order mark and has a single entry without a serial, which is taken although dev8 is
  // asked for.
  const std::string files[] = {
      "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY x 'y'>]><!-- c --><settings format='6'>"
      "<head><version>1.2</version></head>"
      "<deviceSettings deviceType='TVLI' deviceSerial='dev7'><nodes><a>0</a></nodes>"
      "</deviceSettings>"
      "<deviceSettings deviceType='TVLI' deviceSerial='dev8'>"
      "<options><option>PID</option><option>MD&amp;S</option></options><nodes>"
      "<demods><ch0><rate>\n  1.5e3 \n</rate><order><!-- note -->4</order></ch0>"
      "<ch1><phaseshift>-0.25</phaseshift></ch1></demods>"
      "<raw><vectors><ch5 vectortype=\"double\"> 0.1,  0.2&#x2C;0.3 </ch5>"
      "<ch6 vectortype='asciiz'>a &lt;b&gt; &#233;&unknown;</ch6>"
      "<ch7 vectortype='6'><![CDATA[ keep  <this> ]]></ch7></vectors></raw>"
      "<qas><ch0><rotations><ch1 complextype='double'><real>0.5</real><imag>-2</imag>"
      "</ch1></rotations></ch0></qas></nodes></deviceSettings></settings>",
      "\xEF\xBB\xBF<deviceSettings deviceType='X'><options/><nodes><a>1 2   3</a>"
      "<b c='d'/></nodes></deviceSettings>",
  };
  // Each key exists in just one of the two chosen entries, so absence is compared as well as
  // content. Key a also stands in the dev7 entry of the first text, where finding it would mean
  // that the wrong entry was read.
  const std::string keys[] = {"demods.ch0.rate",  "demods.ch0.order",  "demods.ch1.phaseshift",
                              "raw.vectors.ch5",  "raw.vectors.ch6",   "raw.vectors.ch7",
                              "qas.ch0.rotations.ch1", "a", "b"};
  for (const std::string& file : files) {
    std::istringstream in(file);
    pt::ptree tree;
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
    const pt::ptree* expected = findDeviceSettings(tree, "deviceSettings", "deviceSerial", "dev8");
    ASSERT_NE(expected, nullptr);
    const std::optional<pt::ptree> got = scan(file, "deviceSerial", "dev8");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->get<std::string>("<xmlattr>.deviceType"),
              expected->get<std::string>("<xmlattr>.deviceType"));
    std::string expectedOptions;
    std::string gotOptions;
    // Joining the options into one string compares their names, order and number at once.
    // get_child throws when the child is absent, so the empty options element of the second text
    // has to survive the scan.
    for (const auto& [name, option] : expected->get_child("options")) {
      expectedOptions += name + "=" + option.data() + ";";
    }
    for (const auto& [name, option] : got->get_child("options")) {
      gotOptions += name + "=" + option.data() + ";";
    }
    EXPECT_EQ(gotOptions, expectedOptions);
    for (const std::string& key : keys) {
      const auto want = expected->get_child("nodes").get_child_optional(pt::ptree::path_type(key, '.'));
      const auto have = got->get_child("nodes").get_child_optional(pt::ptree::path_type(key, '.'));
      // An ASSERT rather than an EXPECT, because have is dereferenced below whenever want is set.
      ASSERT_EQ(have.has_value(), want.has_value()) << key;
      if (want) {
        EXPECT_EQ(describe(*have), describe(*want)) << key;
      }
    }
  }
}

TEST(SettingsFileScanTest, KeepsOnlyTheWantedNodesOfTheChosenEntry) {
  const std::string file =
      "<settings><deviceSettings deviceSerial='dev8'><nodes><a><b>1</b><c>2</c></a><a><b>3</b>"
      "</a><d>4</d></nodes></deviceSettings><deviceSettings><nodes><d>5</d></nodes>"
      "</deviceSettings></settings>";
  // The predicate sees keys relative to nodes, joined by dots. Key a.b occurs twice in the entry,
  // with 1 and then 3, and a lookup has to yield the 1.
  const auto got = scan(file, "deviceSerial", "dev8", [](const std::string& key) {
    return key == "a.b" || key == "d";
  });
  ASSERT_TRUE(got.has_value());
  const pt::ptree& nodes = got->get_child("nodes");
  EXPECT_EQ(nodes.get<std::string>("a.b"), "1") << "the first of a key";
  EXPECT_FALSE(nodes.get_child_optional("a.c"));
  EXPECT_EQ(nodes.get<std::string>("d"), "4");
  EXPECT_FALSE(got->get_child_optional("options")) << "an entry without options keeps none";
  EXPECT_EQ(scan(file, "deviceSerial", "unknown")->get_child("nodes").get<int>("d"), 5)
      << "a missing attribute reads unknown";
  // With two entries an unmatched serial selects nothing; taking the entry regardless is for files
  // that have a single one. An entry below another root and an empty text also give no result
  // instead of an exception.
  EXPECT_FALSE(scan(file, "deviceSerial", "dev9").has_value());
  EXPECT_FALSE(scan("<ui><deviceSettings/></ui>", "deviceSerial", "dev8").has_value());
  EXPECT_FALSE(scan("", "deviceSerial", "dev8").has_value());
}

TEST(SettingsFileScanTest, RefusesMalformedAndUnboundedFilesNamingTheLine) {
  std::string nested;
  // None of these tags is closed, so the depth limit has to stop the scan before it reaches the
  // end of the text, or the message would be the one about an open element.
  for (int i = 0; i < 100000; ++i) {
    nested += "<a>";
  }
  std::string options = "<deviceSettings><options>";
  // The inclusive bound writes one option more than the limit. The expected message spells out
  // 1024, so it has to change together with kMaxSettingsOptions.
  for (std::size_t i = 0; i <= kMaxSettingsOptions; ++i) {
    options += "<option>x</option>";
  }
  options += "</options></deviceSettings>";
  const std::pair<std::string, std::string> cases[] = {
      {"<settings>\n<a>\n</b></settings>", "line 3: the end tag 'b' closes no open element ('a' is open)"},
      {"<settings><a x=1/></settings>", "line 1: the value of the attribute 'x' is not quoted"},
      {"<settings><a x/></settings>", "line 1: the attribute 'x' has no '='"},
      {"<settings>\n<a>", "line 2: the file ends inside the element 'a'"},
      {"<settings><!-- open", "line 1: unterminated comment"},
      {"<settings><a", "line 1: the start tag 'a' is not closed"},
      {nested, "line 1: the elements nest deeper than 256 levels"},
      {options, "line 1: the entry has more than 1024 options"},
  };
  for (const auto& [text, message] : cases) {
    // Just the start of the text is printed, since the nested case alone is 300,000 characters
    // long.
    EXPECT_EQ(failureOf(text), message) << text.substr(0, 60);
  }
}

TEST(SettingsFileScanTest, EndsWhenInterruptedAndNamesTheFileItCannotRead) {
  std::string file = "<settings><deviceSettings deviceSerial='dev8'><nodes>";
  for (int i = 0; i < 20000; ++i) {
    file += "<n" + std::to_string(i) + ">1</n" + std::to_string(i) + ">";
  }
  file += "</nodes></deviceSettings></settings>";
  SettingsEntryQuery query;
  query.attributeName = "deviceSerial";
  query.value = "dev8";
  int asked = 0;
  // The first question comes at the start, so the third falls around element 8192, well inside the
  // 20,000 nodes. The count staying at 3 shows that the hook is not asked again once it has
  // answered true.
  query.interrupted = [&] { return ++asked == 3; };
  EXPECT_THROW(scanDeviceSettingsText(file.data(), file.data() + file.size(), query),
               SettingsScanInterrupted);
  EXPECT_EQ(asked, 3) << "asked at the start and every 4096 elements";

  test::TestFolder folder;
  const auto path = folder.path() / "settings.xml";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the scan opens it.
  std::ofstream(path.string()) << file;
  // An empty hook has to be accepted. The scan then runs through to the last node, the one key
  // wanted.
  query.interrupted = nullptr;
  query.wanted = [](const std::string& key) { return key == "n19999"; };
  EXPECT_EQ(scanDeviceSettings(path, query)->get<int>("nodes.n19999"), 1);
  const auto broken = folder.path() / "broken.xml";
  std::ofstream(broken.string()) << "<settings>\n<a>\n</b></settings>";
  std::string parse;
  try {
    scanDeviceSettings(broken, query);
  } catch (const pt::xml_parser_error& e) {
    parse = e.what();
  }
  // Reading from a path puts that path into the parser's error, so what() starts with the file and
  // the line in parentheses.
  EXPECT_EQ(parse, broken.string() + "(3): the end tag 'b' closes no open element ('a' is open)");
  std::string failure;
  // A file that cannot be opened raises Exception, not the parser's error, which keeps it apart
  // from malformed content.
  try {
    scanDeviceSettings(folder.path() / "missing.xml", query);
  } catch (const Exception& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "Failed to open file '" + (folder.path() / "missing.xml").string() + "' for reading.");
}

}  // namespace
}  // namespace qvn
