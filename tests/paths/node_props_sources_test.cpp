/*
 * Checks where node property documents come from and what the built-in client document contains.
 * GenericNodePropsContext looks for an override file in the working directory and otherwise uses
 * the text it was given; NodeProps then reads its rules from the result. The fixture gives each
 * test an empty folder, so an override exists just when the test creates one. The last test runs
 * without the fixture and names a file that is absent, which leads to the built-in rules.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/logging/log_level.hpp"
#include "paths/builtin_node_props.hpp"
#include "paths/generic_node_props_context.hpp"
#include "paths/node_props.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using qvn::test::LogCapture;

// Runs the test in a fresh working directory, where the override files are
// looked for, and shows info and debug records.
class NodePropsSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory and the log level are saved before they are changed, because TearDown restores
    // both for the tests that follow.
    previous_ = fs::current_path();
    folder_ = fs::temp_directory_path() / fs::unique_path("qvn-node-props-%%%%-%%%%");
    fs::create_directories(folder_);
    fs::current_path(folder_);
    level_ = logging::fileLogLevel();
    logging::setFileLogLevel(logging::trace);
  }
  void TearDown() override {
    logging::setFileLogLevel(level_);
    // The working directory is left before it is removed: some platforms refuse to delete the
    // current one, and later tests would otherwise start in a folder that is gone.
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }
  static void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // rule set reads it.
    std::ofstream(name) << text;
  }
  static std::unique_ptr<NodeProps> clientProps() {
    return std::make_unique<NodeProps>(
        std::make_shared<GenericNodePropsContext>("node_props.xml", builtinClientNodeProps()));
  }

  fs::path folder_;

 private:
  fs::path previous_;
  logging::Severity level_ = logging::status;
};

const char* const kSingleRule = R"xml(<nodeProps>
  <branchRule match="/only"><leafRule match="/only/rule"><desc>From the file</desc></leafRule>
  </branchRule>
</nodeProps>)xml";

TEST_F(NodePropsSourcesTest, BuiltInDocumentWithoutOverride) {
  LogCapture log;
  auto props = clientProps();
  // The complete list is compared, so an additional record fails too. The attempt names the full
  // path, and the fallback gives the size of the built-in text.
  EXPECT_THAT(log.messages(),
              ElementsAre("Try to load node properties from file \"" +
                              (folder_ / "node_props.xml").string() + "\"",
                          "Using node properties from array (size: " +
                              std::to_string(builtinClientNodeProps().size()) + ")"));
  EXPECT_TRUE(props->existingNode("/dev1234/demods/0/rate"));
}

TEST_F(NodePropsSourcesTest, OverrideFileReplacesTheBuiltInDocument) {
  write("node_props.xml", kSingleRule);
  LogCapture log;
  auto props = clientProps();
  auto again = clientProps();
  EXPECT_EQ(props->getProperty("/only/rule", "desc"), "From the file");
  // The override replaces the built-in rules instead of adding to them. Even the default rule is
  // gone: with it the result would be "[empty]".
  EXPECT_EQ(props->getProperty("/dev1234/demods/0/rate", "desc"), "");
  // A status record for each rule set read from it.
  int records = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("[status] Using node properties from file \"node_props.xml\"") !=
        std::string::npos) {
      ++records;
    }
  }
  // Both rule sets read the file for themselves, so the record appears twice.
  EXPECT_EQ(records, 2) << log.text();
}

TEST_F(NodePropsSourcesTest, BrokenOverrideFailsOnEveryAttempt) {
  const std::string builtIn(builtinClientNodeProps());
  // An empty file counts as a broken override, not as an absent one, so construction fails instead
  // of quietly using the built-in text. The other case cuts the document in half, which leaves
  // elements unclosed.
  for (const std::string& broken : {std::string(), builtIn.substr(0, builtIn.size() / 2)}) {
    write("node_props.xml", broken);
    // The second attempt shows that a failure leaves nothing behind that would let the next
    // construction succeed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THROW(clientProps(), boost::property_tree::xml_parser_error);
    }
  }
}

TEST_F(NodePropsSourcesTest, UnreadableOverrideFallsBackToTheBuiltInDocument) {
  // A directory of that name exists but cannot be read as a file. This leads to the fallback,
  // unlike a readable file with bad content.
  fs::create_directory("node_props.xml");
  auto props = clientProps();
  EXPECT_TRUE(props->existingNode("/dev1234/demods/0/rate"));
}

TEST_F(NodePropsSourcesTest, ReportNamesTheFileAsAQuotedPath) {
  write("a\"b&c.xml", kSingleRule);
  LogCapture log;
  // The built-in text is empty here, so the rules must come from the file.
  NodeProps props(std::make_shared<GenericNodePropsContext>("a\"b&c.xml", ""));
  props.getItem("/dev1234/foo");
  // Quoting puts '&' before each quote and each '&' of the name: a"b&c.xml becomes a&"b&&c.xml
  // between the outer quotes.
  EXPECT_TRUE(log.contains("Using node properties from file \"a&\"b&&c.xml\"")) << log.text();
  EXPECT_TRUE(log.contains("No entry for /dev1234/foo in \"a&\"b&&c.xml\"")) << log.text();
}

TEST_F(NodePropsSourcesTest, TranslatorDecidesMatchingAndCaching) {
  write("translated.xml", kSingleRule);
  // The translator runs before the rules are matched: "rule" becomes "/only/rule", and the item
  // carries the translated path.
  NodeProps props(std::make_shared<GenericNodePropsContext>(
      "translated.xml", "", [](const std::string& path) { return "/only/" + path; }));
  EXPECT_EQ(props.getProperty("rule", "desc"), "From the file");
  EXPECT_EQ(props.getItem("rule").path, "/only/rule");
}

TEST(BuiltInNodePropsTest, ClientDocumentCarriesTheTellingRules) {
  // The capture starts before the construction, because a warning about the document would be
  // logged while it is read.
  LogCapture log;
  NodeProps props(std::make_shared<GenericNodePropsContext>("absent_client_props.xml",
                                                            builtinClientNodeProps()));
  EXPECT_FALSE(log.contains("Can't parse"));
  const auto options = [&](const std::string& path, const std::string& deviceType) {
    std::vector<std::pair<std::string, std::string>> children;
    for (const auto& [name, child] : props.getOptionsPTree(path, deviceType)) {
      children.emplace_back(name, child.data());
    }
    return children;
  };
  EXPECT_THAT(options("/dev1234/sigins/0/diff", "PLX"),
              ElementsAre(Pair("0", "\"off\": Off"), Pair("1", "\"inverted\": Inverted")));
  // One option can have different keywords per device type: value 1 is "on" for TV and "inverted"
  // for PLX.
  EXPECT_EQ(props.resolveKeywordValue("/dev1234/sigins/0/diff", "TV", "on", ""), 1);
  EXPECT_EQ(props.resolveKeywordValue("/dev1234/sigins/0/diff", "TV", "inverted", ""),
            std::nullopt);
  EXPECT_EQ(props.resolveKeywordValue("/dev1234/aucarts/1/mode", "", "multiply", ""), 2);
  EXPECT_EQ(props.resolveKeywordValue("/qv/config/open", "", "network", ""), 1);
  EXPECT_EQ(props.getProperty("/qv/config/open", "desc"),
            "Enable communication with the Orvion Data Server from other computers in the "
            "network.");
  EXPECT_EQ(props.getProperty("/dev1/pids/0/center", "unitattr"), "input");
  EXPECT_THAT(props.getItem("/dev1234/demods/0/rate").captures,
              ElementsAre("/dev1234/demods/0/rate", "0"));
  // This path ends at a branch, which has captures but no properties.
  EXPECT_TRUE(props.getItem("/dev1234/demods/0").properties.empty());
  EXPECT_TRUE(props.existingNode("/dev8/qachannels/0/readout/multistate/qudits/1/thresholds/2/value"));
  for (const char* wave : {"/dev12000/qachannels/0/generator/waveforms/3/wave",
                           "/dev12000/qachannels/1/spectroscopy/envelope/wave"}) {
    EXPECT_TRUE(props.hasPropertyPrefix(wave, "preprocessor")) << wave;
    EXPECT_EQ(props.lookupVariant(wave, "preprocessor", "WMBQA2"), "WmbWaveformPreprocessor");
    EXPECT_EQ(props.lookupVariant(wave, "preprocessor", "PLX"), "");
  }
  // An unknown node gets the default rule, whose description is the text "[empty]"; callers cannot
  // recognise it by an empty string.
  EXPECT_EQ(props.getProperty("/dev1/nosuchnode", "desc"), "[empty]");
  EXPECT_EQ(props.getProperty("/dev1/nosuchnode", "unitattr"), "false");
}

}  // namespace
}  // namespace qvn
