/*
 * Drives the session API against a simulated server and checks both what the caller gets and which
 * requests the server saw. Each session test connects a fresh fixture, makes its calls and
 * compares the server's recorded calls, the journal, the log or the returned value with what is
 * expected. Comparing the recorded calls shows that a refused path fails before anything is sent.
 * The later tests hand text straight to formatNodeHelp and splitPathList and need no server.
 */
#include <cstdint>
#include <memory>

#include <boost/property_tree/exceptions.hpp>

#include "api/api_fixture.hpp"
#include "api/node_help.hpp"
#include "foundation/exception.hpp"
#include "nodedata/qv_node.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using test::kRate;
const std::string kOrder = "/dev2345/demods/0/order";
const std::string kWaves = "/dev2345/awgs/0/waveform/waves/*";

TEST(ApiSessionNodes, PathsReachTheServerValidatedAndInLowerCase) {
  test::ApiOnSimServer on;
  on.connect();
  EXPECT_EQ(on.api.getDouble("/DEV2345/Demods/0/Rate"), 1000);
  EXPECT_THAT(on.latest->calls, ElementsAre("getDoubleData " + kRate));
  // The record accumulates, so it is emptied here to make the check below speak of the refused set
  // alone.
  on.latest->calls.clear();
  // The trailing blank makes the path illegal; it is not trimmed away.
  EXPECT_THROW(on.api.setDouble("/dev2345/demods/0/rate ", 5), QVIllegalPathException);
  EXPECT_THAT(on.latest->calls, IsEmpty());
}

TEST(ApiSessionNodes, PathListsSplitAtRunsOfCommasWithoutTrimming) {
  test::ApiOnSimServer on;
  on.connect();
  // The two commas count as one separator, so no empty path appears between the nodes.
  const auto nodes = on.api.get(kRate + ",," + kOrder, 0);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->path(), kRate);
  EXPECT_EQ(nodes[1]->path(), kOrder);
  on.latest->calls.clear();
  // The second piece starts with a blank. It fails the whole list, and the valid first path is not
  // requested either.
  EXPECT_THROW(on.api.listNodes(kRate + ", " + kOrder, 0), QVIllegalPathException);
  EXPECT_THAT(on.latest->calls, IsEmpty());
}

TEST(ApiSessionNodes, OnlyThePlainVectorSetRefusesWildcards) {
  test::ApiOnSimServer on;
  on.connect();
  const std::uint8_t bytes[] = {1, 2, 3};
  try {
    on.api.setVector(kWaves, bytes, QV_VECTOR_ELEMENT_TYPE_UINT8, 3);
    // ADD_FAILURE does not leave the test, so the transactional half still runs.
    ADD_FAILURE() << "accepted";
  } catch (const QVInternalException& e) {
    EXPECT_STREQ(e.what(), "Setting vector to wildcard paths is not supported.");
    EXPECT_EQ(e.errorCode(), result::serverFailed);
  }
  EXPECT_THAT(on.latest->calls, IsEmpty());
  try {
    on.api.transactionalSetVector(kWaves, bytes, QV_VECTOR_ELEMENT_TYPE_UINT8, 3);
  } catch (const Exception&) {
    // Whatever the server makes of it: the request went out.
  }
  // The record was empty before, so this one entry is the transactional set, with its wildcard
  // passed on as written.
  EXPECT_THAT(on.latest->calls, ElementsAre("setVector " + kWaves));
}

TEST(ApiSessionNodes, TaggedGetsUseTheSessionsCounterOrTheCallersTag) {
  test::ApiOnSimServer on;
  on.connect();
  on.api.asyncGetAsEvent(kOrder);
  on.api.asyncGetAsEvent(kOrder);
  on.api.asyncGetAsEvent(kOrder, 0);
  on.api.asyncGetAsEvent(kOrder, 77);
  // Untagged calls take 1 and 2 from the counter, while an explicit 0 is sent as 0. Only the last
  // four entries count, whatever was recorded before.
  EXPECT_THAT(std::vector<std::string>(on.journal->end() - 4, on.journal->end()),
              ElementsAre("asyncGet " + kOrder + " 1", "asyncGet " + kOrder + " 2",
                          "asyncGet " + kOrder + " 0", "asyncGet " + kOrder + " 77"));
}

// The poll of one event hands asynchronous replies out as they came and
// checks their tags: the session's own request ends quietly, a tag of the
// caller's is logged.
TEST(ApiSessionNodes, ThePollOfOneEventChecksTheTagsOfAsynchronousReplies) {
  test::LogCapture log;
  test::ApiOnSimServer on;
  on.connect();
  on.api.asyncSubscribe(kOrder, 41);
  on.api.asyncGetAsEvent(kOrder);
  on.api.asyncUnsubscribe(kOrder, 42);
  const auto event = std::make_unique<QVEvent>();
  std::uint32_t replies = 0;
  // One event can hold several replies, so counts are added up. The bound of 100 polls keeps a
  // missing reply from hanging the test.
  for (int i = 0; i < 100 && replies < 3; ++i) {
    if (on.api.pollEvent(*event, 100) && event->valueType == QV_VALUE_TYPE_ASYNC_REPLY) {
      replies += event->count;
    }
  }
  EXPECT_EQ(replies, 3u);
  EXPECT_TRUE(log.contains("[error] ASYNC: no request tracking with tag=41, cmd=28 on path '"))
      << log.text();
  EXPECT_TRUE(log.contains("[error] ASYNC: no request tracking with tag=42, cmd=29 on path '"))
      << log.text();
  // The untagged get took tag 1. The comma keeps longer tags such as 10 from matching.
  EXPECT_FALSE(log.contains("tag=1,")) << log.text();
}

TEST(ApiSessionNodes, HelpDescribesTheServersNodes) {
  test::ApiOnSimServer on;
  on.connect();
  EXPECT_EQ(on.api.help("/DEV2345/demods/0/rate"),
            "\n" + kRate +
                "\nNumber of output samples per second of the demodulator.\n"
                "Properties: Read, Write, Setting\nType: Double\nUnit: 1/s\n");
  EXPECT_THAT(on.latest->calls, ElementsAre("listNodesJson " + kRate));
  // An unknown node gives a text, not an exception.
  EXPECT_EQ(on.api.help("/dev2345/nothing"), "\nNo corresponding node has been found. \n");
}

TEST(NodeHelp, FormatsEveryMemberWithItsOptions) {
  // Option 0 starts with quoted names and is printed with an equals sign; option 1 is plain text
  // and gets a colon.
  const std::string json = R"json({
    "/dev1/sigins/0/mode": {
      "Description": "Selects the input mode.",
      "Properties": "Read, Write, Setting",
      "Type": "Integer (enumerated)",
      "Unit": "None",
      "Options": {
        "0": "\"diff\", \"differential\": Differential input.",
        "1": "Single ended: one wire."
      }
    },
    "/dev1/sigins/0/range": {
      "Description": "Input range.", "Properties": "Read", "Type": "Double", "Unit": "V"
    }
  })json";
  EXPECT_EQ(formatNodeHelp(json),
            "\n/dev1/sigins/0/mode\nSelects the input mode.\n"
            "Properties: Read, Write, Setting\nType: Integer (enumerated)\nUnit: None\n"
            "Options:\n"
            "  0 = \"diff\", \"differential\": Differential input.\n"
            "  1: Single ended: one wire.\n"
            "\n/dev1/sigins/0/range\nInput range.\nProperties: Read\nType: Double\nUnit: V\n");
}

TEST(NodeHelp, EmptyListingAndBrokenDescriptions) {
  EXPECT_EQ(formatNodeHelp("{}"), "\nNo corresponding node has been found. \n");
  // The description lacks "Unit", and a missing member is an error, not a blank line.
  EXPECT_THROW(formatNodeHelp(R"({"/a": {"Description": "d", "Properties": "p", "Type": "t"}})"),
               boost::property_tree::ptree_bad_path);
  // Text after a complete object makes the whole input invalid.
  EXPECT_THROW(formatNodeHelp("{} x"), boost::property_tree::ptree_error);
}

TEST(SplitPathList, PiecesAreValidatedInOrder) {
  const struct {
    std::string text;
    std::vector<std::string> paths;
  } cases[] = {
      {"/Dev1/A,,,/dev1/b", {"/dev1/a", "/dev1/b"}},
      {"/dev1/a", {"/dev1/a"}},
      {"/dev1/a,", {"/dev1/a", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> paths;
    for (const NodePath& path : splitPathList(c.text)) {
      paths.push_back(path.str());
    }
    EXPECT_EQ(paths, c.paths);
  }
  EXPECT_THROW(splitPathList("/dev1/a, /dev1/b"), QVIllegalPathException);
}

}  // namespace
}  // namespace qvn
