/*
 * Checks how NodeProps turns an XML rule document into properties, captures, options and keywords
 * for a path. A path descends through nested branch rules to a leaf; if nothing fits, the default
 * rule applies and the miss is logged. Items are made on first request and shared afterwards, so
 * the tests compare them by address. Texts for certain devices are stored under the element name
 * plus a device suffix, and lookups choose among them by device type. NodePropsTest uses one
 * common document, while the document tests build their own to show what odd or failing input
 * leaves behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_level.hpp"
#include "paths/generic_node_props_context.hpp"
#include "paths/keyword_text.hpp"
#include "paths/node_props.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using qvn::test::LogCapture;

// Never present in the test's working directory, so the source text is used.
const char* const kFixtureName = "fixture_node_props_absent.xml";

// Several parts exist for one test each. The /dev pattern occurs twice at the top, so the search
// must go on to a second tree. The generators branch holds the wave leaf at two depths, and just
// the deeper one fits. The mode leaf shares the keyword "a" between two options and writes one
// value as "01". The center leaf has a device list with an empty entry.
const char* const kFixture = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<nodeProps>
  <defaultNodeRule match=".*">
    <desc lang="en">[empty]</desc>
    <unit lang="en" unit="false"/>
  </defaultNodeRule>
  <branchRule match="/dev([0-9]+)">
    <branchRule match="/dev[0-9]+/demods">
      <branchRule match="/dev[0-9]+/demods/([0-9]+)">
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/rate">
          <desc lang="en">Sample rate.</desc>
          <unit lang="en" unit="true">1/s</unit>
        </leafRule>
      </branchRule>
    </branchRule>
    <branchRule match="/dev[0-9]+/sigins">
      <branchRule match="/dev[0-9]+/sigins/([0-9]+)">
        <leafRule match="/dev[0-9]+/sigins/([0-9]+)/diff">
          <desc lang="en" device="TV|KRT">Differential input.</desc>
          <desc lang="en" device="PLX">Input mode.</desc>
          <unit lang="en" unit="false"/>
          <option value="0">
            <desc lang="en" device="TV|KRT" keyword="off">Single-ended</desc>
            <desc lang="en" device="PLX" keyword="off">Off</desc>
          </option>
          <option value="1">
            <desc lang="en" device="TV|KRT" keyword="on">Differential</desc>
            <desc lang="en" device="PLX" keyword="inverted">Inverted</desc>
          </option>
        </leafRule>
        <leafRule match="/dev[0-9]+/sigins/([0-9]+)/mode">
          <desc lang="en">Shared keywords.</desc>
          <option value="-1"><desc keyword="auto|a">Automatic</desc></option>
          <option value="2"><desc keyword="a|manual">Manual</desc></option>
          <option value="01"><desc keyword="one">Written with a leading zero</desc></option>
          <option value="3"><desc>No keyword</desc></option>
        </leafRule>
        <leafRule match="/dev[0-9]+/sigins/([0-9]+)/center">
          <desc lang="en" device="TV|">Center.</desc>
          <unit lang="en" device="TV" unit="input">V</unit>
        </leafRule>
      </branchRule>
    </branchRule>
    <branchRule match="/dev[0-9]+/generators">
      <leafRule match="/dev[0-9]+/generators/([0-9]+)/wave">
        <desc lang="en">Waveform.</desc>
      </leafRule>
      <branchRule match="/dev[0-9]+/generators/([0-9]+)">
        <leafRule match="/dev[0-9]+/generators/([0-9]+)/wave">
          <desc lang="en">Waveform.</desc>
          <preprocessor device="WMB">Doubling</preprocessor>
          <preprocessor device="PLX">Unregistered</preprocessor>
        </leafRule>
      </branchRule>
    </branchRule>
  </branchRule>
  <branchRule match="/dev([0-9]+)">
    <leafRule match="/dev[0-9]+/extra">
      <desc lang="en">Found in the second tree.</desc>
    </leafRule>
  </branchRule>
  <branchRule match="common">
    <branchRule match="common/save">
      <leafRule match="common/save/fileformat">
        <desc lang="en">File format.</desc>
        <option value="0"><desc keyword="mat">MAT</desc></option>
        <option value="1"><desc keyword="csv">CSV</desc></option>
      </leafRule>
    </branchRule>
  </branchRule>
  <leafRule match="/empty">
    <desc lang="en">[empty]</desc>
  </leafRule>
</nodeProps>
)xml";

std::unique_ptr<NodeProps> propsFromText(const std::string& document) {
  return std::make_unique<NodeProps>(
      std::make_shared<GenericNodePropsContext>(kFixtureName, document));
}

class NodePropsTest : public ::testing::Test {
 protected:
  // GoogleTest creates a new fixture object for each test, so items and reported misses do not
  // carry over from one test to the next.
  std::unique_ptr<NodeProps> props = propsFromText(kFixture);
};

TEST_F(NodePropsTest, RuleChoiceAndCaptures) {
  const NodePropsItem& rate = props->getItem("/dev1234/demods/0/rate");
  // The first capture is the whole path and the rest come from the pattern of the chosen rule. The
  // device number is grouped in the outer branch rule alone, so 1234 does not appear.
  EXPECT_THAT(rate.captures, ElementsAre("/dev1234/demods/0/rate", "0"));
  EXPECT_THAT(rate.properties, ElementsAre(Pair("desc", "Sample rate."), Pair("unit", "1/s"),
                                           Pair("unitattr", "true")));
  // Asking again returns the same object, not an equal copy.
  EXPECT_EQ(&props->getItem("/dev1234/demods/0/rate"), &rate);

  // A path that ends at a branch chooses the branch rule, which has no properties.
  const NodePropsItem& branch = props->getItem("/dev1234/demods/0");
  EXPECT_THAT(branch.properties, IsEmpty());
  EXPECT_THAT(branch.captures, ElementsAre("/dev1234/demods/0", "0"));

  // The first tree matches dev1234 but has nothing at /extra: the second one does.
  EXPECT_EQ(props->getProperty("/dev1234/extra", "desc"), "Found in the second tree.");
  // A leaf rule at the wrong depth is passed over for the branch beside it.
  EXPECT_EQ(props->getProperty("/dev1/generators/2/wave", "preprocessorWMB"), "Doubling");
}

TEST_F(NodePropsTest, UnmatchedPathsGetTheDefaultRuleAndAreReportedOnce) {
  LogCapture log;
  // getItem matches the text as given: a trailing '/' or upper case is enough to miss a rule that
  // would otherwise fit. The getProperty call for the same path adds no second record.
  for (const char* path : {"/dev1234/demods/0/rate/", "/DEV1234/demods/0/rate", "/dev1234/foo"}) {
    const NodePropsItem& item = props->getItem(path);
    EXPECT_EQ(props->getProperty(path, "desc"), "[empty]") << path;
    // The pattern of the default rule has no group, so the whole path is the one capture.
    EXPECT_THAT(item.captures, ElementsAre(path));
  }
  EXPECT_THAT(log.messages(),
              ElementsAre("No entry for /dev1234/demods/0/rate/ in \"" + std::string(kFixtureName) +
                              "\"",
                          "No entry for /DEV1234/demods/0/rate in \"" + std::string(kFixtureName) +
                              "\"",
                          "No entry for /dev1234/foo in \"" + std::string(kFixtureName) + "\""));
}

TEST_F(NodePropsTest, ExistingNodeNeverReports) {
  LogCapture log;
  EXPECT_TRUE(props->existingNode("/dev1234/demods/0/rate"));
  EXPECT_TRUE(props->existingNode("/dev1234/demods/0"));
  EXPECT_FALSE(props->existingNode("/dev1234/unknownnode"));
  // This path does match a leaf, but its description is the placeholder "[empty]" and there is
  // nothing else, so it counts as not existing.
  EXPECT_FALSE(props->existingNode("/empty"));
  // A path first probed quietly stays unreported.
  props->getItem("/dev1234/unknownnode");
  EXPECT_FALSE(log.contains("No entry"));
  // A path that was not probed before is reported, which shows that the silence above belongs to
  // that one path.
  props->getItem("/dev1234/other");
  EXPECT_TRUE(log.contains("No entry for /dev1234/other"));
}

TEST_F(NodePropsTest, ResolveNodeKey) {
  // The key is unknown by itself, so it is looked up behind the given prefix.
  EXPECT_EQ(props->resolveNodeKey("demods/0/rate", "/dev1234"), "/dev1234/demods/0/rate");
  // A key that exists as written wins, and the prefix is ignored.
  EXPECT_EQ(props->resolveNodeKey("/dev5/demods/1/rate", "/dev1234"), "/dev5/demods/1/rate");
  // Module settings are also found below "common", although the prefix is "sweep".
  EXPECT_EQ(props->resolveNodeKey("save/fileformat", "sweep"), "common/save/fileformat");
  // A key that cannot be resolved comes back unchanged, without an error.
  EXPECT_EQ(props->resolveNodeKey("no/such", "/dev1"), "no/such");
  EXPECT_EQ(props->resolveNodeKey("", ""), "");
}

TEST_F(NodePropsTest, KeywordsPerDeviceType) {
  const std::string diff = "/dev1234/sigins/0/diff";
  struct Case {
    const char* deviceType;
    const char* keyword;
    std::optional<int> value;
  };
  // The device type is matched by family, so PLXLI uses the PLX texts and KRTIS those of KRT. Both
  // options name a device on each description, so an empty type or WMB finds no keyword, not even
  // "off".
  const Case cases[] = {
      {"TV", "off", 0},     {"TV", "on", 1},          {"TV", "inverted", std::nullopt},
      {"PLX", "off", 0},    {"PLX", "inverted", 1},   {"PLX", "on", std::nullopt},
      {"PLXLI", "inverted", 1},                       {"KRTIS", "on", 1},
      {"", "off", std::nullopt},                      {"WMB", "off", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(props->resolveKeywordValue(diff, c.deviceType, c.keyword, ""), c.value)
        << c.deviceType << " " << c.keyword;
  }
  EXPECT_EQ(props->lookupVariant(diff, "desc", "TVLI"), "Differential input.");
  EXPECT_EQ(props->lookupVariant(diff, "desc", "PLX"), "Input mode.");
  EXPECT_EQ(props->lookupVariant(diff, "desc", "WMB"), "");
  // The key is resolved first: with this module as prefix it leads to common/save/fileformat,
  // where "csv" has the value 1.
  EXPECT_EQ(props->resolveKeywordValue("save/fileformat", "", "csv", "dataAcquisitionModule"), 1);
}

TEST_F(NodePropsTest, SharedKeywordsBelongToTheLaterOption) {
  const std::string mode = "/dev1/sigins/0/mode";
  // "a" is listed for -1 and for 2, and the later option takes it over. "auto" is not shared and
  // stays with -1.
  EXPECT_EQ(props->resolveKeywordValue(mode, "", "a", ""), 2);
  EXPECT_EQ(props->resolveKeywordValue(mode, "", "auto", ""), -1);
  // The value was written "01", so its keyword never resolves.
  EXPECT_EQ(props->resolveKeywordValue(mode, "", "one", ""), std::nullopt);

  std::vector<std::string> seen;
  // Options are visited in numerical order (-1, 1, 2, 3), not in the order of the document, where
  // 2 comes before "01". The callback returns false at 2, which ends the walk, so 3 is never seen.
  // The first entry lists "auto" alone because "a" now belongs to option 2.
  props->forEachOption(
      mode, "",
      [&](const std::string& value, const std::vector<std::string>& keywords,
          const std::string& description) {
        seen.push_back(value + "=" + joinKeywordText(description, keywords));
        return value != "2";
      },
      "");
  EXPECT_THAT(seen, ElementsAre("-1=\"auto\": Automatic", "1=Written with a leading zero",
                                "2=\"a\", \"manual\": Manual"));
}

TEST_F(NodePropsTest, OptionsTree) {
  // Flattens the tree into name and text pairs, which keep the order and print readably on
  // failure.
  const auto texts = [&](const std::string& path, const std::string& deviceType) {
    std::vector<std::pair<std::string, std::string>> children;
    for (const auto& [name, child] : props->getOptionsPTree(path, deviceType)) {
      children.emplace_back(name, child.data());
    }
    return children;
  };
  EXPECT_THAT(texts("/dev1234/sigins/0/diff", "PLX"),
              ElementsAre(Pair("0", "\"off\": Off"), Pair("1", "\"inverted\": Inverted")));
  EXPECT_THAT(texts("/dev1234/sigins/0/diff", "TV"),
              ElementsAre(Pair("0", "\"off\": Single-ended"), Pair("1", "\"on\": Differential")));
  // An option without a keyword shows its bare description, with no quotes or colon in front.
  EXPECT_THAT(texts("/dev1/sigins/0/mode", "TV"),
              ElementsAre(Pair("-1", "\"auto\": Automatic"), Pair("1", "Written with a leading zero"),
                          Pair("2", "\"a\", \"manual\": Manual"), Pair("3", "No keyword")));
  EXPECT_THAT(texts("/dev1234/demods/0/rate", ""), IsEmpty());
  // An unmatched path falls to the default rule, which has no options, so the tree is empty and
  // nothing is thrown.
  EXPECT_THAT(texts("/nowhere", ""), IsEmpty());
}

TEST_F(NodePropsTest, PropertyElementsAndTheirVariants) {
  const PropertyMap& center = props->getItem("/dev1/sigins/0/center").properties;
  // The device list "TV|" has two entries, TV and an empty one, so the text is stored as descTV
  // and as plain desc. The unit text gets the TV suffix, while its unit attribute goes to unitattr
  // without one.
  EXPECT_THAT(center, ElementsAre(Pair("desc", "Center."), Pair("descTV", "Center."),
                                  Pair("unitTV", "V"), Pair("unitattr", "input")));
  const PropertyMap& diff = props->getItem("/dev1/sigins/0/diff").properties;
  // Keywords are also stored as properties: the key is the keyword plus the device, and the value
  // is the option's value. "TV|KRT" therefore produces two entries.
  for (const char* key : {"offTV", "offKRT", "offPLX"}) {
    EXPECT_EQ(diff.at(key), "0") << key;
  }
  for (const char* key : {"onTV", "onKRT", "invertedPLX"}) {
    EXPECT_EQ(diff.at(key), "1") << key;
  }
  const PropertyMap& mode = props->getItem("/dev1/sigins/0/mode").properties;
  EXPECT_EQ(mode.at("a"), "2");
  // The property keeps the value as written, while the option list shows the same option as 1.
  // That difference is why the keyword does not resolve.
  EXPECT_EQ(mode.at("one"), "01");
}

// Stands for a preprocessor of the client session.
class NamedPreprocessor final : public ValuePreprocessor {
 public:
  explicit NamedPreprocessor(std::string name) : ValuePreprocessor(std::move(name)) {}

 private:
  PreprocessedVector validate(const std::uint8_t* data, std::uint32_t type,
                              std::uint64_t count) const override {
    // Wraps the input as it is. The tests compare which object is chosen and do not call this
    // themselves.
    return PreprocessedVector(data, static_cast<std::int32_t>(type), count);
  }
};

TEST_F(NodePropsTest, PreprocessorChoice) {
  const NamedPreprocessor first("Doubling");
  const NamedPreprocessor second("Doubling");
  props->addPreprocessor(&first);
  // Names identify preprocessors, and the first one registered under a name stays; the lookups
  // below must return first, not second.
  props->addPreprocessor(&second);
  // Upper case is accepted on this route, whereas getItem treats such a path as unmatched.
  const std::string wave = "/DEV1/Generators/0/wave";
  EXPECT_TRUE(props->hasPropertyPrefix(wave, "preprocessor"));
  EXPECT_FALSE(props->hasPropertyPrefix("/dev1/demods/0/rate", "preprocessor"));
  // The name is compared as a prefix of the property keys: "unit" fits both unit and unitattr.
  EXPECT_TRUE(props->hasPropertyPrefix("/dev1/demods/0/rate", "unit"));
  // WMBQA4 selects the WMB variant, whose text "Doubling" is then looked up among the registered
  // names.
  EXPECT_EQ(props->getPreprocessor(wave, "WMBQA4"), &first);
  EXPECT_EQ(props->getPreprocessor(wave, "WMB"), &first);
  // Without a variant for the device type the default preprocessor is returned, never null.
  EXPECT_EQ(props->getPreprocessor(wave, "TV"), &defaultValuePreprocessor());
  EXPECT_EQ(props->getPreprocessor("/dev1/demods/0/rate", "WMB"), &defaultValuePreprocessor());
  // A rule that names a preprocessor nobody registered is an error. Falling back to the default
  // would pass the values on unprocessed.
  EXPECT_THAT([&] { props->getPreprocessor(wave, "PLX"); },
              ::testing::ThrowsMessage<QVAPIException>(::testing::HasSubstr("'Unregistered'")));
  EXPECT_THROW(props->addPreprocessor(nullptr), QVAPIException);
}

TEST_F(NodePropsTest, ConcurrentLookupsShareOneItemPerPath) {
  const NamedPreprocessor doubling("Doubling");
  // Each thread fills its own list, and the lists are compared after the joins, so the test needs
  // no lock of its own.
  std::vector<const NodePropsItem*> seen[4];
  std::vector<std::thread> threads;
  for (auto& items : seen) {
    // items refers to an element of seen, which outlives the loop step, so the thread may keep
    // using it after the loop has moved on.
    threads.emplace_back([&] {
      // The threads register the same object, so registration runs against the lookups of threads
      // that started earlier.
      props->addPreprocessor(&doubling);
      for (int i = 0; i < 200; ++i) {
        // 200 rounds over 20 devices ask for each path ten times per thread, mixing first creation
        // with reuse.
        const std::string path = "/dev" + std::to_string(i % 20) + "/demods/0/rate";
        items.push_back(&props->getItem(path));
        props->getPreprocessor("/dev1/generators/0/wave", "WMB");
        // These paths are new in each round, so items are added while other threads hold pointers
        // to existing ones; those must stay valid.
        props->existingNode("/dev" + std::to_string(i) + "/missing");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const auto& items : seen) {
    // Compares addresses: one path must give the same item in each thread, even if several asked
    // for it first at once.
    EXPECT_EQ(items, seen[0]);
  }
}

TEST(NodePropsDocumentTest, FailuresKeepTheRulesReadBefore) {
  struct Case {
    const char* document;
    bool firstRuleKept;
  };
  // In order: a wrong root element, a pattern with an unclosed group, an option value that is no
  // number, and an option without a value. Reading stops at the faulty rule, and rules read before
  // it stay usable, except in the first case, where none is reached.
  const Case cases[] = {
      {"<other><leafRule match=\"/a\"><desc>A</desc></leafRule></other>", false},
      {"<nodeProps><leafRule match=\"/a\"><desc>A</desc></leafRule>"
       "<leafRule match=\"/b(\"><desc>B</desc></leafRule></nodeProps>",
       true},
      {"<nodeProps><leafRule match=\"/a\"><desc>A</desc></leafRule>"
       "<leafRule match=\"/b\"><option value=\"x\"/></leafRule></nodeProps>",
       true},
      {"<nodeProps><leafRule match=\"/a\"><desc>A</desc></leafRule>"
       "<leafRule match=\"/b\"><option/></leafRule></nodeProps>",
       true},
  };
  for (const Case& c : cases) {
    // The capture has to exist before the rule set, because the warning is logged during
    // construction. It includes trace records, so the warning is proven to come last among those
    // too.
    LogCapture log(logging::trace);
    auto props = propsFromText(c.document);
    // The warning is the last word of the construction.
    const std::vector<std::string> messages = log.messages();
    // Stops the test here, since calling back() on an empty list would be undefined.
    ASSERT_FALSE(messages.empty()) << c.document;
    EXPECT_EQ(messages.back(),
              "Can't parse node properties data - node properties will not be available.")
        << c.document;
    EXPECT_EQ(props->getProperty("/a", "desc"), c.firstRuleKept ? "A" : "") << c.document;
    // Without a default rule element the initial one applies: no properties, no options.
    EXPECT_THAT(props->getItem("/b").properties, IsEmpty());
    EXPECT_THAT(props->getOptionsPTree("/zzz", ""), IsEmpty());
  }
}

TEST(NodePropsDocumentTest, RulesAtOddDepthsAndOptionValues) {
  // Three oddities at once: a leaf without a pattern, a leaf whose pattern has fewer levels than
  // its place in the tree, and an option value that merely starts with a number after a space.
  auto props = propsFromText(R"xml(<nodeProps>
    <leafRule><desc>No pattern</desc></leafRule>
    <branchRule match="/a">
      <leafRule match="/a"><desc>Too few levels</desc></leafRule>
      <leafRule match="/a/b">
        <option value=" 7abc"><desc keyword="seven">Seven</desc></option>
        <option value="7"><desc keyword="again">Later</desc></option>
      </leafRule>
    </branchRule>
  </nodeProps>)xml");
  EXPECT_EQ(props->getProperty("$-NO-MATCH-", "desc"), "");
  // Neither odd leaf applies, and the document has no default rule, so the description is empty
  // rather than "[empty]".
  EXPECT_EQ(props->getProperty("/a/a", "desc"), "");
  // The keyword property keeps the raw text, although the option itself is filed under 7.
  EXPECT_EQ(props->getProperty("/a/b", "seven"), " 7abc");
  // Both options have the value 7 and merge; the later description wins.
  EXPECT_THAT(props->getOptionsPTree("/a/b", ""), ElementsAre(Pair("7", ::testing::_)));
  // The keyword goes with the later description too: "seven" no longer shows up in the merged
  // option.
  EXPECT_EQ(props->getOptionsPTree("/a/b", "").get<std::string>("7"), "\"again\": Later");
}

// A faulty rule costs a warning and leaves a usable object, but text that is not well-formed XML
// throws from the constructor. A document without a root element, such as a lone comment, belongs
// to the second kind.
TEST(NodePropsDocumentTest, MalformedXmlFailsConstruction) {
  for (const char* document :
       {"", " \n", "<!-- only a comment -->", "<nodeProps><leafRule match=\"/a\">", "not xml"}) {
    EXPECT_THROW(propsFromText(document), boost::property_tree::xml_parser_error) << document;
  }
}

TEST(KeywordTextTest, ParseAndJoin) {
  struct Case {
    const char* text;
    const char* description;
    std::vector<std::string> keywords;
  };
  // Keywords are recognised when they are quoted, not empty and followed by a colon and a space.
  // If one of these is missing, as in "off":Off, the whole text is the description. The first ": "
  // after the keywords ends them, so "b: c" keeps its own colon.
  const Case cases[] = {
      {"\"auxin0\", \"auxiliary_input0\": Aux In 1", "Aux In 1", {"auxin0", "auxiliary_input0"}},
      {"\"off\": Off", "Off", {"off"}},
      {"Plain text", "Plain text", {}},
      {"\"off\":Off", "\"off\":Off", {}},
      {"\"\": empty", "\"\": empty", {}},
      {"\"a\": b: c", "b: c", {"a"}},
  };
  for (const Case& c : cases) {
    const KeywordText parsed = parseKeywordText(c.text);
    EXPECT_EQ(parsed.description, c.description) << c.text;
    EXPECT_EQ(parsed.keywords, c.keywords) << c.text;
  }
  // Joining is the reverse of parsing: these parts rebuild the first text of the table. Without
  // keywords the description stands alone.
  EXPECT_EQ(joinKeywordText("Aux In 1", {"auxin0", "auxiliary_input0"}),
            "\"auxin0\", \"auxiliary_input0\": Aux In 1");
  EXPECT_EQ(joinKeywordText("Off", {}), "Off");
}

}  // namespace
}  // namespace qvn
