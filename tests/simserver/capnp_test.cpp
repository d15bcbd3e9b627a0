/*
 * Drives a simulated server through its Cap'n Proto ports and checks what a client sees there: the
 * hello frame, the orchestrator's directory of kernels, node listings, reads, writes and streamed
 * pushes. A test looks up a port, opens a CapnpPeer on it and passes requests to send(), which
 * runs the client loop until the answer is in. The server's time comes from a manual clock that
 * the tests advance themselves, so timestamps and sample counts can be compared exactly. Some
 * tests also look at the node tree behind the ports, directly or over the second wire protocol, to
 * show that both sides see the same values.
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
using simserver::KernelUid;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Message types of the second protocol, needed only by the last test, which talks to the server
// through WireClient.
constexpr std::uint16_t kData = 15;
constexpr std::uint16_t kGet = 4;
constexpr std::uint16_t kSetDouble = 8;
// Codes expected in the error branch of a result. 0x8013 and 0x801F are also the codes the device
// model throws when a write hits a read-only node or carries a NaN.
constexpr std::uint32_t kNotFound = 0x4003;
constexpr std::uint32_t kWriteOnly = 0x8020;
constexpr std::uint32_t kReadOnly = 0x8013;
constexpr std::uint32_t kInvalidArgument = 0x801F;

// Two devices on a manual clock, each on a kernel of its own beside the
// main kernel, and a client loop on the test's thread.
class CapnpTest : public ::testing::Test {
 protected:
  // Static because it runs in the initializer of server, while the fixture is still under
  // construction, so it may use nothing but its arguments. With oneKernel set, the kernel of "qv"
  // answers for the devices too, which the sync test relies on.
  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock,
                                             bool oneKernel = false) {
    simserver::SimServerOptions options;
    options.clock = std::move(clock);
    options.devices = {"dev2345", "dev77"};
    options.capnp = true;
    options.capnpOptions.oneKernel = oneKernel;
    return options;
  }

  simserver::CapnpServer& capnp() { return server.capnp(); }
  // The level is the first part of a node path: "qv" for the main kernel, or a device's name for
  // the kernel of that device.
  std::uint16_t kernelPort(const std::string& level) { return capnp().kernelFor(level).port; }

  // Takes a request held in a variable as well as one built in the call. The returned response
  // owns the message and its readers are mere views into it, so a caller that uses a reader in a
  // later statement must keep the response in a variable first.
  template <class Request>
  auto send(Request&& request) {
    return loop.wait(request.send());
  }

  // Must stay above server: members are initialized in order of declaration, and options(clock)
  // copies this pointer.
  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server{options(clock)};
  CapnpLoop loop;
};

TEST_F(CapnpTest, HelloFramesNameTheRoleAndTheSchema) {
  struct Case {
    std::uint16_t port;
    const char* kind;
  };
  // The main kernel and a device's kernel both report the kind "mxr"; only the orchestrator's port
  // differs.
  for (const Case& c : {Case{capnp().orchestratorPort(), "orchestrator"},
                        Case{kernelPort("qv"), "mxr"}, Case{kernelPort("dev2345"), "mxr"}}) {
    CapnpPeer peer(loop, c.port);
    // The frame has a fixed length of 256 bytes, with the JSON at its start and a NUL at its end.
    // Parsing from c_str() stops at the first NUL, which leaves the padding out.
    ASSERT_EQ(peer.hello().size(), 256u);
    EXPECT_EQ(peer.hello().back(), '\0');
    const auto hello = nlohmann::json::parse(peer.hello().c_str());
    EXPECT_EQ(hello["kind"], c.kind);
    EXPECT_EQ(hello["protocol"], "capnp");
    EXPECT_EQ(hello["schema"], "1.4.0");
  }
}

TEST_F(CapnpTest, OrchestratorNamesTheKernels) {
  CapnpPeer peer(loop, capnp().orchestratorPort());
  auto orchestrator = peer.orchestrator();
  EXPECT_EQ(std::string(send(orchestrator.getCapabilityVersionRequest()).getVersion()), "1.4.0");

  const auto selfResponse = send(orchestrator.getSelfKernelInfoRequest());
  const auto self = selfResponse.getResult();
  ASSERT_TRUE(self.isOk());
  EXPECT_EQ(std::string(self.getOk().getHost()), "127.0.0.1");
  EXPECT_EQ(self.getOk().getPort(), kernelPort("qv"));
  EXPECT_EQ(self.getOk().getProtocol(), qvn_capnp::ClientWireProtocol::CAPNP);
  EXPECT_EQ(self.getOk().getUid().size(), 16u);

  struct Case {
    const char* deviceId;
    std::uint16_t port;
    qvn_capnp::Orchestrator::ErrorCode error;
  };
  // A port of 0 marks a case that must fail, and the error column counts only there. Names match
  // in any letter case, since DEV2345 leads to the port of dev2345. A well-formed name that is not
  // served gives a different error from text that is no device name.
  for (const Case& c : {Case{"DEV2345", kernelPort("dev2345"), {}},
                        Case{"DEV77", kernelPort("dev77"), {}},
                        Case{"DEV9999", 0, qvn_capnp::Orchestrator::ErrorCode::DEVICE_NOT_FOUND},
                        Case{"notadevice", 0,
                             qvn_capnp::Orchestrator::ErrorCode::ILLEGAL_DEVICE_IDENTIFIER}}) {
    auto request = orchestrator.getKernelInfoRequest();
    request.initDevice().setDeviceId(c.deviceId);
    const auto response = send(request);
    const auto result = response.getResult();
    if (c.port != 0) {
      ASSERT_TRUE(result.isOk()) << c.deviceId;
      EXPECT_EQ(result.getOk().getPort(), c.port);
      // A device's kernel must not share the identity of the main kernel, or a client could not
      // tell the two apart by uid.
      EXPECT_NE(result.getOk().getUid(), self.getOk().getUid());
    } else {
      ASSERT_TRUE(result.isErr()) << c.deviceId;
      EXPECT_EQ(result.getErr().getCode(), c.error);
      EXPECT_THAT(std::string(result.getErr().getMessage()), HasSubstr(c.deviceId));
    }
  }
}

// Copies the strings out of the message, so the result outlives the response. Callers can
// therefore pass the list of a temporary response, which lives until the end of the full
// expression.
std::vector<std::string> texts(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> result;
  for (const auto text : list) {
    result.emplace_back(text.cStr());
  }
  return result;
}

TEST_F(CapnpTest, SessionListsOnlyTheKernelsBranches) {
  CapnpPeer main(loop, kernelPort("qv"));
  CapnpPeer device(loop, kernelPort("dev2345"));
  const auto list = [&](CapnpPeer& peer, const char* expression, std::uint32_t flags) {
    auto request = peer.session().listNodesRequest();
    request.setPathExpression(expression);
    request.setFlags(flags);
    // The reader points into a temporary id. That id lives until the end of this statement, and by
    // then the setter has copied the 16 bytes into the request.
    request.setClient(capnp::Data::Reader(
        reinterpret_cast<const kj::byte*>(clientIdOf('a').data()), 16));
    return texts(send(request).getPaths());
  };
  EXPECT_THAT(list(main, "/", 0), ElementsAre("QV"));
  EXPECT_THAT(list(device, "/", 0), ElementsAre("DEV2345"));
  EXPECT_THAT(list(device, "/dev2345/oscs/0", 0x2), ElementsAre("/DEV2345/OSCS/0/FREQ"));
  // Another kernel's device gives an empty list and no error, whereas a read of such a path
  // answers kNotFound.
  EXPECT_TRUE(list(device, "/dev77", 0x7).empty());
  // 0x27 is 0x7 plus the bit 0x20, which limits the listing to subscribed nodes. The push test
  // uses the same flags after subscribing and gets its two nodes.
  EXPECT_TRUE(list(device, "/dev2345", 0x27).empty()) << "nothing subscribed yet";

  auto json = device.session().listNodesJsonRequest();
  json.setPathExpression("/dev2345/oscs/0/freq");
  const auto props = nlohmann::json::parse(send(json).getNodeProps().cStr());
  // The description is keyed by the path in lower case, unlike the upper-case names in the
  // listings above.
  EXPECT_EQ(props["/dev2345/oscs/0/freq"]["Unit"], "Hz");
}

TEST_F(CapnpTest, GetValuesAnswersOneResultPerPath) {
  CapnpPeer peer(loop, kernelPort("dev2345"));
  auto request = peer.session().getValuesRequest();
  // Each path is matched by position with an entry of expected below, so both lists must change
  // together. /dev77/oscs/0/freq is on the server but belongs to another kernel, and the path with
  // a wildcard is refused, not expanded.
  const std::vector<std::string> paths{"/dev2345/oscs/0/freq", "/dev2345/nothing",
                                       "/dev2345/features/code", "/dev77/oscs/0/freq",
                                       "/dev2345/oscs/*/freq",   "/dev2345/cnts/0/sample",
                                       "/dev2345/triggers/0/sample", "/dev2345/demods/0/sample",
                                       "/dev2345/qas/0/rotations/0", "/dev2345/features/devtype"};
  auto list = request.initPaths(static_cast<unsigned>(paths.size()));
  for (unsigned i = 0; i < paths.size(); ++i) {
    list.set(i, paths[i]);
  }
  request.setClient(dataOf(clientIdOf('b')));
  const auto response = send(request);
  const auto results = response.getResult();
  // Stops the test on a wrong count, because the loop below indexes the results by the position of
  // the path.
  ASSERT_EQ(results.size(), paths.size());
  struct Expected {
    std::uint32_t errorCode;  // 0: ok
    qvn_capnp::Value::Which member;
  };
  // The member is compared only where the error code is 0; the error entries leave it at its zero
  // value.
  const Expected expected[] = {
      {0, qvn_capnp::Value::DOUBLE},          {kNotFound, {}},
      {kWriteOnly, {}},                       {kNotFound, {}},
      {kInvalidArgument, {}},                 {0, qvn_capnp::Value::CNT_SAMPLE},
      {0, qvn_capnp::Value::TRIGGER_SAMPLE},  {0, qvn_capnp::Value::VECTOR_DATA},
      {0, qvn_capnp::Value::COMPLEX},         {0, qvn_capnp::Value::STRING},
  };
  for (unsigned i = 0; i < paths.size(); ++i) {
    if (expected[i].errorCode == 0) {
      ASSERT_TRUE(results[i].isOk()) << paths[i];
      EXPECT_EQ(std::string(results[i].getOk().getMetadata().getPath()), paths[i]);
      EXPECT_EQ(results[i].getOk().getValue().which(), expected[i].member) << paths[i];
    } else {
      ASSERT_TRUE(results[i].isErr()) << paths[i];
      EXPECT_EQ(results[i].getErr().getCode(), expected[i].errorCode) << paths[i];
      EXPECT_THAT(std::string(results[i].getErr().getMessage()), HasSubstr(paths[i]));
    }
  }
  // Index 7 is the demodulator path. Its value is a vector with a header in front of the samples:
  // 12 counts that header in units of four bytes, 12 * 4 = 48, and the version starts at bit 16.
  // One sample takes 16 bytes, so a single read yields 48 + 16 = 64.
  const Pushed demod = toPushed(results[7].getOk());
  EXPECT_EQ(demod.valueType, QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR);
  EXPECT_EQ(demod.extraHeaderInfo, 12u | (1u << 16)) << "48 bytes, version 0.1";
  EXPECT_EQ(demod.bytes, 48u + 16u);
}

TEST_F(CapnpTest, SetsAnswerTheValueTheNodeTook) {
  CapnpPeer peer(loop, kernelPort("dev2345"));
  auto session = peer.session();
  struct Case {
    const char* path;
    qvn_capnp::ReturnFromSetWhen when;
    double written;
    double taken;
    std::uint32_t errorCode;
  };
  // A successful set answers with the value after the node's limits were applied, so 1e9 comes
  // back as 5e6. In the failing cases the taken column is not looked at.
  for (const Case& c : {
           Case{"/dev2345/oscs/0/freq", qvn_capnp::ReturnFromSetWhen::ASAP, 2e3, 2e3, 0},
           Case{"/dev2345/oscs/1/freq", qvn_capnp::ReturnFromSetWhen::DEVICE_ACK, 1e9, 5e6, 0},
           Case{"/dev2345/clockbase", qvn_capnp::ReturnFromSetWhen::DEVICE_ACK, 1, 0, kReadOnly},
           Case{"/dev2345/none", qvn_capnp::ReturnFromSetWhen::ASAP, 1, 0, kNotFound},
       }) {
    auto request = session.setValueRequest();
    request.setPath(c.path);
    request.initValue().setDouble(c.written);
    request.setCompleteWhen(c.when);
    request.setClient(dataOf(clientIdOf('c')));
    const auto response = send(request);
    const auto result = response.getResult();
    if (c.errorCode == 0) {
      ASSERT_TRUE(result.isOk()) << c.path;
      EXPECT_EQ(result.getOk().getValue().getDouble(), c.taken);
      EXPECT_EQ(std::string(result.getOk().getMetadata().getPath()), c.path);
    } else {
      ASSERT_TRUE(result.isErr()) << c.path;
      EXPECT_EQ(result.getErr().getCode(), c.errorCode);
    }
  }
  // No client id is given, which a set accepts, as the last test shows. The refusal therefore
  // comes from the value, whose member a node of type double cannot take.
  auto wrongMember = session.setValueRequest();
  wrongMember.setPath("/dev2345/oscs/0/freq");
  wrongMember.initValue().initCntSample();
  EXPECT_TRUE(send(wrongMember).getResult().isErr());

  // A client id may be left out, but one that is given must have the right length: these five
  // bytes are refused where the 16 of clientIdOf() pass.
  auto badClient = session.setValueRequest();
  badClient.setPath("/dev2345/oscs/0/freq");
  badClient.initValue().setDouble(1);
  badClient.setClient(dataOf("short"));
  const auto refused = send(badClient);
  ASSERT_TRUE(refused.getResult().isErr());
  EXPECT_EQ(refused.getResult().getErr().getCode(), kInvalidArgument);

  auto deprecated = session.deprecatedSetValueRequest();
  deprecated.setPath("/dev2345/awgs/0/sequencer/program");
  deprecated.initValue().setString("wait(1);");
  EXPECT_TRUE(send(deprecated).getResult().isOk());
  // The answer alone does not show that the string was stored, so it is read back from the model.
  EXPECT_EQ(std::get<std::string>(server.model()
                                      .read(server.model().find("/dev2345/awgs/0/sequencer/program")[0])
                                      .value),
            "wait(1);");
}

TEST_F(CapnpTest, SyncAnswersOneStampPerDeviceOfTheKernel) {
  // The fixture's server gives each device a kernel of its own, so this test starts another one,
  // on the same clock, with the devices on one kernel.
  simserver::SimServer shared(options(clock, true));
  CapnpPeer peer(loop, shared.capnp().kernelFor("qv").port);
  // The clock moves once, before the request, and then stands still. That is why deviceNow(), read
  // after the answer, still equals the stamp.
  clock->advance(1234);
  auto request = peer.session().getValuesRequest();
  // Without a device in front, this one path stands for the sync node of each device on the
  // kernel, so one path gives two results.
  request.initPaths(1).set(0, "raw/stats/sync");
  const auto response = send(request);
  const auto results = response.getResult();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(std::string(results[0].getOk().getMetadata().getPath()), "/dev2345/raw/stats/sync");
  EXPECT_EQ(std::string(results[1].getOk().getMetadata().getPath()), "/dev77/raw/stats/sync");
  // In each device's own ticks, as its samples are stamped.
  EXPECT_EQ(results[0].getOk().getMetadata().getTimestamp(), shared.model().deviceNow("dev2345"));
  EXPECT_EQ(results[1].getOk().getMetadata().getTimestamp(), shared.model().deviceNow("dev77"));

  // A device's own sync node is listed and read alone.
  auto listing = peer.session().listNodesRequest();
  listing.setPathExpression("/DEV77/raw/stats/sync");
  const auto listedResponse = send(listing);
  const auto listed = listedResponse.getPaths();
  ASSERT_EQ(listed.size(), 1u);
  // The path comes back in full and in lower case, although it was asked for in upper case and no
  // flags were set.
  EXPECT_EQ(std::string(listed[0]), "/dev77/raw/stats/sync");
  auto one = peer.session().getValuesRequest();
  one.initPaths(1).set(0, "/DEV77/raw/stats/sync");
  const auto singleResponse = send(one);
  const auto single = singleResponse.getResult();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].getOk().getMetadata().getTimestamp(), shared.model().deviceNow("dev77"));
}

TEST_F(CapnpTest, DisconnectDeviceHidesTheKernelsDevices) {
  CapnpPeer peer(loop, kernelPort("dev77"));
  // The request names no device; it acts on the kernel it is sent to, here that of dev77. Waiting
  // for the answer makes sure the model has changed before it is read directly.
  send(peer.session().disconnectDeviceRequest());
  const auto connected = server.model().read(server.model().find("/qv/devices/connected")[0]);
  EXPECT_EQ(std::get<std::string>(connected.value), "dev2345");
}

// Builds the request but leaves sending to the caller. The server delivers pushes through the
// streaming handle, and they collect in the subscriber's state. The client letter becomes the
// subscriber id, so a later listing or unsubscribe must use the same letter to reach this
// subscription.
template <class Session>
auto subscribeRequest(Session& session, const std::string& path, Subscriber& subscriber,
                      char client) {
  auto request = session.subscribeRequest();
  auto subscription = request.initSubscription();
  subscription.setPath(path);
  subscription.setStreamingHandle(subscriber.handle);
  subscription.setSubscriberId(dataOf(clientIdOf(client)));
  return request;
}

TEST_F(CapnpTest, PushesArriveInOrderUntilUnsubscribed) {
  CapnpPeer peer(loop, kernelPort("dev2345"));
  auto session = peer.session();
  Subscriber samples;
  Subscriber counts;
  ASSERT_TRUE(send(subscribeRequest(session, "/dev2345/demods/0/sample", samples, 'd'))
                  .getResult()
                  .isOk());
  ASSERT_TRUE(send(subscribeRequest(session, "/dev2345/cnts/0/sample", counts, 'd'))
                  .getResult()
                  .isOk());
  // A refused subscription must leave nothing behind: the listing further down shows just the two
  // accepted nodes.
  auto missing = subscribeRequest(session, "/dev2345/nothing", samples, 'd');
  EXPECT_EQ(send(missing).getResult().getErr().getCode(), kNotFound);

  // 1000 samples a second: 60000 ticks apart; counter samples 600000 apart.
  std::size_t arrived = 0;
  // Each step adds 40 ms and so 40 demodulator samples, and waits for them before going on. At
  // step 2, for instance, at least 120 must have arrived.
  for (int step = 0; step < 5; ++step) {
    clock->advance(40 * kTicksPerMs);
    ASSERT_TRUE(loop.waitFor([&] {
      // Counts samples in spite of its name: a push is a 48-byte header plus 16 bytes a sample, so
      // 688 bytes hold 40.
      std::size_t bytes = 0;
      for (const Pushed& p : samples.state->values) {
        bytes += (p.bytes - 48) / 16;
      }
      arrived = bytes;
      return bytes >= static_cast<std::size_t>(40 * (step + 1));
    })) << arrived << " samples in " << samples.state->batches << " batches, step " << step;
  }
  // The waits above accept a surplus; this check does not.
  EXPECT_EQ(arrived, 200u);
  // The first sample is due one period after the start. Samples may be grouped into pushes in any
  // way, so the expected stamp moves on by the number each push held: 40 samples add 40 * 60000 =
  // 2400000 ticks. A gap, an overlap or a swapped push breaks the chain.
  std::uint64_t expected = kTicksPerMs;
  for (const Pushed& p : samples.state->values) {
    EXPECT_EQ(p.member, qvn_capnp::Value::VECTOR_DATA);
    EXPECT_EQ(p.path, "/dev2345/demods/0/sample");
    EXPECT_EQ(p.timestamp, expected);
    EXPECT_EQ(p.firstSample, expected);
    expected += (p.bytes - 48) / 16 * kTicksPerMs;
  }
  // The 200 ms hold 20 counter samples, one every 10 ms. They arrive through a subscription of
  // their own, so the wait for the demodulator does not cover them.
  ASSERT_TRUE(loop.waitFor([&] { return counts.state->values.size() == 20; }))
      << counts.state->values.size();
  for (std::size_t i = 0; i < counts.state->values.size(); ++i) {
    EXPECT_EQ(counts.state->values[i].member, qvn_capnp::Value::CNT_SAMPLE);
    EXPECT_EQ(counts.state->values[i].integer, static_cast<std::int64_t>(i + 1));
  }

  auto listSubscribed = session.listNodesRequest();
  listSubscribed.setPathExpression("/dev2345");
  listSubscribed.setFlags(0x27);
  listSubscribed.setClient(dataOf(clientIdOf('d')));
  EXPECT_THAT(texts(send(listSubscribed).getPaths()),
              ElementsAre("/DEV2345/DEMODS/0/SAMPLE", "/DEV2345/CNTS/0/SAMPLE"));

  auto unsubscribe = session.unsubscribeRequest();
  unsubscribe.setSubscriberId(dataOf(clientIdOf('d')));
  unsubscribe.initPaths(1).set(0, "/dev2345/demods/0/sample");
  send(unsubscribe);
  // Taken after the unsubscribe was answered, so pushes that arrived before the answer are already
  // counted.
  const std::size_t before = samples.state->values.size();
  clock->advance(100 * kTicksPerMs);
  // The counter is still subscribed, so its new values prove that the server has handled the later
  // time. Without them, an unchanged number of samples could just mean that nothing had arrived
  // yet.
  ASSERT_TRUE(loop.waitFor([&] { return counts.state->values.size() > 20; }));
  EXPECT_EQ(samples.state->values.size(), before);
}

TEST_F(CapnpTest, OneNodeTreeForBothProtocols) {
  CapnpPeer peer(loop, kernelPort("dev2345"));
  auto session = peer.session();
  Subscriber setting;
  // Has to be in place before the wire client writes. The clock is not advanced in this test, so
  // the push must come from the change itself and not from passing time.
  ASSERT_TRUE(send(subscribeRequest(session, "/dev2345/oscs/1/freq", setting, 'e'))
                  .getResult()
                  .isOk());
  WireClient wire(server.port());
  wire.hello();
  wire.request(kSetDouble, doublePayload("/dev2345/oscs/1/freq", 4321));
  ASSERT_TRUE(loop.waitFor([&] { return !setting.state->values.empty(); }));
  EXPECT_EQ(setting.state->values[0].member, qvn_capnp::Value::DOUBLE);
  EXPECT_EQ(setting.state->values[0].real, 4321);

  auto set = session.setValueRequest();
  set.setPath("/dev2345/oscs/0/freq");
  set.initValue().setDouble(1234);
  ASSERT_TRUE(send(set).getResult().isOk());
  const std::uint16_t reference = wire.send(kGet, pathPayload("/dev2345/oscs/0/freq"));
  // The get is answered by two messages under one reference. The first is read only to get past
  // it; the second carries the data.
  wire.reply(reference);
  const Message data = wire.reply(reference);
  ASSERT_EQ(data.type, kData);
  EXPECT_EQ(valueAt<double>(parseData(data).values, 8), 1234);
}

}  // namespace
}  // namespace qvn::test
