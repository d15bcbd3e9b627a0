/*
 * Drives client sessions against a simulated server and checks what polling, vector writes and
 * read processing deliver. A typical test subscribes or sets a value, polls into a tree or a
 * single node, and then inspects chunks and time stamps. The connection's call list and the sink's
 * command lines keep growing during a session, so tests clear them just before the step whose
 * calls they count. Samples arrive in real time, which is why several tests sleep first or poll in
 * a bounded loop until the awaited node appears.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "foundation/exception.hpp"
#include "nodedata/make_empty_node.hpp"
#include "nodedata/poll_flags.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"
#include "session/read_processing.hpp"
#include "session/session_fixture.hpp"
#include "session/session_log.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

const NodePath kDemod0("/dev2345/demods/0/sample");
const NodePath kDemod1("/dev2345/demods/1/sample");

// Counts by prefix. The blank after the word keeps out calls whose names merely begin with poll.
std::size_t pollCalls(const test::ForwardingConnection& connection) {
  return static_cast<std::size_t>(std::count_if(
      connection.calls.begin(), connection.calls.end(),
      [](const std::string& call) { return call.rfind("poll ", 0) == 0; }));
}

// Throws std::out_of_range if the tree lacks the path and std::bad_cast if the node holds another
// type. The reference points into the tree's node, so it must not outlive that node.
const qvData<CoreDemodSample>& samplesOf(const NodeTree& tree, const NodePath& path) {
  return dynamic_cast<const qvData<CoreDemodSample>&>(*tree.at(path.str()));
}

// Needs a first chunk with at least one sample; front() on an empty container is undefined.
std::uint64_t firstTimestamp(const NodeTree& tree, const NodePath& path) {
  return samplesOf(tree, path).chunks().front()->samples.front().timestamp;
}

// Whether the samples of the node lie one interval apart, all of them.
bool evenlySpaced(const qvData<CoreDemodSample>& node, std::uint64_t interval) {
  // Stamps of all chunks go into one list, so a jump between the last sample of one chunk and the
  // first of the next counts too.
  std::vector<std::uint64_t> stamps;
  for (const auto& chunk : node.chunks()) {
    for (const CoreDemodSample& sample : chunk->samples) {
      stamps.push_back(sample.timestamp);
    }
  }
  // Looks for the first neighbouring pair whose distance is wrong; reaching the end means there is
  // none. With fewer than two samples there is no pair, and the answer is true.
  return std::adjacent_find(stamps.begin(), stamps.end(), [&](std::uint64_t a, std::uint64_t b) {
           return b - a != interval;
         }) == stamps.end();
}

TEST(Poll, RecordingTimeZeroRunsOneStep) {
  test::SessionOnSimServer on;
  on.session->subscribe(kDemod0);
  // Lets samples arrive beforehand, because a recording time of zero gives the poll a single step
  // to pick them up.
  std::this_thread::sleep_for(50ms);
  // Drops what subscribing has recorded, so that the counts and the front line below belong to the
  // poll alone.
  on.connection->calls.clear();
  on.sink.lines.clear();
  const NodeTree tree = on.session->poll(0, 500, 0);
  EXPECT_EQ(pollCalls(*on.connection), 1u);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.begin()->first, kDemod0.str());
  const auto polls = [&] {
    return std::count_if(on.sink.lines.begin(), on.sink.lines.end(), [](const std::string& line) {
      return line.rfind("command number count 0x400000", 0) == 0;
    });
  };
  // The line holds the command code in hex, then the recording time 0 and the timeout 500.
  EXPECT_EQ(on.sink.lines.front(), "command number count 0x400000 0 500");
  EXPECT_EQ(polls(), 1);

  PollNodeData single(100);
  // Handing the command straight to the session still fetches data but adds no poll line, so the
  // count stays at 1.
  on.session->processCommand(single);
  EXPECT_NE(single.takeNodeData(), nullptr);
  EXPECT_EQ(polls(), 1) << "PollNodeData records nothing";
  EXPECT_THROW(on.session->poll(-1, 100, 0), Exception);
}

TEST(Poll, DemodulatorStreamsOfATreeStartTogetherOnlyWithAlign) {
  // Aligning without ALIGN silently dropped the samples of every stream but the newest.
  for (const std::int32_t flags : {pollflags::ALIGN, 0}) {
    SCOPED_TRACE(flags);
    test::SessionOnSimServer on;
    on.session->setDouble(NodePath("/dev2345/demods/1/rate"), 2000);
    on.session->subscribe(kDemod0);
    NodeTree tree;
    // Only the first demodulator is subscribed here, so its samples enter the tree earlier than
    // those of the second one, which joins before the next poll. With ALIGN that lead has to be
    // cut off; without it the lead must survive.
    on.session->pollAndAppend(0.1, 100, tree, flags);
    on.session->subscribe(kDemod1);
    on.session->pollAndAppend(0.2, 100, tree, flags);
    ASSERT_EQ(tree.size(), 2u);
    if (flags == pollflags::ALIGN) {
      EXPECT_EQ(firstTimestamp(tree, kDemod0), firstTimestamp(tree, kDemod1));
    } else {
      EXPECT_LT(firstTimestamp(tree, kDemod0), firstTimestamp(tree, kDemod1));
    }
  }
}

TEST(Poll, AGapInAStreamIsThrownFlaggedOrFilledAsTheFlagsSay) {
  using namespace pollflags;
  struct Row {
    std::int32_t flags;
    bool throws;
    bool flagged;
    bool filled;
  };
  // DETECT alone marks the chunk, THROW turns the finding into an exception, and FILL marks the
  // chunk and also closes the gap with samples. The first row leaves through the exception, so its
  // last two columns are not compared.
  const std::vector<Row> rows{
      {DETECT | THROW, true, true, false},
      {DETECT, false, true, false},
      {FILL, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    test::SessionOnSimServer on;
    on.session->setDouble(NodePath("/dev2345/demods/0/rate"), 20000);
    on.session->subscribe(kDemod0);
    NodeTree tree;
    // Polls once before the fault is set, so that the stream has an undisturbed stretch ahead of
    // the gap.
    on.session->pollAndAppend(0.1, 100, tree, row.flags);
    simserver::Faults gap;
    gap.skipSamples = 5;
    on.server.setFaults(0, gap);
    // A step counts as a gap once a regular one follows it, which a loaded
    // machine may not deliver within one poll: poll until the gap is judged.
    const auto flagged = [&] {
      const auto found = tree.find(kDemod0.str());
      // The path may be absent until a poll has brought samples, and samplesOf would throw on it.
      if (found == tree.end()) {
        return false;
      }
      const auto& chunks = samplesOf(tree, kDemod0).chunks();
      return std::any_of(chunks.begin(), chunks.end(),
                         [](const auto& chunk) { return chunk->dataloss; });
    };
    try {
      // Gives up after 50 polls of 0.2 s, about ten seconds, so a gap that is never flagged fails
      // the checks below instead of hanging the test.
      for (int polls = 0; polls < 50 && !flagged(); ++polls) {
        on.session->pollAndAppend(0.2, 100, tree, row.flags);
      }
      // Reached only if no poll threw, so it fails for the row that expects an exception.
      EXPECT_FALSE(row.throws);
    } catch (const ApiSampleLossException& e) {
      EXPECT_TRUE(row.throws);
      // Accepts the path in upper or lower case, as the check is about which node is named and not
      // its spelling.
      EXPECT_EQ(std::string(e.what()).find("/DEV2345/DEMODS/0/SAMPLE") != std::string::npos ||
                    std::string(e.what()).find(kDemod0.str()) != std::string::npos,
                true)
          << e.what();
      // After the exception the tree is not examined further.
      continue;
    }
    const qvData<CoreDemodSample>& node = samplesOf(tree, kDemod0);
    EXPECT_EQ(flagged(), row.flagged);
    // Regular samples at this rate lie 3000 ticks apart. Five missing ones leave a step of 6 *
    // 3000 = 18000, so the spacing is even only if the gap was filled.
    EXPECT_EQ(evenlySpaced(node, 3000), row.filled);
  }
}

// A node made again for a stream takes over the storage of the last poll's
// node once its holder let it go, and never while it is held.
TEST(Poll, ANodeLetGoLendsItsStorageToTheNextPollAndAHeldOneKeepsItsSamples) {
  test::SessionOnSimServer on;
  on.session->subscribe(kDemod0);
  // Takes the last chunk, and returns a reference so that data() below yields the address of the
  // node's own storage rather than that of a copy.
  const auto samples = [](const NodeTree& tree) -> const std::vector<CoreDemodSample>& {
    return samplesOf(tree, kDemod0).chunks().back()->samples;
  };
  // Longer than the polls after it, so that their nodes never outgrow the
  // room reserved from it.
  const NodeTree held = on.session->poll(0.1, 100, 0);
  // Two samples are needed to work out the interval on which the later checks rest.
  ASSERT_GE(samples(held).size(), 2u);
  // An independent copy, against which the held samples are compared byte by byte after the next
  // poll.
  const std::vector<CoreDemodSample> heldCopy = samples(held);
  const std::uint64_t interval = heldCopy[1].timestamp - heldCopy[0].timestamp;

  NodeTree next = on.session->poll(0.02, 100, 0);
  ASSERT_FALSE(samples(next).empty());
  // The held tree still owns its node, so the new one must use other memory; sharing it would
  // overwrite samples the holder can still read.
  EXPECT_NE(samples(next).data(), samples(held).data());
  ASSERT_EQ(samples(held).size(), heldCopy.size());
  EXPECT_EQ(std::memcmp(samples(held).data(), heldCopy.data(),
                        heldCopy.size() * sizeof(CoreDemodSample)),
            0);
  // The stream goes on exactly one interval after the last held sample, so nothing was lost or
  // repeated between the polls.
  EXPECT_EQ(samples(next).front().timestamp, heldCopy.back().timestamp + interval);

  // Only the address and the last stamp are noted. The pointer is compared later but not read
  // through, since its node is about to be released.
  const CoreDemodSample* letGo = samples(next).data();
  const std::uint64_t lastOfLetGo = samples(next).back().timestamp;
  // Assigning an empty tree releases the nodes. While this tree still held them, the next poll
  // could not take over their storage.
  next = NodeTree();
  const NodeTree reusing = on.session->poll(0.02, 100, 0);
  ASSERT_FALSE(samples(reusing).empty());
  EXPECT_EQ(samples(reusing).data(), letGo);
  EXPECT_EQ(samples(reusing).front().timestamp, lastOfLetGo + interval);
  EXPECT_TRUE(evenlySpaced(samplesOf(reusing, kDemod0), interval));
}

TEST(Poll, AStreamSubscribedAgainStartsAfresh) {
  test::SessionOnSimServer on;
  const std::int32_t flags = pollflags::DETECT | pollflags::THROW;
  on.session->subscribe(kDemod0);
  EXPECT_FALSE(on.session->poll(0.1, 100, flags).empty());
  on.session->unsubscribe(kDemod0);
  std::this_thread::sleep_for(100ms);
  // Drains samples that were still under way when the subscription ended.
  on.session->poll(0.05, 50, flags);
  on.session->subscribe(kDemod0);
  // The stamps have moved on by at least the 100 ms pause. Had the session kept the last stamp of
  // the old subscription, DETECT with THROW would report that pause as sample loss.
  EXPECT_NO_THROW(on.session->poll(0.1, 100, flags));
}

TEST(Poll, RepliesEndTheTrackingOfTheirRequests) {
  test::SessionOnSimServer on;
  test::LogCapture log(logging::debug);
  // Both requests are only sent here; their replies are read by the poll further down, and until
  // then the tracker holds two entries.
  on.session->asyncGetAsEvent(NodePath("/dev2345/demods/0/order"));
  on.session->asyncGetAsEvent(NodePath("/dev2345/status/echowrite"));
  EXPECT_EQ(on.session->requestTracker().size(), 2u);
  const NodeTree tree = on.session->poll(0.3, 100, 0);
  EXPECT_EQ(on.session->requestTracker().size(), 0u);
  EXPECT_EQ(tree.count("/dev2345/demods/0/order"), 1u);
  const std::vector<std::string> errors = test::messagesAt(log, "error");
  // The second request is answered with an error, which is logged yet ends its tracking just as a
  // good reply does. The checks leave the error number itself open.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ASYNC: got error=", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("tag=2, cmd=6, path=/dev2345/status/echowrite"), std::string::npos);
}

TEST(PollEventNode, NothingOrOneEventStampedFromTheDeviceTime) {
  test::SessionOnSimServer on;
  // With no event waiting the result is a QvNodeNone object and not a null pointer, so callers can
  // use the node without a null check.
  EXPECT_NE(std::dynamic_pointer_cast<QvNodeNone>(on.session->pollEventNode(10)), nullptr);
  EXPECT_EQ(on.sink.lines, std::vector<std::string>{"command count 0x200000 10"});

  on.session->subscribe(kDemod0);
  std::shared_ptr<QvNode> node;
  // Other events may come first, so it polls until a demodulator node appears, at most 20 times.
  for (int i = 0; i < 20 && !std::dynamic_pointer_cast<qvData<CoreDemodSample>>(node); ++i) {
    node = on.session->pollEventNode(100);
  }
  ASSERT_NE(std::dynamic_pointer_cast<qvData<CoreDemodSample>>(node), nullptr);
  EXPECT_EQ(node->path(), kDemod0.str());
  // The time is looked up with a made-up path of the same device and still matches, so it is kept
  // per device and not per node.
  EXPECT_EQ(on.session->deviceTimestamps().currentTimestamp("/dev2345/x"), node->continuousTime());
  EXPECT_GT(node->continuousTime(), 1u);
}

TEST(PollEventNode, AValueWithoutTimeStampTakesTheDeviceTime) {
  simserver::SimServerOptions options;
  options.family = simserver::ServerFamily::krt;
  test::SessionOnSimServer on(options, 1);
  // Set under the sample path but expected on the order node below, since the two share one
  // device.
  on.session->deviceTimestamps().setTimestamp("/dev2345/demods/0/sample", 777);
  on.session->getAsEvent(NodePath("/dev2345/demods/0/order"));
  std::shared_ptr<QvNode> node;
  // Skips nodes with an empty path, such as those of polls that found nothing.
  for (int i = 0; i < 20 && (!node || node->path().empty()); ++i) {
    node = on.session->pollEventNode(100);
  }
  ASSERT_EQ(node->path(), "/dev2345/demods/0/order");
  EXPECT_FALSE(node->isTimestamped());
  EXPECT_EQ(node->continuousTime(), 777u);
}

// A node made for each frame lost what the frames before had brought: a
// vector of several frames came as one empty event per frame.
TEST(PollEventNode, AVectorOfSeveralFramesComesWholeInOneNode) {
  const NodePath wave("/dev2345/awgs/0/waveform/waves/0");
  test::SessionOnSimServer on;
  on.session->subscribe(wave);
  // One frame holds 8,186 doubles.
  for (const std::size_t count : {8185u, 8186u, 8187u, 30000u}) {
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Values start at the count, so each round has different contents and a vector left over
      // from the round before cannot pass.
      values[i] = static_cast<double>(count) + 0.5 * static_cast<double>(i);
    }
    on.session->setVector(wave, values.data(), QV_VECTOR_ELEMENT_TYPE_DOUBLE, count);
    std::shared_ptr<QvNode> node;
    for (int i = 0; i < 50 && (!node || node->path() != wave.str()); ++i) {
      node = on.session->pollEventNode(100);
    }
    const auto vectors = std::dynamic_pointer_cast<qvData<CoreVectorData>>(node);
    ASSERT_NE(vectors, nullptr) << count;
    // One sample holding the whole vector, not one sample for each frame.
    ASSERT_EQ(vectors->chunks().back()->samples.size(), 1u) << count;
    const CoreVectorData& value = vectors->chunks().back()->samples.front();
    ASSERT_EQ(value.elementType, QV_VECTOR_ELEMENT_TYPE_DOUBLE) << count;
    ASSERT_EQ(value.data->size(), count * sizeof(double)) << count;
    EXPECT_EQ(std::memcmp(value.data->data(), values.data(), count * sizeof(double)), 0) << count;
  }
}

// The time base is asked for once the first event of a device is in hand;
// a server that stalled then let the question time out, and the event was
// lost with it.
TEST(PollEventNode, AnEventReceivedBeforeTheServerStalledIsKeptWithoutItsTimeBase) {
  simserver::SimServer server;
  binmsg::BinmsgTimeLimits limits;
  // A short reply limit lets the calls to the silent server end soon.
  limits.reply = 300ms;
  ClientSession session("127.0.0.1", server.port(),
                        std::make_unique<binmsg::BinmsgConnection>(
                            limits, &TimeTracker::steadyNanoseconds, binmsg::SessionLimits()),
                        6);
  session.connect();
  const NodePath order("/dev2345/demods/0/order");
  session.getAsEvent(order);
  // Its reply follows the value: once it is read, the value is queued.
  session.getInt(NodePath("/dev2345/demods/1/order"));
  simserver::Faults stalled;
  stalled.silent = true;
  server.setFaults(0, stalled);

  // A timeout of zero is enough because the value is already queued. The question for the time
  // base goes unanswered, and the node must come back with its data all the same.
  const std::shared_ptr<QvNode> node = session.pollEventNode(0);
  EXPECT_EQ(node->path(), order.str());
  EXPECT_FALSE(node->allChunksEmpty());
  // Confirms that the server really was silent, as otherwise the checks above would prove nothing.
  EXPECT_THROW(session.getInt(order), ApiTimeoutException);
}

TEST(SetVector, ThroughThePreprocessorTheNodePropertiesName) {
  const NodePath plain("/dev2345/awgs/0/waveform/waves/0");
  const NodePath wave("/dev2345/qachannels/0/generator/waveforms/1/wave");
  const std::vector<std::complex<double>> samples{{1, 0}, {0, -1}, {0.5, 0.5}};
  const auto bytesOf = [](const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(begin, begin + size);
  };

  test::SessionOnSimServer on;
  on.connection->textAnswers["/dev2345/features/devtype"] = [] { return "WMBQA2"; };
  on.session->setVector(plain, samples.data(), QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 3);
  // The plain path takes the samples as they are: three complex doubles of 16 bytes each make 48.
  EXPECT_EQ(std::get<simserver::VectorValue>(on.modelValue(plain.str())).bytes,
            bytesOf(samples.data(), 48));

  on.session->setVector(wave, samples.data(), QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 3);
  // Each part is scaled by 131071 and stored as a 32-bit integer, real before imaginary: 1 becomes
  // 131071, -1 becomes -131071, and 0.5 gives 65535.5, rounded to 65536.
  const std::int32_t converted[6] = {131071, 0, 0, -131071, 65536, 65536};
  const simserver::VectorValue written =
      std::get<simserver::VectorValue>(on.modelValue(wave.str()));
  EXPECT_EQ(written.elementType, QV_VECTOR_ELEMENT_TYPE_UINT32);
  EXPECT_EQ(written.bytes, bytesOf(converted, sizeof(converted)));

  // Both parts are within 1, but the magnitude is about 1.41. The sample is refused before any
  // write reaches the connection.
  const std::vector<std::complex<double>> outside{{1, 1}};
  on.connection->calls.clear();
  EXPECT_THROW(on.session->setVector(wave, outside.data(), QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1),
               QVOutOfRangeException);
  EXPECT_EQ(std::count_if(on.connection->calls.begin(), on.connection->calls.end(),
                          [](const std::string& call) { return call.rfind("setVector", 0) == 0; }),
            0);
  EXPECT_THROW(on.session->setVector(plain, nullptr, 9, 1), QVTypeMismatchException);
  // 2^62 doubles would take 2^65 bytes, more than a 64-bit size can express, so the call must fail
  // on the count alone; the pointer is null.
  EXPECT_THROW(on.session->setVector(plain, nullptr, 5, 1ULL << 62), QVAPIException);
  // The device family is read for each set on a path whose rule names a
  // preprocessor.
  const std::string typeReads =
      "command text 0x800 /dev2345/features/devtype|command text 0x800 /dev2345/features/options";
  std::string joined;
  for (const std::string& line : on.sink.lines) {
    joined += (joined.empty() ? "" : "|") + line;
  }
  // Each set is recorded before it is carried out, so the three that throw appear as well. The
  // type reads follow only the two sets on the wave path.
  EXPECT_EQ(joined, "command vector 0x20000000 " + plain.str() + " vector_complex_double_3|" +
                        "command vector 0x20000000 " + wave.str() + " vector_complex_double_3|" +
                        typeReads + "|command vector 0x20000000 " + wave.str() +
                        " vector_complex_double_1|" + typeReads +
                        "|command vector 0x20000000 " + plain.str() + " vector_unknown_1|" +
                        "command vector 0x20000000 " + plain.str() +
                        " vector_double_4611686018427387904");
}

TEST(ReadProcessing, WmbVectorNodesTakeTheDeviceKnowledge) {
  test::SessionOnSimServer on;
  on.connection->textAnswers["/dev2345/features/devtype"] = [] { return "WMBLI"; };

  auto demod = makeEmptyNodeWithChunk(QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, 6);
  demod->setPath("/dev2345/demods/0/sample.vector");
  WmbDemodulatorVectorData record;
  record.properties().dt = 2;
  auto& demods = dynamic_cast<qvData<WmbDemodulatorVectorData>&>(*demod);
  demods.chunks().back()->samples.push_back(record);
  applyReadProcessing(*on.session, *demod);
  const WmbDemodulatorProperties& p = demods.chunks().back()->samples.front().properties();
  EXPECT_TRUE(p.rateApplied);
  // The product is about 0.125 and its inverse about 8. The cast cuts off fractions, so a quotient
  // just under 8 would count as 7 and turn dt 2 into 14 instead of 16; the expectation therefore
  // repeats the division.
  EXPECT_EQ(p.dt, 2 * static_cast<std::uint64_t>(1.0 / (7.5e6 * 1.6666666666666667e-08)));

  auto scope = makeEmptyNodeWithChunk(QV_VALUE_TYPE_WMB_SCOPE_VECTOR, 6);
  scope->setPath("/dev2345/scopes/0/wave");
  auto& scopes = dynamic_cast<qvData<WmbScopeVectorData>&>(*scope);
  for (int i = 0; i < 2; ++i) {
    WmbScopeVectorData shot;
    // Assigns only the base part, which leaves the shot's own properties in place. The four
    // integers form two pairs, and one real part of each remains, hence the element count of 2
    // below.
    static_cast<CoreVectorData&>(shot) = CoreVectorData(std::vector<std::uint32_t>{4, 6, 8, 10});
    shot.properties().headerFlags = 1U << 16;
    shot.properties().scaling = 0.5;
    scopes.chunks().back()->samples.push_back(shot);
  }
  // The demodulator node above has been processed on the same connection, so its calls must not
  // enter the count.
  on.connection->calls.clear();
  applyReadProcessing(*on.session, *scope);
  for (const WmbScopeVectorData& shot : scopes.chunks().back()->samples) {
    EXPECT_EQ(shot.elementType, QV_VECTOR_ELEMENT_TYPE_DOUBLE) << "real parts of a lock-in";
    EXPECT_EQ(shot.elementCount(), 2u);
  }
  // The device type is read once for the node, although it holds two shots.
  EXPECT_EQ(std::count(on.connection->calls.begin(), on.connection->calls.end(),
                       "getBinaryData /dev2345/features/devtype"),
            1);

  // A node of plain doubles needs no knowledge of the device, so processing it must cause no
  // traffic.
  auto other = makeEmptyNodeWithChunk(QV_VALUE_TYPE_DOUBLE_DATA, 6);
  on.connection->calls.clear();
  applyReadProcessing(*on.session, *other);
  EXPECT_TRUE(on.connection->calls.empty());
}

}  // namespace
}  // namespace qvn
