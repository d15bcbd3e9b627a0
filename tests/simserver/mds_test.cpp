/*
 * Runs nine simulated devices and two client connections against one server and checks how groups
 * are claimed and how device clocks are brought to a common time. Clients write synchronously, so
 * a later read already sees the effect of a write. The server's model is used directly for what a
 * client cannot do: setting delays, faults and trigger wiring, or asking who holds a group. Each
 * device family has its own sequence of writes, and the tests compare the resulting clock readings
 * tick by tick.
 */
#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "capnp_client.hpp"
#include "paths/node_paths.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/mds_logic.hpp"
#include "sim_fixture.hpp"
#include "simserver/sim_server.hpp"

// The multi-device sync groups and the devices' sync logic of the simulated
// server, driven by plain client connections the way the sync module drives
// them. The devices' clock moves only when a test advances it.

namespace qvn::test {
namespace {

using namespace std::chrono_literals;

// Rate of the manual clock. advance and the conversions of sync times between seconds and ticks
// depend on it.
constexpr std::uint64_t kTicksPerSecond = 60'000'000;
// The tests ask the model for holder 3, which has to match the number in this path.
const std::string kGroup = "/qv/mds/groups/3/";

// One connection with short calls for setting and reading nodes. The set overloads take a 64-bit
// integer, a double or a string, and a plain int would be ambiguous between the first two, which
// is why the tests write std::int64_t{1}.
class Client {
 public:
  explicit Client(std::uint16_t port) { connection.connect("127.0.0.1", port, QV_API_LEVEL_6); }

  void set(const std::string& path, std::int64_t value) {
    connection.setIntegerData(NodePath(path), value, SetValueMode::synchronous);
  }
  void set(const std::string& path, double value) {
    connection.setDoubleData(NodePath(path), value, SetValueMode::synchronous);
  }
  void set(const std::string& path, const std::string& value) {
    connection.setStringData(NodePath(path), value, SetValueMode::synchronous);
  }
  std::int64_t get(const std::string& path) { return connection.getIntegerData(NodePath(path)); }
  // Reads the node as raw bytes and turns them into a string, as the string leaves are compared as
  // text.
  std::string text(const std::string& path) {
    const std::vector<std::uint8_t> bytes = connection.getBinaryData(NodePath(path));
    return {bytes.begin(), bytes.end()};
  }
  // The device clock now.
  std::uint64_t time(const std::string& device) {
    return static_cast<std::uint64_t>(get("/" + device + "/status/time"));
  }

  // Public because tests also subscribe, poll and disconnect on it.
  binmsg::BinmsgConnection connection{shortLimits()};
};

class MdsTest : public ::testing::Test {
 protected:
  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions options;
    options.clock = std::move(clock);
    // Two devices each for the KRT, PLX and TV sequences and three for NORAX, where dev8002 is
    // given another model than its neighbours.
    options.devices = {"dev2345", "dev2346", "dev77",   "dev78",  "dev3456",
                       "dev3457", "dev8001", "dev8002:NORAX8", "dev8003"};
    options.capnp = true;
    return options;
  }

  void advance(double seconds) {
    // Converts seconds to ticks and cuts off a fraction of a tick: 0.5 s becomes 30000000.
    clock->advance(static_cast<std::uint64_t>(seconds * kTicksPerSecond));
  }
  simserver::DeviceModel& model() { return server.model(); }
  // Waits in real time, up to 1000 times 10 ms, because the server notices a disconnect on its own
  // and not by the manual clock. The holder is asked once more at the end, so a group freed during
  // the last sleep still counts.
  bool waitUntilFree(int group) {
    for (int i = 0; i < 1000 && model().mdsGroupHolder(group); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return !model().mdsGroupHolder(group);
  }

  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  // Declared after the clock it runs on and before the clients that need its port, so the clients
  // are also destroyed first.
  simserver::SimServer server{options(clock)};
  Client a{server.port()};
  Client b{server.port()};
};

TEST_F(MdsTest, AGroupIsHeldByTheConnectionThatClaimedIt) {
  EXPECT_EQ(a.get(kGroup + "locked"), 0);
  // Writing keepalive to a free group claims it for the writing connection.
  a.set(kGroup + "keepalive", std::int64_t{1});
  EXPECT_EQ(a.get(kGroup + "locked"), 1);
  EXPECT_EQ(b.get(kGroup + "locked"), 1);
  const auto holder = model().mdsGroupHolder(3);
  ASSERT_TRUE(holder);

  // Another connection neither takes nor frees the group.
  b.set(kGroup + "keepalive", std::int64_t{1});
  // Writing 0 to locked frees the group only when it comes from the holder; the same write from a
  // takes effect further down.
  b.set(kGroup + "locked", std::int64_t{0});
  EXPECT_EQ(b.get(kGroup + "locked"), 1);
  EXPECT_EQ(model().mdsGroupHolder(3), holder);
  EXPECT_EQ(b.get("/qv/mds/groups/4/locked"), 0) << "other groups stay free";

  a.set(kGroup + "status", std::int64_t{2});
  a.set(kGroup + "devices", std::string("dev2345,dev2346"));
  a.set(kGroup + "locked", std::int64_t{0});
  EXPECT_EQ(b.get(kGroup + "locked"), 0);
  EXPECT_FALSE(model().mdsGroupHolder(3));

  // The holder's disconnect frees the group; what it wrote stays.
  b.set(kGroup + "keepalive", std::int64_t{1});
  EXPECT_EQ(a.get(kGroup + "locked"), 1);
  // The holder is told apart by connection, so b's claim gives another value than a's did.
  EXPECT_NE(model().mdsGroupHolder(3), holder);
  b.connection.disconnect();
  // A disconnect reaches the server some time after the call returns, so the group cannot be
  // checked at once.
  ASSERT_TRUE(waitUntilFree(3));
  EXPECT_EQ(a.get(kGroup + "locked"), 0);
  EXPECT_EQ(a.get(kGroup + "status"), 2);
  EXPECT_EQ(a.text(kGroup + "devices"), "dev2345,dev2346");
}

TEST_F(MdsTest, KeepAlivesClaimDelayAndClaimsThatNeverTake) {
  // The first number is the delay before a claim takes, the second how long a holder may stay
  // silent, both in seconds.
  model().setMdsGroupTiming(0, 1.0);
  a.set(kGroup + "keepalive", std::int64_t{1});
  advance(0.9);
  a.set(kGroup + "keepalive", std::int64_t{1});
  // 1.8 s have passed since the claim but only 0.9 s since the last keepalive, so the group is
  // still held. Another 0.2 s makes 1.1 s and passes the limit of 1 s.
  advance(0.9);
  EXPECT_EQ(b.get(kGroup + "locked"), 1) << "kept alive";
  advance(0.2);
  EXPECT_EQ(b.get(kGroup + "locked"), 0) << "silent beyond the limit";
  EXPECT_FALSE(model().mdsGroupHolder(3));

  // With a delay of 0.5 s the group still reads as free right after the keepalive, and as locked
  // once that time has passed.
  model().setMdsGroupTiming(0.5, 10);
  b.set(kGroup + "keepalive", std::int64_t{1});
  EXPECT_EQ(a.get(kGroup + "locked"), 0);
  advance(0.5);
  EXPECT_EQ(a.get(kGroup + "locked"), 1);

  // A negative delay means that the claim never takes, here not even after 100 s.
  model().setMdsGroupTiming(-1, 10);
  a.set("/qv/mds/groups/5/keepalive", std::int64_t{1});
  advance(100);
  EXPECT_EQ(b.get("/qv/mds/groups/5/locked"), 0);
  EXPECT_FALSE(model().mdsGroupHolder(5));
}

TEST_F(MdsTest, ACapnpSessionHoldsAGroupUntilItEnds) {
  CapnpLoop loop;
  {
    // Groups belong to the server and not to a device, so the session goes to the kernel named qv.
    // Leaving this block destroys the peer and with it the session.
    CapnpPeer peer(loop, server.capnp().kernelFor("qv").port);
    auto request = peer.session().setValueRequest();
    request.setPath(kGroup + "keepalive");
    request.initValue().setInt64(1);
    ASSERT_TRUE(loop.wait(request.send()).getResult().isOk());
    EXPECT_EQ(a.get(kGroup + "locked"), 1);
    EXPECT_TRUE(model().mdsGroupHolder(3));
  }
  // Keeps the event loop running while the server notices the end of the session.
  EXPECT_TRUE(loop.waitFor([&] { return !model().mdsGroupHolder(3); }));
  EXPECT_EQ(a.get(kGroup + "locked"), 0);
}

// The KRT sequence: the first device fires the reset that loads the time on
// every device with syncenable and extclk on.
TEST_F(MdsTest, KrtDevicesLoadTheirSyncTimeAtTheReset) {
  // The fourth value is an offset in ticks added when the clock is loaded, and the fifth a drift
  // in ticks per second.
  model().setMdsFaults("dev78", {false, false, false, 5, 0, {}});
  // dev77 fires the reset itself and loads the time even with both switches off, while dev78 needs
  // them on.
  a.set("/dev77/system/extclk", std::int64_t{0});
  a.set("/dev77/system/syncenable", std::int64_t{0});
  advance(3);
  // One second past the later of the two clocks, so both have to jump forward.
  const double t = static_cast<double>(std::max(a.time("dev77"), a.time("dev78"))) /
                       kTicksPerSecond + 1.0;
  a.set("/dev78/system/extclk", std::int64_t{1});
  a.set("/dev78/system/syncenable", std::int64_t{1});
  a.set("/dev78/system/synctime", t);
  a.set("/dev77/system/synctime", t);
  a.set("/dev77/system/syncreset", std::int64_t{1});
  a.set("/dev77/system/syncreset", std::int64_t{0});
  // Seconds in a double rarely hit a whole tick, so the expected time is rounded to the nearest
  // one.
  const auto loaded = static_cast<std::uint64_t>(std::llround(t * kTicksPerSecond));
  EXPECT_EQ(a.time("dev77"), loaded);
  EXPECT_EQ(a.time("dev78"), loaded + 5) << "the clock offset set by the test";

  model().setMdsFaults("dev78", {false, false, false, 0, 600, {}});
  advance(2);
  // The offset of 5 stays from the earlier load although the fault now says 0, and 2 s of drift
  // add 2 * 600 = 1200 ticks.
  EXPECT_EQ(a.time("dev78") - a.time("dev77"), 5u + 1200u) << "600 ticks per second";
}

// Streams of a device whose clock the reset loaded went on from the old
// clock: a clock moved ahead sent every sample (every scope shot) of the span
// it jumped over (hours of samples before a sweep after the sync module saw a
// new one), a clock moved back sent nothing until its old time came back.
TEST_F(MdsTest, StreamsGoOnFromTheLoadedTime) {
  const std::string devices[] = {"dev77", "dev78"};
  for (const std::string& d : devices) {
    a.connection.subscribe(NodePath("/" + d + "/demods/0/sample"));
    a.set("/" + d + "/scopes/0/length", std::int64_t{16});
    a.set("/" + d + "/scopes/0/enable", std::int64_t{1});
    a.connection.subscribe(NodePath("/" + d + "/scopes/0/wave"));
  }
  // The earliest stamp (a sample's first field, a shot's trigger) of each
  // stream until the streams fall silent.
  auto firstStamps = [&] {
    // Polls until nothing comes. The manual clock stands still meanwhile, so the streams run dry,
    // and 200 ms of quiet after the first event is taken as the end.
    std::map<std::string, std::uint64_t> first;
    auto event = std::make_unique<QVEvent>();
    for (a.connection.poll(*event, 5s); event->count != 0; a.connection.poll(*event, 200ms)) {
      const bool shot = event->valueType == QV_VALUE_TYPE_SCOPE_WAVE_EX;
      EXPECT_TRUE(shot || event->valueType == QV_VALUE_TYPE_DEMOD_SAMPLE) << event->valueType;
      // Lower case, to match the paths the checks below look up.
      const std::string path = boost::algorithm::to_lower_copy(std::string(event->path));
      std::uint64_t stamp = 0;
      // Copied byte by byte because the event data is a raw buffer. A demodulator sample has its
      // stamp at the start, a scope shot at its trigger field.
      std::memcpy(&stamp, event->data + (shot ? offsetof(QVScopeWave, triggertimestamp) : 0),
                  sizeof(stamp));
      first[path] = first.count(path) == 0 ? stamp : std::min(first[path], stamp);
    }
    return first;
  };
  advance(0.1);
  // Two streams from each of two devices. Emptying them here also keeps old samples out of the
  // second reading.
  ASSERT_EQ(firstStamps().size(), 4u);

  // dev77 moves one second ahead, dev78 (switched on long before) back.
  const double t = static_cast<double>(a.time("dev77")) / kTicksPerSecond + 1.0;
  for (const std::string& d : devices) {
    a.set("/" + d + "/system/extclk", std::int64_t{1});
    a.set("/" + d + "/system/syncenable", std::int64_t{1});
    a.set("/" + d + "/system/synctime", t);
  }
  a.set("/dev77/system/syncreset", std::int64_t{1});
  a.set("/dev77/system/syncreset", std::int64_t{0});
  const auto loaded = static_cast<std::uint64_t>(std::llround(t * kTicksPerSecond));
  // Both clocks must really have jumped, or the stream checks below would prove nothing.
  ASSERT_EQ(a.time("dev78"), loaded);
  advance(0.1);
  const std::map<std::string, std::uint64_t> first = firstStamps();
  for (const std::string& d : devices) {
    for (const std::string stream : {"/demods/0/sample", "/scopes/0/wave"}) {
      const std::string path = "/" + d + stream;
      ASSERT_EQ(first.count(path), 1u) << path;
      // Samples from the span dev77 jumped over would be stamped at or before the loaded time. A
      // stream of dev78 still waiting for its old clock would be missing and fail the count
      // instead.
      EXPECT_GT(first.at(path), loaded) << path;
    }
  }
}

// The TV chain: valid once enabled with a driver, a pushed time stamp at
// the pulse, the written stamp loaded at the next pulse.
TEST_F(MdsTest, TvDevicesLatchAndLoadTheirTimeStampsAtThePulse) {
  const std::string devices[] = {"dev3456", "dev3457"};
  // Written through the model, and read back by a client like an ordinary node.
  model().store("/dev3457/system/boardrevisions/0", std::string("1.3"));
  EXPECT_EQ(a.text("/dev3457/system/boardrevisions/0"), "1.3");
  for (const std::string& d : devices) {
    a.set("/" + d + "/raw/mds/enable", std::int64_t{0});
    a.set("/" + d + "/raw/mds/source", std::int64_t{1});
  }
  a.set("/dev3457/system/extclk", std::int64_t{1});
  // Only dev3456 drives the chain; once both devices are enabled, both report it as valid.
  a.set("/dev3456/raw/mds/drive", std::int64_t{1});
  EXPECT_EQ(a.get("/dev3456/raw/mds/syncvalid"), 0) << "not enabled yet";
  for (const std::string& d : devices) {
    a.set("/" + d + "/raw/mds/enable", std::int64_t{1});
    a.set("/" + d + "/raw/mds/epsilonlow", std::int64_t{15});
    a.set("/" + d + "/raw/mds/epsilonhigh", std::int64_t{15});
  }
  EXPECT_EQ(a.get("/dev3456/raw/mds/syncvalid"), 1);
  EXPECT_EQ(a.get("/dev3457/raw/mds/syncvalid"), 1);

  a.connection.subscribe(NodePath("/dev3456/raw/mds/timestamp"));
  advance(0.5);
  auto event = std::make_unique<QVEvent>();
  a.connection.poll(*event, 5s);
  ASSERT_EQ(event->count, 1u) << "the latched stamp is pushed";
  // Ends the pushes, so the stamps written next do not queue up as events.
  a.connection.unsubscribe(NodePath("/dev3456/raw/mds/timestamp"));

  // Two seconds, or 120000000 ticks, past the later latched stamp, so the load cannot be mistaken
  // for normal running.
  const std::int64_t stamp = std::max(a.get("/dev3456/raw/mds/timestamp"),
                                      a.get("/dev3457/raw/mds/timestamp")) +
                             2 * static_cast<std::int64_t>(kTicksPerSecond);
  for (const std::string& d : devices) {
    a.set("/" + d + "/raw/mds/timestamp", stamp);
    a.set("/" + d + "/raw/mds/dspreset", std::int64_t{1});
  }
  advance(0.5);
  EXPECT_EQ(a.get("/dev3456/raw/mds/armed"), 1);
  EXPECT_EQ(a.get("/dev3457/raw/mds/armed"), 1);
  EXPECT_EQ(a.time("dev3456"), a.time("dev3457"));
  // The clock reads exactly the written stamp, so no tick has passed since the pulse at the end of
  // the half second.
  EXPECT_EQ(a.time("dev3456"), static_cast<std::uint64_t>(stamp)) << "loaded at the pulse";

  // The third flag makes the device read as not armed, although it was armed a moment ago.
  model().setMdsFaults("dev3457", {false, false, true, 0, 0, {}});
  EXPECT_EQ(a.get("/dev3457/raw/mds/armed"), 0);

  // Out of the chain the device holds no synchronisation and latches again.
  a.set("/dev3456/raw/mds/enable", std::int64_t{0});
  EXPECT_EQ(a.get("/dev3456/raw/mds/armed"), 0);
  const std::int64_t written = a.get("/dev3456/raw/mds/timestamp");
  a.set("/dev3456/raw/mds/enable", std::int64_t{1});
  advance(0.5);
  // A device back in the chain latches its own time at the pulse, which replaces the stamp written
  // earlier.
  EXPECT_NE(a.get("/dev3456/raw/mds/timestamp"), written) << "latched at the pulse";
}

// The PLX ring: start codes acknowledged by ready bit 2 after the delay,
// the error bit for the chosen code, and the written stamps loaded as the
// pulse passes the ring.
TEST_F(MdsTest, PlxDevicesAcknowledgeStartCodesAndSynchronizeAlongTheRing) {
  const std::string devices[] = {"dev2345", "dev2346"};
  // The first value is the delay before ready, which startAll steps over with advance(0.1). The
  // second is the lock time of the reference clock, used by the NORAX test.
  model().setMdsTiming({0.1, 0.2, 0.5});
  // Writing a start code clears ready at once, and the bit of value 4 comes back only after the
  // delay. Both are checked for each code, 99 included.
  const auto startAll = [&](std::int64_t code) {
    for (const std::string& d : devices) {
      a.set("/" + d + "/raw/mds/start", code);
      EXPECT_EQ(a.get("/" + d + "/raw/mds/ready"), 0) << "code " << code;
    }
    advance(0.1);
    for (const std::string& d : devices) {
      EXPECT_EQ(a.get("/" + d + "/raw/mds/ready") & 4, 4) << d << " code " << code;
    }
  };
  for (std::int64_t code : {0, 2, 3, 5, 10, 11, 99}) {
    startAll(code);
  }
  model().store("/dev2346/raw/mds/measure", std::int64_t{70});
  EXPECT_EQ(a.get("/dev2346/raw/mds/measure"), 70);

  advance(5);
  const std::uint64_t m = std::max(a.time("dev2345"), a.time("dev2346"));
  // 2^37 ticks are about 2290 s at 60 MHz, far ahead of both clocks.
  const std::int64_t base = static_cast<std::int64_t>(m) + (std::int64_t{1} << 37);
  // The stamps differ by 8 ticks and yet the clocks must come out equal, because the devices load
  // as the pulse passes each of them.
  a.set("/dev2345/raw/mds/timestamp", base + 8);
  a.set("/dev2346/raw/mds/timestamp", base);
  // dev2346 is made to wait with code 8 before dev2345 sends the pulse with code 7.
  a.set("/dev2346/raw/mds/start", std::int64_t{8});
  a.set("/dev2345/raw/mds/start", std::int64_t{7});
  EXPECT_EQ(a.time("dev2345"), a.time("dev2346"));
  advance(0.1);
  EXPECT_EQ(a.get("/dev2345/raw/mds/ready"), 4);
  EXPECT_EQ(a.time("dev2345"), a.time("dev2346"));

  // The last value names the start code that is answered with the error bit, here 3. The first
  // flag, set on dev2345 below, keeps ready from ever coming.
  model().setMdsFaults("dev2346", {false, false, false, 0, 0, 3});
  model().setMdsFaults("dev2345", {true, false, false, 0, 0, {}});
  a.set("/dev2346/raw/mds/start", std::int64_t{3});
  a.set("/dev2345/raw/mds/start", std::int64_t{3});
  // A hundred times the ready delay, so a ready of 0 is no longer a matter of waiting.
  advance(10);
  EXPECT_EQ(a.get("/dev2346/raw/mds/ready"), 8) << "the error bit";
  EXPECT_EQ(a.get("/dev2345/raw/mds/ready"), 0) << "never ready";
}

// Each link leads from the output of the first device to the input of the second. Raising the
// driver's trigger shows in bit 0 of the device it feeds: with dev8003 wired to dev8001, only
// dev8001 reads 1. The driver's own bit stays 0, although 1 was written to it.
TEST_F(MdsTest, NoraxTriggersFollowTheWiring) {
  struct Case {
    const char* wiring;
    std::vector<std::pair<std::string, std::string>> links;
    const char* driver;
    std::set<std::string> active;
  };
  const Case cases[] = {
      {"ring", {{"dev8001", "dev8002"}, {"dev8002", "dev8003"}, {"dev8003", "dev8001"}},
       "dev8003", {"dev8001"}},
      {"broken link", {{"dev8001", "dev8002"}}, "dev8002", {}},
      {"loop back", {{"dev8001", "dev8002"}, {"dev8002", "dev8003"}, {"dev8003", "dev8002"}},
       "dev8003", {"dev8002"}},
  };
  const std::string devices[] = {"dev8001", "dev8002", "dev8003"};
  for (const Case& c : cases) {
    model().setTriggerWiring(c.links);
    // Clears the triggers left by the case before.
    for (const std::string& d : devices) {
      a.set("/" + d + "/raw/mds/start", std::int64_t{17});
      a.set("/" + d + "/raw/mds/trigger", std::int64_t{0});
    }
    a.set("/" + std::string(c.driver) + "/raw/mds/trigger", std::int64_t{1});
    for (const std::string& d : devices) {
      EXPECT_EQ(a.get("/" + d + "/raw/mds/trigger") & 1, c.active.count(d) ? 1 : 0)
          << c.wiring << ": " << d;
    }
  }
}

// The NORAX sequence's device side: the reference clock locks after its
// time, the stamps load at once, and the sync pulse reaches every device.
TEST_F(MdsTest, NoraxDevicesLockLoadAndReceiveTheSyncPulse) {
  const std::string devices[] = {"dev8001", "dev8002", "dev8003"};
  model().setMdsTiming({0, 0.2, 0.5});
  for (const std::string& d : devices) {
    EXPECT_EQ(a.get("/" + d + "/system/clocks/referenceclock/status"), 0);
    a.set("/" + d + "/system/clocks/referenceclock/source", std::int64_t{1});
    // 2 stands until the lock time of 0.2 s has passed, then the status returns to 0.
    EXPECT_EQ(a.get("/" + d + "/system/clocks/referenceclock/status"), 2) << "busy locking";
  }
  advance(0.2);
  for (const std::string& d : devices) {
    EXPECT_EQ(a.get("/" + d + "/system/clocks/referenceclock/status"), 0);
    a.set("/" + d + "/raw/system/mds/mode", std::int64_t{1});
  }
  model().setMdsFaults("dev8003", {false, true, false, 0, 0, {}});
  // Writing the source again starts another lock, which the second fault flag keeps from ending,
  // even after 10 s.
  a.set("/dev8003/system/clocks/referenceclock/source", std::int64_t{1});
  advance(10);
  EXPECT_EQ(a.get("/dev8003/system/clocks/referenceclock/status"), 2) << "never locks";

  advance(5);
  const std::int64_t stamp =
      static_cast<std::int64_t>(std::max({a.time("dev8001"), a.time("dev8002"), a.time("dev8003")})) +
      (std::int64_t{1} << 37);
  for (const std::string& d : devices) {
    a.set("/" + d + "/raw/system/mds/timestamp", stamp);
  }
  // The stamps are already written on all three devices, and this one start code on dev8001 loads
  // them everywhere. The clock is not advanced in between, so the times match exactly.
  a.set("/dev8001/raw/mds/start", std::int64_t{7});
  EXPECT_EQ(a.time("dev8001"), static_cast<std::uint64_t>(stamp));
  EXPECT_EQ(a.time("dev8002"), static_cast<std::uint64_t>(stamp));
  EXPECT_EQ(a.time("dev8003"), static_cast<std::uint64_t>(stamp));

  a.set("/dev8001/raw/mds/start", std::int64_t{13});
  a.set("/dev8002/raw/mds/start", std::int64_t{14});
  a.set("/dev8003/raw/mds/start", std::int64_t{14});
  // Bit 1 is still clear after the preparing codes 13 and 14, so seeing it below means that code
  // 15 sent the pulse.
  EXPECT_EQ(a.get("/dev8002/raw/mds/trigger") & 2, 0);
  a.set("/dev8001/raw/mds/start", std::int64_t{15});
  for (const std::string& d : devices) {
    // dev8003 receives the pulse too, although its reference clock never locks.
    EXPECT_EQ(a.get("/" + d + "/raw/mds/trigger") & 2, 2) << d;
  }
}

}  // namespace
}  // namespace qvn::test
