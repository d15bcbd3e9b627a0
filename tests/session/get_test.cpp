/*
 * Runs ClientSession reads against a simulated server and checks three things: the nodes returned,
 * the calls that went over the connection, and the lines the command log received. Multi-node
 * reads take one of two routes. A current server gets a single getNodes request, while an older or
 * krt one is listed first and then asked for each leaf. The later tests cover error replies,
 * silent paths, large vectors and missing time stamps on the second route. The last test reads
 * single samples through a connection that supplies some records itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/qv_data.hpp"
#include "session/session_fixture.hpp"
#include "session/session_log.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Servers built with this number are read through listNodes and asyncGetValueAsPollData; the tests
// that pass it depend on getNodes not being used.
constexpr std::uint32_t kOlderRevision = 63000;

simserver::SimServerOptions revision(std::uint32_t number) {
  simserver::SimServerOptions options;
  options.revision = number;
  return options;
}

// Keeps order and duplicates, so comparing the result with a list also checks the order of the
// nodes and that none is returned twice.
std::vector<std::string> pathsOf(const std::vector<std::unique_ptr<QvNode>>& nodes) {
  std::vector<std::string> paths;
  for (const auto& node : nodes) {
    paths.push_back(node->path());
  }
  return paths;
}

// Returns the recorded calls whose text begins with prefix, in call order. rfind with start
// position 0 can match only at the front, so a prefix found further inside a call does not count.
std::vector<std::string> callsStartingWith(const test::ForwardingConnection& connection,
                                           const std::string& prefix) {
  std::vector<std::string> found;
  std::copy_if(connection.calls.begin(), connection.calls.end(), std::back_inserter(found),
               [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
  return found;
}

// The first ten leaf paths of the device's settings, in listing order.
std::string leafList(std::size_t count) {
  // The list holds eleven paths and is indexed without a check, so count must not exceed 11. A
  // count of 2 gives "/dev2345/demods/0/rate,/dev2345/demods/1/rate".
  const std::vector<std::string> leaves{
      "/dev2345/demods/0/rate", "/dev2345/demods/1/rate",  "/dev2345/demods/2/rate",
      "/dev2345/demods/3/rate", "/dev2345/demods/0/order", "/dev2345/demods/1/order",
      "/dev2345/demods/2/order", "/dev2345/demods/3/order", "/dev2345/oscs/0/freq",
      "/dev2345/dios/0/drive",  "/dev2345/sigouts/0/on"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += (i == 0 ? "" : ",") + leaves[i];
  }
  return text;
}

TEST(Get, ACurrentServerAnswersOneMultiNodeRequest) {
  test::SessionOnSimServer on;
  const auto nodes = on.session->get(NodePaths("/dev2345/demods/0"), 0x1000000);
  EXPECT_EQ(callsStartingWith(*on.connection, "getNodes"),
            std::vector<std::string>{"getNodes /dev2345/demods/0"});
  EXPECT_TRUE(callsStartingWith(*on.connection, "asyncGetValueAsPollData").empty());
  const std::vector<std::string> paths = pathsOf(nodes);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/dev2345/demods/0/rate"), paths.end());
  // The log writes the flags in decimal: the 0x1000000 passed to get() appears as 16777216.
  EXPECT_EQ(on.sink.lines.front(), "command uint32 0x8000000 /dev2345/demods/0 16777216");
}

TEST(Get, AnOlderServerIsAskedLeafByLeafAndAnswersInListingOrder) {
  test::SessionOnSimServer on(revision(kOlderRevision));
  // The frequency leaf is asked for twice, once by name and once through its branch
  // /dev2345/oscs/0. That makes three requests but two nodes, and the repeated leaf keeps the
  // place of its first mention.
  const auto nodes =
      on.session->get(NodePaths("/dev2345/oscs/0/freq,/dev2345/demods/0/order,/dev2345/oscs/0"), 0);
  EXPECT_EQ(pathsOf(nodes),
            (std::vector<std::string>{"/dev2345/oscs/0/freq", "/dev2345/demods/0/order"}));
  EXPECT_EQ(callsStartingWith(*on.connection, "listNodes"),
            (std::vector<std::string>{"listNodes /dev2345/oscs/0/freq 7",
                                      "listNodes /dev2345/demods/0/order 7",
                                      "listNodes /dev2345/oscs/0 7"}));
  EXPECT_EQ(callsStartingWith(*on.connection, "asyncGetValueAsPollData").size(), 3u)
      << "a leaf listed twice is requested twice";
  EXPECT_TRUE(callsStartingWith(*on.connection, "getNodes").empty());
  EXPECT_EQ(std::count_if(on.sink.lines.begin(), on.sink.lines.end(),
                          [](const std::string& line) {
                            return line.rfind("command uint32 0x8000000", 0) == 0;
                          }),
            1);
  // Taking one off removes the LOG_GET line counted just above. Each line that remains must
  // mention the time base, so the listings and leaf requests leave no records of their own.
  EXPECT_EQ(on.sink.lines.size() - 1,
            static_cast<std::size_t>(std::count_if(
                on.sink.lines.begin(), on.sink.lines.end(), [](const std::string& line) {
                  return line.find("timebase") != std::string::npos;
                })))
      << "besides LOG_GET only the time-base read is recorded";
}

TEST(Get, PollingBeginsAfterTheTenthRequest) {
  // Ten and eleven lie on the two sides of the limit: ten requests go out with no "poll 0" at all,
  // the eleventh is followed by one.
  for (const std::size_t leaves : {10u, 11u}) {
    SCOPED_TRACE(leaves);
    test::SessionOnSimServer on(revision(kOlderRevision));
    const auto nodes = on.session->get(NodePaths(leafList(leaves)), 0);
    EXPECT_EQ(nodes.size(), leaves);
    const auto& calls = on.connection->calls;
    const auto firstPoll = std::find(calls.begin(), calls.end(), "poll 0");
    // base() of a reverse iterator points one past the element found. If the last request is at
    // index k, lastRequest is k + 1, so equality with firstPoll means that nothing came between
    // the request and the poll.
    const auto lastRequest =
        std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
          return call.rfind("asyncGetValueAsPollData", 0) == 0;
        }).base();
    if (leaves == 10) {
      EXPECT_EQ(firstPoll, calls.end()) << "no look before the wait";
    } else {
      ASSERT_NE(firstPoll, calls.end());
      EXPECT_EQ(firstPoll, lastRequest) << "right after the eleventh request";
    }
  }
}

TEST(Get, AKrtFamilyServerListsSettingsOnlyAndSkipsWhatItCannotAnswer) {
  simserver::SimServerOptions options;
  options.family = simserver::ServerFamily::krt;
  test::SessionOnSimServer on(options, 1);
  const auto nodes = on.session->get(NodePaths("/dev2345/status,/dev2345/oscs/0/freq"), 0x1000009);
  // Both listings carry 15, so bit 0x1000000 of the requested flags is not handed on to listNodes.
  EXPECT_EQ(callsStartingWith(*on.connection, "listNodes"),
            (std::vector<std::string>{"listNodes /dev2345/status 15",
                                      "listNodes /dev2345/oscs/0/freq 15"}));
  EXPECT_EQ(pathsOf(nodes), std::vector<std::string>{"/dev2345/oscs/0/freq"});
  for (const std::string& call : callsStartingWith(*on.connection, "asyncGetValueAsPollData")) {
    EXPECT_EQ(call.find("status/echowrite"), std::string::npos) << call;
  }
}

TEST(Get, ErrorRepliesEndTheWaitAndUnansweredPathsAreNamed) {
  test::SessionOnSimServer on(revision(kOlderRevision));
  // The silent path further down makes a get wait until its limits run out, so they are set to
  // fractions of a second to keep the test short.
  ClientSession::GetLimits limits;
  limits.idle = 300ms;
  limits.waitStep = 20ms;
  on.session->setGetLimits(limits);
  test::LogCapture log(logging::debug);

  // The second path is answered with an error. It is missing from the result, yet no warning
  // appears, because a refused path counts as answered.
  const auto refused = on.session->get(NodePaths("/dev2345/oscs/0/freq,/dev2345/status/echowrite"), 0);
  EXPECT_EQ(pathsOf(refused), std::vector<std::string>{"/dev2345/oscs/0/freq"});
  EXPECT_TRUE(test::messagesAt(log, "warning").empty());

  simserver::Faults silentOne;
  // The silent path is the middle one of three, which shows that the path after it is still
  // collected.
  silentOne.unansweredPath = "/dev2345/demods/0/order";
  on.server.setFaults(0, silentOne);
  const auto partial =
      on.session->get(NodePaths("/dev2345/oscs/0/freq,/dev2345/demods/0/order,/dev2345/dios/0/drive"), 0);
  EXPECT_EQ(pathsOf(partial),
            (std::vector<std::string>{"/dev2345/oscs/0/freq", "/dev2345/dios/0/drive"}));
  // messagesAt gives just the first line of the message, so the path named below it is looked up
  // in the full log text. A single entry also shows that the refused path above added no warning
  // later.
  EXPECT_EQ(test::messagesAt(log, "warning"),
            std::vector<std::string>{"Unable to get node(s):"});
  EXPECT_NE(log.text().find("Unable to get node(s):\n/dev2345/demods/0/order"), std::string::npos);
}

TEST(Get, AVectorInThreePartsComesBackWhole) {
  test::SessionOnSimServer on(revision(kOlderRevision));
  const NodePath wave("/dev2345/awgs/0/waveform/waves/1");
  // 1100000 doubles take 8800000 bytes. Each element holds its own index, so a part that was lost,
  // repeated or put in the wrong place would change the bytes compared at the end.
  std::vector<double> samples(1100000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<double>(i);
  }
  on.session->setVector(wave, samples.data(), QV_VECTOR_ELEMENT_TYPE_DOUBLE, samples.size());
  const auto nodes = on.session->get(NodePaths(wave), 0);
  ASSERT_EQ(nodes.size(), 1u);
  // A cast to a reference throws std::bad_cast when the node holds another type, so the test fails
  // there instead of reading a wrong object.
  const auto& vectors = dynamic_cast<const qvData<CoreVectorData>&>(*nodes[0]);
  ASSERT_EQ(vectors.chunks().back()->samples.size(), 1u);
  const CoreVectorData& value = vectors.chunks().back()->samples.front();
  EXPECT_EQ(value.elementCount(), samples.size());
  EXPECT_EQ(value.data->size(), samples.size() * sizeof(double));
  EXPECT_EQ(std::memcmp(value.data->data(), samples.data(), value.data->size()), 0);
}

TEST(Get, ValuesWithoutTimeStampsTakeTheDeviceTime) {
  simserver::SimServerOptions options;
  options.family = simserver::ServerFamily::krt;
  test::SessionOnSimServer on(options, 1);
  // The time is set under another path of the same device, so the 4242 found on the frequency node
  // shows that the lookup goes by device and not by node.
  on.session->deviceTimestamps().setTimestamp("/dev2345/x", 4242);
  const auto nodes = on.session->get(NodePaths("/dev2345/oscs/0/freq"), 0);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_FALSE(nodes[0]->isTimestamped());
  EXPECT_EQ(nodes[0]->continuousTime(), 4242u);
}

// Answers sample reads of the records the simulated server does not stream
// (auxiliary inputs, digital I/O) with fixed records.
class FixedSamples final : public test::ForwardingConnection {
 public:
  using ForwardingConnection::ForwardingConnection;
  // Fills the buffer only if both the value type and the size match the record; the path plays no
  // part. Other requests, demodulator samples among them, go on to the server.
  void getSample(const NodePath& path, void* buffer, std::uint64_t size,
                 std::uint16_t valueType) override {
    if (valueType == QV_VALUE_TYPE_AUXIN_SAMPLE && size == sizeof(QVAuxInSample)) {
      const QVAuxInSample aux{11, 0.25, -0.5};
      std::memcpy(buffer, &aux, sizeof(aux));
    } else if (valueType == QV_VALUE_TYPE_DIO_SAMPLE && size == sizeof(QVDIOSample)) {
      const QVDIOSample dio{12, 0xA5, 0};
      std::memcpy(buffer, &dio, sizeof(dio));
    } else {
      ForwardingConnection::getSample(path, buffer, size, valueType);
    }
  }
};

TEST(SingleSamples, EqualTheServersAndOnlyDemodulatorsForGetSample) {
  simserver::SimServer server;
  // The session is built by hand because it needs this special connection. The sink is attached
  // after connect(), so the lines compared at the end start with the first read.
  ClientSession session("127.0.0.1", server.port(),
                        std::make_unique<FixedSamples>(test::makePatientBinmsg()), 6);
  session.connect();
  test::RecordingSink sink;
  session.setCommandLogSink(&sink);

  const NodePath path("/dev2345/demods/3/sample");
  const CoreDemodSample demod = session.getSample(path);
  const simserver::DemodState state = server.model().demodState(server.model().find(path.str()).at(0));
  QVDemodSample expected{};
  // The expected sample is computed by the server's own model for the time stamp that came back,
  // so the values can be compared exactly whenever the read took place.
  server.model().makeDemodSamples(state, demod.timestamp, &expected, 1);
  EXPECT_EQ(demod.x, expected.x);
  EXPECT_EQ(demod.y, expected.y);
  EXPECT_EQ(demod.frequency, expected.frequency);

  const CoreAuxInSample aux = session.getAuxInSample(NodePath("/dev2345/auxins/0/sample"));
  EXPECT_EQ(aux.timestamp, 11u);
  EXPECT_EQ(aux.ch0, 0.25);
  EXPECT_EQ(aux.ch1, -0.5);
  const CoreDioSample dio = session.getDIOSample(NodePath("/dev2345/dios/0/input"));
  EXPECT_EQ(dio.timestamp, 12u);
  EXPECT_EQ(dio.dio, 0xA5u);
  try {
    session.getSample(NodePath("/dev2345/auxins/0/sample"));
    ADD_FAILURE() << "accepted";
  } catch (const QVAPIException& e) {
    EXPECT_EQ(std::string(e.what()), "getSample is only supported for demod samples.");
  }
  // The refused read is recorded too, under 0x1000 like the accepted demodulator read; the same
  // path read through getAuxInSample is recorded under 0x4000.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            "command text 0x1000 /dev2345/demods/3/sample",
                            "command text 0x4000 /dev2345/auxins/0/sample",
                            "command text 0x2000 /dev2345/dios/0/input",
                            "command text 0x1000 /dev2345/auxins/0/sample"}));
}

}  // namespace
}  // namespace qvn
