/*
 * Switches faults on in the simulated server's Cap'n Proto side and checks what a plain client
 * sees of them: odd hellos, failing requests, altered pushes, sample gaps, ended subscriptions,
 * and kernels or an orchestrator that answer by script or go away. Samples are driven by a manual
 * clock, so a test subscribes first, then sets its faults, then advances the clock and waits on
 * the loop for the result. Faults are addressed by connection, which makes the order in which
 * peers are opened part of each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capnp_client.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"
#include "wire_client.hpp"

namespace qvn::test {
namespace {

using namespace std::chrono_literals;
using simserver::CapnpFaults;
using simserver::HelloFault;
using simserver::KernelAnswer;
using simserver::KernelUid;
using simserver::PushFault;
using simserver::RequestFault;
using ::testing::HasSubstr;
using ErrorCode = qvn_capnp::Orchestrator::ErrorCode;

// A call on a lost connection fails, with whatever the transport reports.
const auto kLost = ::testing::Not(::testing::AnyOf("", "no answer"));

// The uids differ in byte 15 alone, so uidOf(1) and uidOf(2) stand for two kernels while a test
// can still rebuild either one for comparison.
KernelUid uidOf(std::uint8_t last) {
  KernelUid uid{};
  uid.fill(0x11);
  uid[15] = last;
  return uid;
}

// One device on a manual clock with its own kernel; faults are switched on
// the connection the test opened last.
class CapnpFaultsTest : public ::testing::Test {
 protected:
  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions options;
    // The test keeps its own pointer to this clock and advances it; time in the server moves by
    // that alone.
    options.clock = std::move(clock);
    options.capnp = true;
    return options;
  }

  simserver::CapnpServer& capnp() { return server.capnp(); }
  std::uint16_t devicePort() { return capnp().kernelFor("dev2345").port; }
  // Connections are numbered from 0 in the order they were opened, so with two open this reaches
  // number 1. Call it after constructing the peer meant and before opening another. The CapnpPeer
  // constructor waits for the hello, so the server has counted the connection by then.
  void setLastFaults(const CapnpFaults& faults) {
    capnp().setFaults(capnp().connectionCount() - 1, faults);
  }

  // Outcome of a call: the text of its failure, or empty.
  template <class Request>
  std::string failureOf(Request&& request, std::chrono::milliseconds limit = 10s) {
    // Both outcomes of the call become text, and the timer adds a third, "no answer"; whichever
    // comes first cancels the other. A call that is dropped therefore ends the wait at the limit
    // and can be told from one that failed.
    auto promise = request.send()
                       .then([](auto&&) { return std::string(); },
                             [](kj::Exception&& e) { return std::string(e.getDescription().cStr()); })
                       .exclusiveJoin(loop.timer()
                                          .afterDelay(limit.count() * kj::MILLISECONDS)
                                          .then([] { return std::string("no answer"); }));
    return loop.wait(kj::mv(promise));
  }

  // Only builds the request; the caller sends it and checks the result. Every subscription made
  // here carries the same id, sixteen times 's', which the tests repeat to unsubscribe or to list
  // what is subscribed.
  auto subscribe(qvn_capnp::Session::Client& session,
                                                const char* path, Subscriber& subscriber) {
    auto request = session.subscribeRequest();
    // Init starts a fresh struct, so the later lines use get; a second init would lose the path.
    request.initSubscription().setPath(path);
    request.getSubscription().setStreamingHandle(subscriber.handle);
    request.getSubscription().setSubscriberId(dataOf(clientIdOf('s')));
    return request;
  }

  // Declared ahead of the server, whose initializer already uses it.
  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server{options(clock)};
  CapnpLoop loop;
};

TEST_F(CapnpFaultsTest, HelloFaults) {
  struct Case {
    HelloFault fault;
    std::function<void(const std::string& frame)> check;
  };
  // The JSON text ends at the first NUL and the rest of the frame is padding, which the parser
  // would reject. In a frame without any NUL, find gives npos and the whole frame is parsed.
  const auto json = [](const std::string& frame) {
    return nlohmann::json::parse(frame.substr(0, frame.find('\0')));
  };
  const Case cases[] = {
      {HelloFault::noFinalNul, [](const std::string& f) { EXPECT_NE(f.back(), '\0'); }},
      {HelloFault::otherKind, [&](const std::string& f) { EXPECT_EQ(json(f)["kind"], "orchestrator"); }},
      {HelloFault::http, [&](const std::string& f) { EXPECT_EQ(json(f)["protocol"], "http"); }},
      {HelloFault::schema2, [&](const std::string& f) { EXPECT_EQ(json(f)["schema"], "2.0.0"); }},
      {HelloFault::noSchema, [&](const std::string& f) { EXPECT_FALSE(json(f).contains("schema")); }},
      {HelloFault::silent, [](const std::string& f) { EXPECT_TRUE(f.empty()); }},
  };
  for (const Case& c : cases) {
    CapnpFaults faults;
    faults.hello = c.fault;
    // The hello goes out as soon as a connection opens, too early for setLastFaults, so the fault
    // has to be in the defaults before the peer connects.
    capnp().setDefaultFaults(faults);
    // The short limit is for the silent case, which ends only when the time is up.
    CapnpPeer peer(loop, devicePort(), kQuiet);
    SCOPED_TRACE(static_cast<int>(c.fault));
    // The faulty hellos still fill the whole frame of 256 bytes; only the silent one brings
    // nothing.
    if (c.fault != HelloFault::silent) {
      ASSERT_EQ(peer.hello().size(), 256u);
    }
    c.check(peer.hello());
  }
  // Back to the regular hello, to show that "orchestrator" is the proper kind on the
  // orchestrator's port, while on a device's port it was the fault.
  capnp().setDefaultFaults({});
  CapnpPeer orchestrator(loop, capnp().orchestratorPort());
  EXPECT_EQ(nlohmann::json::parse(orchestrator.hello().c_str())["kind"], "orchestrator");
}

TEST_F(CapnpFaultsTest, RequestFaults) {
  CapnpPeer peer(loop, devicePort());
  auto session = peer.session();
  // Makes a new request for every use, since sending one uses it up.
  const auto version = [&] { return session.getCapabilityVersionRequest(); };

  CapnpFaults delayed;
  delayed.replyDelay = 150ms;
  setLastFaults(delayed);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(version()), "");
  // Only the lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  CapnpFaults dropping;
  dropping.drop = true;
  setLastFaults(dropping);
  // The call neither returns nor fails, so the timer decides; the short limit keeps the test
  // quick.
  EXPECT_EQ(failureOf(version(), kQuiet), "no answer");

  CapnpFaults erring;
  erring.nextRequest = RequestFault::err;
  erring.errorCode = 0x8014;
  erring.errorText = "Device gone.";
  setLastFaults(erring);
  auto get = session.getValuesRequest();
  get.initPaths(2).set(0, "/dev2345/oscs/0/freq");
  get.getPaths().set(1, "/dev2345/oscs/1/freq");
  // The call itself succeeds, and the error stands in the result of each path: two paths, two
  // equal errors.
  const auto errors = loop.wait(get.send());
  ASSERT_EQ(errors.getResult().size(), 2u);
  for (const auto result : errors.getResult()) {
    ASSERT_TRUE(result.isErr());
    EXPECT_EQ(result.getErr().getCode(), 0x8014u);
    EXPECT_EQ(std::string(result.getErr().getMessage()), "Device gone.");
  }
  EXPECT_EQ(failureOf(version()), "") << "used once";
  // The previous fault was used up by getValues, so it is armed again for a method whose results
  // have no place for an error.
  setLastFaults(erring);
  EXPECT_THAT(failureOf(session.listNodesRequest()), HasSubstr("Device gone."))
      << "no err member: the call fails";

  CapnpFaults failing;
  failing.nextRequest = RequestFault::rpcFailure;
  failing.errorText = "Kernel broke.";
  setLastFaults(failing);
  // The result of setValue can carry an error, yet this fault fails the call itself, unlike
  // RequestFault::err.
  EXPECT_THAT(failureOf(session.setValueRequest()), HasSubstr("Kernel broke."));

  // Opening a second peer makes it the last connection, so the fault lands there and the first
  // session can show that it is unaffected.
  CapnpPeer other(loop, devicePort());
  auto otherSession = other.session();
  CapnpFaults closing;
  closing.nextRequest = RequestFault::close;
  setLastFaults(closing);
  EXPECT_THAT(failureOf(otherSession.getCapabilityVersionRequest()), kLost);
  EXPECT_EQ(failureOf(version()), "") << "other connections go on";
}

TEST_F(CapnpFaultsTest, PushFaultsActOnTheNextBatchOnly) {
  struct Case {
    PushFault fault;
    std::size_t values;  // in the faulty batch
    std::function<void(const Pushed&)> check;
  };
  const Case cases[] = {
      {PushFault::otherPath, 1, [](const Pushed& p) { EXPECT_NE(p.path, "/dev2345/oscs/0/freq"); }},
      {PushFault::noneValue, 1, [](const Pushed& p) { EXPECT_EQ(p.member, qvn_capnp::Value::NONE); }},
      {PushFault::otherMember, 1,
       [](const Pushed& p) { EXPECT_EQ(p.member, qvn_capnp::Value::STRING); }},
      {PushFault::longString, 2, [](const Pushed& p) { EXPECT_EQ(p.bytes, 4194288u); }},
  };
  CapnpPeer peer(loop, devicePort());
  auto session = peer.session();
  // Counted up before every set, so each push carries a new value: the first case sends 101 under
  // the fault and 102 after it.
  double frequency = 100;
  const auto change = [&] {
    auto set = session.setValueRequest();
    set.setPath("/dev2345/oscs/0/freq");
    set.initValue().setDouble(++frequency);
    loop.wait(set.send());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // A new recorder for each case, so its batch count starts at 0 and the waits for 1 and 2 hold
    // every time.
    Subscriber subscriber;
    ASSERT_TRUE(loop.wait(subscribe(session, "/dev2345/oscs/0/freq", subscriber).send())
                    .getResult()
                    .isOk());
    CapnpFaults faults;
    faults.nextPush = c.fault;
    // Set once the subscription stands, so that the change below causes the push that uses up the
    // fault.
    setLastFaults(faults);
    change();
    ASSERT_TRUE(loop.waitFor([&] { return subscriber.state->batches == 1; }));
    ASSERT_EQ(subscriber.state->values.size(), c.values);
    // The last value is the one examined; the longString batch holds two.
    c.check(subscriber.state->values.back());
    change();
    ASSERT_TRUE(loop.waitFor([&] { return subscriber.state->batches == 2; }));
    const Pushed& next = subscriber.state->values.back();
    // The second batch is a plain double again, equal to the value just set.
    EXPECT_EQ(next.member, qvn_capnp::Value::DOUBLE);
    EXPECT_EQ(next.real, frequency);
    // The next case subscribes to the same path under the same id, so this subscription has to end
    // first.
    auto unsubscribe = session.unsubscribeRequest();
    unsubscribe.setSubscriberId(dataOf(clientIdOf('s')));
    unsubscribe.initPaths(1).set(0, "/dev2345/oscs/0/freq");
    loop.wait(unsubscribe.send());
  }
}

// The time stamps of the demodulator samples the vectors hold.
std::vector<std::uint64_t> sampleStamps(const std::vector<Pushed>& values) {
  std::vector<std::uint64_t> stamps;
  for (const Pushed& p : values) {
    // A vector is 48 bytes of header and 16 for each sample: 208 bytes make (208 - 48) / 16 = 10
    // samples. The subtraction is unsigned, so a value shorter than the header must not be passed
    // in.
    for (std::size_t i = 0; i < (p.bytes - 48) / 16; ++i) {
      // Only the first stamp is read; the others follow at one sample per millisecond. A gap
      // therefore shows only between vectors, not inside one.
      stamps.push_back(p.firstSample + i * kTicksPerMs);
    }
  }
  return stamps;
}

TEST_F(CapnpFaultsTest, SampleGapLeavesSamplesOutOfTheNextBlockOnBothSides) {
  CapnpPeer peer(loop, devicePort());
  auto session = peer.session();
  Subscriber subscriber;
  ASSERT_TRUE(loop.wait(subscribe(session, "/dev2345/demods/0/sample", subscriber).send())
                  .getResult()
                  .isOk());
  WireClient wire(server.port());
  wire.hello();
  wire.request(kSubscribe, pathPayload("/dev2345/demods/0/sample"));

  simserver::Faults binmsgGap;
  binmsgGap.skipSamples = 5;
  // The binary message connections are numbered on their own, and the wire client is number 0.
  // Each side needs its own fault, though both skip five samples.
  server.setFaults(0, binmsgGap);
  CapnpFaults capnpGap;
  capnpGap.skipSamples = 5;
  setLastFaults(capnpGap);
  // Twenty milliseconds make twenty samples, stamped 1 to 20 ms. Without the first five, 6 to 20
  // remain, which is 15 stamps from 360000 to 1200000 ticks.
  clock->advance(20 * kTicksPerMs);
  ASSERT_TRUE(loop.waitFor([&] { return sampleStamps(subscriber.state->values).size() == 15; }));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t ms = 6; ms <= 20; ++ms) {
    expected.push_back(ms * kTicksPerMs);
  }
  EXPECT_EQ(sampleStamps(subscriber.state->values), expected);

  std::vector<std::uint64_t> wireStamps;
  // One message may hold several samples, so the loop counts stamps and not messages.
  while (wireStamps.size() < 15) {
    const DataMessage data = parseData(*wire.next());
    for (std::size_t i = 0; i < data.count; ++i) {
      // The time stamp is read from the first eight bytes of each sample.
      wireStamps.push_back(valueAt<std::uint64_t>(data.values, i * sizeof(QVDemodSample)));
    }
  }
  EXPECT_EQ(wireStamps, expected);
}

TEST_F(CapnpFaultsTest, CounterAndTriggerSamplesStreamOverBinaryMessagesToo) {
  WireClient wire(server.port());
  wire.hello();
  struct Case {
    std::string path;
    std::uint16_t dataType;
    std::size_t size;
  };
  const Case cases[] = {
      {"/dev2345/cnts/0/sample", QV_VALUE_TYPE_CNT_SAMPLE, sizeof(QVCounterSample)},
      {"/dev2345/triggers/0/sample", QV_VALUE_TYPE_TRIG_SAMPLE, sizeof(QVTriggerSample)}};
  for (const Case& c : cases) {
    ASSERT_EQ(wire.request(kSubscribe, pathPayload(c.path)).type, kSubscribed);
  }
  clock->advance(30 * kTicksPerMs);
  std::map<std::string, std::vector<std::uint64_t>> stamps;
  // The two streams may arrive in any order, so messages are sorted by path until both have three
  // stamps. Indexing the map creates the empty entries the first check needs.
  while (stamps[cases[0].path].size() < 3 || stamps[cases[1].path].size() < 3) {
    const DataMessage data = parseData(*wire.next());
    // Any path but the first is taken for the second; the assertion below then catches a foreign
    // one.
    const Case& c = data.path == cases[0].path ? cases[0] : cases[1];
    ASSERT_EQ(data.path, c.path);
    ASSERT_EQ(data.dataType, c.dataType);
    ASSERT_EQ(data.values.size(), data.count * c.size);
    for (std::size_t i = 0; i < data.count; ++i) {
      stamps[c.path].push_back(valueAt<std::uint64_t>(data.values, i * c.size));
    }
  }
  for (const Case& c : cases) {
    // Thirty milliseconds give three samples, one every 10 ms, and 10 * 60000 ticks is 600000.
    EXPECT_THAT(stamps[c.path], ::testing::ElementsAre(600000u, 1200000u, 1800000u)) << c.path;
  }
}

TEST_F(CapnpFaultsTest, RefusedOrLostSubscriberEndsItsSubscriptionOnly) {
  CapnpPeer peer(loop, devicePort());
  auto session = peer.session();
  Subscriber refusing;
  Subscriber keeping;
  ASSERT_TRUE(loop.wait(subscribe(session, "/dev2345/demods/0/sample", refusing).send())
                  .getResult()
                  .isOk());
  ASSERT_TRUE(loop.wait(subscribe(session, "/dev2345/demods/1/sample", keeping).send())
                  .getResult()
                  .isOk());
  {
    // The peer, its session and the subscriber all go at the end of this block, so the connection
    // closes while its subscription is still active.
    CapnpPeer lost(loop, devicePort());
    auto lostSession = lost.session();
    Subscriber gone;
    ASSERT_TRUE(loop.wait(subscribe(lostSession, "/dev2345/demods/2/sample", gone).send())
                    .getResult()
                    .isOk());
    clock->advance(10 * kTicksPerMs);
    // Proves that the third subscription was streaming before its connection is lost.
    ASSERT_TRUE(loop.waitFor([&] { return !gone.state->values.empty(); }));
  }
  // From here each push to this subscriber fails with a disconnect, while its connection stays
  // open.
  refusing.state->refuse = true;
  for (int step = 1; step <= 3; ++step) {
    clock->advance(10 * kTicksPerMs);
    // The block above already brought this subscriber ten samples, so the steps wait for 20, 30
    // and 40. A stream disturbed by the refusing or the lost neighbour would miss the count.
    ASSERT_TRUE(loop.waitFor(
        [&] { return sampleStamps(keeping.state->values).size() == 10u * (step + 1); }));
  }
  // Asks which demodulator nodes this id still subscribes to. The refused demods/0 and the lost
  // demods/2 are gone, which leaves demods/1 alone.
  auto list = session.listNodesRequest();
  list.setPathExpression("/dev2345/demods");
  list.setFlags(0x27);
  list.setClient(dataOf(clientIdOf('s')));
  const auto listed = loop.wait(list.send());
  ASSERT_EQ(listed.getPaths().size(), 1u);
  EXPECT_EQ(std::string(listed.getPaths()[0]), "/DEV2345/DEMODS/1/SAMPLE");
}

TEST_F(CapnpFaultsTest, MalformedRequestsGetErrors) {
  CapnpPeer peer(loop, devicePort());
  auto session = peer.session();
  auto badClient = session.getValuesRequest();
  badClient.initPaths(1).set(0, "/dev2345/oscs/0/freq");
  // A client id of three bytes is refused, and the message names that length. getValues reports it
  // in the result of the path.
  badClient.setClient(dataOf("abc"));
  const auto refused = loop.wait(badClient.send());
  EXPECT_THAT(std::string(refused.getResult()[0].getErr().getMessage()), HasSubstr("'3'"));
  auto badList = session.listNodesRequest();
  badList.setClient(dataOf("abc"));
  // listNodes has no error in its results, so the same bad id fails the call.
  EXPECT_THAT(failureOf(kj::mv(badList)), HasSubstr("Client id"));
  auto subscribeVoid = session.setValueRequest();
  subscribeVoid.setPath("/dev2345/oscs/0/freq");
  // A none value cannot be set: the call returns, with an error as its result.
  subscribeVoid.initValue().initNone();
  EXPECT_TRUE(loop.wait(subscribeVoid.send()).getResult().isErr());
}

// Two kernels with chosen uids and the main kernel, a scripted orchestrator.
class ScriptedOrchestratorTest : public CapnpFaultsTest {
 protected:
  static simserver::SimServerOptions twoKernels(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions options = CapnpFaultsTest::options(std::move(clock));
    options.devices = {"dev2345", "dev77", "dev8"};
    // The main kernel has no devices of its own; the other two share out the three devices between
    // them.
    options.capnpOptions.kernels = {{uidOf(0), {}, true},
                                    {uidOf(1), {"dev2345", "dev8"}, false},
                                    {uidOf(2), {"dev77"}, false}};
    return options;
  }

  qvn_capnp::Orchestrator::GetKernelInfoResults::Reader kernelInfo(
      qvn_capnp::Orchestrator::Client& orchestrator, const char* device, bool mayLaunch) {
    auto request = orchestrator.getKernelInfoRequest();
    request.initDevice().setDeviceId(device);
    // The schema asks the opposite question, hence the negation.
    request.initDevConnSettings().setDisableKernelAutoLaunch(!mayLaunch);
    // The reader returned points into the response, so the response is kept for as long as the
    // fixture. Tests can then hold several readers at once.
    responses_.push_back(loop.wait(request.send()));
    return responses_.back();
  }

  // A second server, next to the one from the base class and on the same clock. Its side is
  // reached through kernels.capnp(), as capnp() still means the base's server.
  simserver::SimServer kernels{twoKernels(clock)};
  std::vector<capnp::Response<qvn_capnp::Orchestrator::GetKernelInfoResults>> responses_;
};

std::string bytesOf(capnp::Data::Reader data) { return std::string(data.begin(), data.end()); }

TEST_F(ScriptedOrchestratorTest, KernelsWithChosenUidsServeDisjointDevices) {
  auto& side = kernels.capnp();
  CapnpPeer peer(loop, side.orchestratorPort());
  auto orchestrator = peer.orchestrator();
  const auto uidFor = [&](const char* device) {
    return bytesOf(kernelInfo(orchestrator, device, true).getResult().getOk().getUid());
  };
  // Both devices belong to uidOf(1), and a device is found whether its name is in upper or lower
  // case.
  EXPECT_EQ(uidFor("DEV2345"), uidFor("dev8"));
  const KernelUid second = uidOf(2);
  EXPECT_EQ(uidFor("DEV77"), std::string(second.begin(), second.end()));

  CapnpPeer main(loop, side.kernelFor("qv").port);
  auto get = main.session().getValuesRequest();
  // Results come in the order of the paths: the first is the main kernel's own node, the second a
  // device's node that it has to refuse.
  get.initPaths(2).set(0, "/qv/devices/connected");
  get.getPaths().set(1, "/dev77/oscs/0/freq");
  const auto response = loop.wait(get.send());
  EXPECT_EQ(std::string(response.getResult()[0].getOk().getValue().getString()),
            "dev2345,dev77,dev8");
  EXPECT_TRUE(response.getResult()[1].isErr()) << "the main kernel serves no device";
}

TEST_F(ScriptedOrchestratorTest, ScriptedAnswersAndTheRecordOfRequests) {
  auto& side = kernels.capnp();
  KernelAnswer malformed;
  // One byte short of a uid, with a protocol number to match; the orchestrator has to pass both on
  // as they are.
  malformed.uid = std::string(15, 'u');
  malformed.protocol = 2;
  malformed.port = 4242;
  side.setKernelAnswer("DEV2345", malformed);
  KernelAnswer refusal;
  refusal.kind = KernelAnswer::Kind::err;
  refusal.code = 11;
  refusal.message = "Odd code.";
  side.setKernelAnswer("dev77", refusal);
  KernelAnswer empty;
  empty.kind = KernelAnswer::Kind::empty;
  side.setSelfKernelAnswer(empty);
  KernelAnswer binmsg;
  binmsg.uid = std::string(16, 'b');
  binmsg.protocol = 0;
  // Points at the binary message port of the base's server, so the answer names a port that really
  // listens.
  binmsg.port = server.port();
  binmsg.isRemote = true;
  // Until some request allows a launch, the orchestrator answers that there is no such kernel.
  binmsg.needsLaunch = true;
  side.setKernelAnswer("DEV8", binmsg);

  CapnpPeer peer(loop, side.orchestratorPort());
  auto orchestrator = peer.orchestrator();
  const auto self = loop.wait(orchestrator.getSelfKernelInfoRequest().send());
  EXPECT_FALSE(self.hasResult());

  const auto odd = kernelInfo(orchestrator, "DEV2345", true).getResult().getOk();
  EXPECT_EQ(odd.getUid().size(), 15u);
  EXPECT_EQ(static_cast<std::uint16_t>(odd.getProtocol()), 2u);
  const auto err = kernelInfo(orchestrator, "DEV77", true).getResult().getErr();
  EXPECT_EQ(static_cast<std::uint16_t>(err.getCode()), 11u);
  EXPECT_EQ(std::string(err.getMessage()), "Odd code.");

  // The order of these three calls matters: refused without a launch, then launched, then found
  // even though launching is again disallowed.
  EXPECT_EQ(kernelInfo(orchestrator, "DEV8", false).getResult().getErr().getCode(),
            ErrorCode::KERNEL_NOT_FOUND)
      << "no launch allowed";
  const auto launched = kernelInfo(orchestrator, "DEV8", true).getResult().getOk();
  EXPECT_EQ(launched.getProtocol(), qvn_capnp::ClientWireProtocol::BINMSG);
  EXPECT_EQ(launched.getPort(), server.port());
  EXPECT_TRUE(launched.getIsRemote());
  EXPECT_TRUE(kernelInfo(orchestrator, "DEV8", false).getResult().isOk()) << "launched once";

  const auto requests = side.orchestratorRequests();
  // One request for the orchestrator's own kernel, one each for DEV2345 and DEV77, and three for
  // DEV8. Index 3 is thus the first for DEV8, the one that forbade a launch.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].method, "getSelfKernelInfo");
  EXPECT_EQ(requests[3].method, "getKernelInfo");
  EXPECT_EQ(requests[3].deviceId, "DEV8");
  EXPECT_TRUE(requests[3].disableKernelAutoLaunch);
  EXPECT_EQ(requests[3].apiLevel, 6u);
}

TEST_F(ScriptedOrchestratorTest, KernelLostAndRestoredUnderItsUid) {
  auto& side = kernels.capnp();
  CapnpPeer orchestratorPeer(loop, side.orchestratorPort());
  auto orchestrator = orchestratorPeer.orchestrator();
  const std::uint16_t before = side.kernelFor("dev77").port;
  CapnpPeer kernelPeer(loop, before);
  auto session = kernelPeer.session();
  EXPECT_EQ(failureOf(session.getCapabilityVersionRequest()), "");

  side.stopKernel(uidOf(2));
  // The session opened before the stop is lost for good; a restart does not revive it.
  EXPECT_THAT(failureOf(session.getCapabilityVersionRequest()), kLost);
  // Asked without permission to launch, so the answer shows the stopped kernel as it is.
  EXPECT_EQ(kernelInfo(orchestrator, "DEV77", false).getResult().getErr().getCode(),
            ErrorCode::KERNEL_NOT_FOUND);
  const std::uint16_t after = side.startKernel(uidOf(2));
  EXPECT_NE(after, 0);
  const auto restored = kernelInfo(orchestrator, "DEV77", false).getResult().getOk();
  // The port is compared with the one startKernel returned, since a restarted kernel need not get
  // its old port back. What stays the same is the uid.
  EXPECT_EQ(restored.getPort(), after);
  const KernelUid uid = uidOf(2);
  EXPECT_EQ(bytesOf(restored.getUid()), std::string(uid.begin(), uid.end()));
  // A new connection is needed, and its session is also the one that outlives the orchestrator
  // below.
  CapnpPeer again(loop, after);
  auto restoredSession = again.session();
  EXPECT_EQ(failureOf(restoredSession.getCapabilityVersionRequest()), "");

  side.stopOrchestrator();
  EXPECT_THAT(failureOf(orchestrator.getCapabilityVersionRequest()), kLost);
  EXPECT_EQ(failureOf(restoredSession.getCapabilityVersionRequest()), "")
      << "kernels run on without the orchestrator";
  EXPECT_NE(side.startOrchestrator(), 0);
}

}  // namespace
}  // namespace qvn::test
