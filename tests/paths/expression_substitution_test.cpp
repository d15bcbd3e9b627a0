/*
 * Checks how ${...} expressions in node properties are evaluated with the captures of the matched
 * path. makeProps builds the rules from kDocument and tells the context which properties to
 * evaluate; getItem and getProperty then return the finished text. In an expression p0 is the
 * whole path and p1 the first group. A failing expression yields a marker text and does not
 * disturb the other properties.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "paths/expression_substitution.hpp"
#include "paths/generic_node_props_context.hpp"
#include "paths/node_props.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using qvn::test::LogCapture;

const char* const kDocument = R"xml(<nodeProps>
  <branchRule match="/dev[0-9]+">
    <branchRule match="/dev[0-9]+/demods">
      <branchRule match="/dev[0-9]+/demods/([0-9]+)">
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/rate">
          <Path>Path ${p0}</Path>
          <Next>${p1 + 1}</Next>
          <Broken>${1 +}</Broken>
          <desc>Stored, not evaluated: ${p1}</desc>
        </leafRule>
      </branchRule>
    </branchRule>
  </branchRule>
  <branchRule match="/x">
    <leafRule match="/x/(.*)">
      <Value>${p1}</Value>
      <Plus>${p1 + 1}</Plus>
    </leafRule>
  </branchRule>
  <branchRule match="/text">
    <leafRule match="/text/(.*)">
      <Quoted>${"größe" // "/" // p1}</Quoted>
      <Nested>${"$" // "{p1"}}</Nested>
      <Twice>a ${p1} b ${p1} c</Twice>
    </leafRule>
  </branchRule>
</nodeProps>)xml";

std::unique_ptr<NodeProps> makeProps(const std::string& file = "absent_expressions.xml") {
  // Names listed here are evaluated; desc is missing, so its text comes back with the expression
  // intact. The lambda copies the set because the context outlives this call.
  const std::set<std::string> plain = {"Path", "Next", "Broken", "Value", "Plus", "Quoted",
                                       "Nested", "Twice"};
  return std::make_unique<NodeProps>(std::make_shared<GenericNodePropsContext>(
      file, kDocument, nullptr,
      [plain](const std::string& name, const boost::property_tree::ptree&) {
        return plain.count(name) != 0;
      }));
}

TEST(ExpressionSubstitutionTest, PlainPropertiesAreEvaluatedPerPath) {
  LogCapture log;
  auto props = makeProps();
  EXPECT_THAT(props->getItem("/dev5/demods/0/rate").properties,
              ElementsAre(Pair("Broken", "[ERROR]"), Pair("Next", "1"),
                          Pair("Path", "Path /dev5/demods/0/rate"),
                          Pair("desc", "Stored, not evaluated: ${p1}")));
  EXPECT_TRUE(log.contains("Error evaluating '1 +': "));
  // The result belongs to the path, not to the rule: the same leaf gave 1 for index 0 above and
  // gives 3 + 1 here.
  EXPECT_EQ(props->getProperty("/dev7/demods/3/rate", "Next"), "4");
}

TEST(ExpressionSubstitutionTest, CapturesBindAsCIntegersOrStrings) {
  auto props = makeProps();
  struct Case {
    const char* level;
    const char* value;
    const char* plus;
  };
  // A capture becomes an integer if it reads as a C literal that fits 32 bits: "007" is octal 7
  // and empty text counts as 0. "09" is no valid octal number, so it stays a string and adding 1
  // fails. 2147483647 still binds as an integer and its sum does not wrap.
  const Case cases[] = {
      {"007", "7", "8"},          {"0x10", "16", "17"},       {"1e3", "1e3", "[ERROR]"},
      {"-5", "-5", "-4"},         {"", "0", "1"},             {"09", "09", "[ERROR]"},
      {"2147483647", "2147483647", "2147483648"},
      {"2147483648", "2147483648", "[ERROR]"},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/x/") + c.level;
    EXPECT_EQ(props->getProperty(path, "Value"), c.value) << path;
    EXPECT_EQ(props->getProperty(path, "Plus"), c.plus) << path;
  }
}

TEST(ExpressionSubstitutionTest, TextPassesThroughUnchangedAndResultsAreEvaluatedAgain) {
  auto props = makeProps();
  EXPECT_EQ(props->getProperty("/text/µm", "Quoted"), "größe/µm");
  // The first pass joins "$" and "{p1", and the brace left in the text completes "${p1}". The
  // second pass turns that into "abc".
  EXPECT_EQ(props->getProperty("/text/abc", "Nested"), "abc");
  EXPECT_EQ(props->getProperty("/text/z", "Twice"), "a z b z c");
}

TEST(ExpressionSubstitutionTest, ExpressionsThatKeepProducingExpressionsStop) {
  LogCapture log;
  // Each result brings the expression back, so evaluating again never ends.
  const PropertyMap result = substituteExpressions({{"Grow", "${p0}"}}, {"${p0}!"});
  EXPECT_TRUE(log.contains("Expressions in property 'Grow' keep producing expressions"));
  // Each pass puts the expression back and adds one "!". Comparing seven characters proves at
  // least two passes without fixing the limit.
  EXPECT_EQ(result.at("Grow").substr(0, 7), "${p0}!!");
}

TEST(ExpressionSubstitutionTest, RuleSetsShareTheParserSafely) {
  auto first = makeProps("absent_first.xml");
  auto second = makeProps("absent_second.xml");
  std::vector<std::thread> threads;
  // One list per thread, read after the joins, so no lock is needed.
  std::vector<std::string> failures[4];
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      NodeProps& props = t % 2 == 0 ? *first : *second;
      for (int i = 0; i < 2000; ++i) {
        // Threads sharing a rule set use separate ranges, for example 0 to 1999 and 2000 to 3999,
        // so each lookup brings a new path to evaluate.
        const std::string level = std::to_string(t * 1000 + i);
        const std::string value = props.getProperty("/x/" + level, "Value");
        if (value != level) {
          failures[t].push_back(level + " gave " + value);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const auto& failed : failures) {
    EXPECT_THAT(failed, ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace qvn
