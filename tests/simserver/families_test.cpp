/*
 * Starts one simulated server with a device for each table row and checks what clients are told
 * about them. The table holds the expectations: the fixture turns its rows into server options,
 * and two tests walk it again, one over binary messages and one over Cap'n Proto. Other tests use
 * fixed serials from the table to check clamping, refused sets, clocks and streams. Test and
 * server share a manual clock, so samples fall due only when a test advances it. The last test
 * builds servers from bad options and expects the constructor to throw.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cmath>
#include <complex>
#include <map>
#include <stdexcept>

#include "binmsg/message_format.hpp"
#include "capnp_client.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"
#include "wire_client.hpp"

namespace qvn::test {
namespace {

using ::testing::HasSubstr;

// The same flag word goes into the binary list request and the Cap'n Proto one, so both protocols
// are held to the same counts.
constexpr std::uint32_t kAbsoluteLeaves = 0x2 | 0x1 | 0x4;
// Appears in decimal, 32782, in the text WireDevice::set throws, and as a plain number in the
// Cap'n Proto error.
constexpr std::uint32_t kCommandFailed = 0x800E;

// What the server's model table promises for each family's default model
// (or the model --devices names).
struct Family {
  // Serial, then optionally model and options after colons. Case does not matter: DEV8100 answers
  // as dev8100, and wmbli:mod+PID reads back as WMBLI with MOD and PID.
  const char* device;  // as --devices takes it
  const char* serial;
  const char* devtype;
  // Exactly the text of features/options: upper case, one option per line, empty for a device
  // without options.
  const char* options;
  // countOf returns these in this order, which has to match kCounted.
  int demods, oscs, sigins, sigouts, auxins, cnts, synthesizers;
  double maxfreq;
  double clockbase;
  // Separate from clockbase because the two differ on the NORAX rows: 2.4 GHz here against a 60
  // MHz time stamp clock.
  double sampleClock;
  // Each core is expected to list one descriptors leaf and two waves, so 4 cores give 4 and 8
  // leaves.
  int awgCores;  // with waves and descriptors
};

// dev77 has to stay the first row, since EachDeviceKeepsItsOwnClock expects the first device to
// run on the server's clock. Other tests name dev2345, dev3456 and dev12001 directly and rely on
// their models.
const Family kFamilies[] = {
    {"dev77", "dev77", "KRTLI", "", 6, 2, 2, 1, 1, 1, 0, 5e6, 60e6, 60e6, 1},
    {"dev2345", "dev2345", "PLXLI", "MOD\nPID", 4, 2, 0, 1, 1, 1, 0, 5e6, 60e6, 60e6, 1},
    {"dev3456", "dev3456", "TVLI", "", 8, 4, 2, 2, 1, 2, 0, 5e6, 60e6, 60e6, 1},
    {"DEV8100", "dev8100", "NORAX4", "", 16, 4, 4, 4, 2, 4, 0, 600e6, 60e6, 2.4e9, 4},
    {"dev8101:NORAX8:grp", "dev8101", "NORAX8", "GRP", 16, 8, 4, 8, 2, 4, 0, 600e6, 60e6, 2.4e9, 4},
    {"dev12001:wmbli:mod+PID", "dev12001", "WMBLI", "MOD\nPID", 8, 8, 2, 2, 1, 2, 2, 8.5e9, 1.8e9, 1.8e9, 1},
    {"dev12002:WMBQC", "dev12002", "WMBQC", "", 4, 8, 1, 6, 1, 1, 3, 8.5e9, 1.8e9, 1.8e9, 1},
    {"dev22001", "dev22001", "DZNLI", "", 4, 4, 2, 2, 1, 2, 1, 8.5e9, 1.8e9, 1.8e9, 1},
};

// The branches whose channels the families count, and the leaf that names
// each channel once.
const char* const kCounted[] = {"demods/*/rate",   "oscs/*/freq",   "sigins/*/range",
                                "sigouts/*/on",    "auxins/*/averaging", "cnts/*/sample",
                                "synthesizers/*/centerfreq"};

// Picks the count for kCounted[kind], so kind must stay below 7. For dev12002, kind 3 gives the 6
// signal outputs and kind 6 the 3 synthesizers. A new channel kind needs an entry at the same
// position in both arrays.
int countOf(const Family& family, std::size_t kind) {
  const int counts[] = {family.demods, family.oscs,  family.sigins,      family.sigouts,
                        family.auxins, family.cnts, family.synthesizers};
  return counts[kind];
}

// Every test gets its own server and clock, so a property or refusal set in one test does not
// reach the next.
class FamiliesTest : public ::testing::Test {
 protected:
  // Static because it runs in the initializer of server, before the fixture is fully built.
  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions options;
    options.clock = std::move(clock);
    for (const Family& family : kFamilies) {
      options.devices.push_back(family.device);
    }
    // Has to go because a serial given twice, in whatever case, makes the server's constructor
    // throw.
    options.devices.erase(options.devices.begin());  // the default dev2345 is in the table
    // These override the model's own limits from the start. The binary test relies on both: it
    // sets 1 Hz and gets 10, and sets a time constant of 3 and gets 0.5.
    options.properties = {"dev3456/minfreq=10", "dev3456/maxtimeconstant=0.5"};
    // Needed for server.capnp(), which the tests ask for each device's port.
    options.capnp = true;
    return options;
  }

  // Declared before server, whose initializer hands it on; members are built in the order of
  // declaration.
  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server{options(clock)};
};

// Reads a string value from a get reply: a 32-bit length at byte 8, then the text from byte 12.
// For "KRTLI" the length is 5 and the text fills bytes 12 to 16.
std::string textOf(const DataMessage& data) {
  const auto length = valueAt<std::uint32_t>(data.values, 8);
  return std::string(data.values.begin() + 12, data.values.begin() + 12 + length);
}

// The binary-message side: a client asks what each device is, counts its
// channels and sets beyond the limits.
class WireDevice {
 public:
  // The hello has to be exchanged before the first request.
  explicit WireDevice(std::uint16_t port) : client_(port) { client_.hello(); }

  // A get is answered twice under one reference, first by the acknowledgement and then by the
  // data, so the two reply calls must stay in this order.
  DataMessage get(const std::string& path) {
    const std::uint16_t reference = client_.send(kGet, pathPayload(path));
    EXPECT_EQ(client_.reply(reference).type, kGetAck);
    return parseData(client_.reply(reference));
  }
  // The reply is one text with a name per line and a closing byte, which is cut off before
  // splitting.
  std::size_t count(const std::string& expression) {
    const Message reply = client_.request(kList, listPayload(expression, kAbsoluteLeaves));
    const std::string text(reply.payload.begin(), reply.payload.end() - 1);
    std::vector<std::string> names;
    boost::algorithm::split(names, text, boost::algorithm::is_any_of("\n"));
    // Splitting an empty text still yields one empty name, so no match is told apart here. The
    // rows without synthesizers depend on it.
    return text.empty() ? 0 : names.size();
  }
  // The value the set answers with; throws the error text of a refusal.
  double set(const std::string& path, double value) {
    const std::uint16_t reference = client_.send(kSetDouble, doublePayload(path, value));
    const Message ack = client_.reply(reference);
    if (ack.type == kError) {
      // An error payload holds a 16-bit code, a 32-bit text length at byte 2 and the text from
      // byte 6. The exception text starts with the code in decimal, which callers search for.
      const auto length = valueAt<std::uint32_t>(ack.payload, 2);
      throw std::runtime_error(
          std::to_string(valueAt<std::uint16_t>(ack.payload)) + " " +
          std::string(ack.payload.begin() + 6, ack.payload.begin() + 6 + length));
    }
    // The second reply carries the value the server took, which may be clamped. The double stands
    // at byte 0 here, while a get reply has it at byte 8.
    return valueAt<double>(parseData(client_.reply(reference)).values);
  }

 private:
  WireClient client_;
};

// One connection reaches all the devices, because each path starts with the serial.
TEST_F(FamiliesTest, EveryFamilyOverBinaryMessages) {
  WireDevice wire(server.port());
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.devtype);
    const std::string branch = std::string("/") + family.serial + "/";
    EXPECT_EQ(textOf(wire.get(branch + "features/devtype")), family.devtype);
    EXPECT_EQ(textOf(wire.get(branch + "features/options")), family.options);
    EXPECT_EQ(textOf(wire.get(branch + "features/serial")), family.serial);
    EXPECT_EQ(valueAt<double>(wire.get(branch + "clockbase").values, 8), family.clockbase);
    // Compared exactly, so the served value has to be the very double that 1 / clockbase gives.
    EXPECT_EQ(valueAt<double>(wire.get(branch + "system/properties/timebase").values, 8),
              1 / family.clockbase);
    for (std::size_t kind = 0; kind < std::size(kCounted); ++kind) {
      EXPECT_EQ(wire.count(branch + kCounted[kind]), static_cast<std::size_t>(countOf(family, kind)))
          << kCounted[kind];
    }
    EXPECT_EQ(valueAt<double>(wire.get(branch + "system/clocks/sampleclock/freq").values, 8), family.sampleClock);
    EXPECT_EQ(wire.count(branch + "awgs/*/waveform/descriptors"), static_cast<std::size_t>(family.awgCores));
    EXPECT_EQ(wire.count(branch + "awgs/*/waveform/waves/*"), 2 * static_cast<std::size_t>(family.awgCores));
    // 1e12 lies above every maxfreq in the table, the largest being 8.5e9, so the answer must be
    // the limit itself. The get that follows shows that the clamped value was also stored.
    EXPECT_EQ(wire.set(branch + "oscs/0/freq", 1e12), family.maxfreq);
    EXPECT_EQ(valueAt<double>(wire.get(branch + "oscs/0/freq").values, 8), family.maxfreq);
    // The rate and time constant limits are read from the device, not from the table, so the check
    // also holds for dev3456, whose maxtimeconstant the fixture changes.
    const double maxRate =
        valueAt<double>(wire.get(branch + "system/properties/maxdemodrate").values, 8);
    EXPECT_EQ(wire.set(branch + "demods/0/rate", 1e12), maxRate);
    const double longest =
        valueAt<double>(wire.get(branch + "system/properties/maxtimeconstant").values, 8);
    EXPECT_EQ(wire.set(branch + "demods/0/timeconstant", 1e6), longest);
  }
  EXPECT_EQ(wire.set("/dev3456/oscs/0/freq", 1), 10) << "minfreq set at the start";
  EXPECT_EQ(wire.set("/dev3456/demods/0/timeconstant", 3), 0.5);
  // This model takes negative frequencies, and -2e9 is within its 8.5e9 limit, so it comes back
  // unchanged. On dev77 the lower end is 0 and the same set answers 0.
  EXPECT_EQ(wire.set("/dev12001/oscs/0/freq", -2e9), -2e9) << "negativefreq";
  EXPECT_EQ(wire.set("/dev77/oscs/0/freq", -2e9), 0);
}

TEST_F(FamiliesTest, EveryFamilyOverCapnProto) {
  CapnpLoop loop;
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.devtype);
    // Over Cap'n Proto each device is reached through a kernel with a port of its own, so the peer
    // is made anew for each row.
    CapnpPeer peer(loop, server.capnp().kernelFor(family.serial).port);
    auto session = peer.session();
    const std::string branch = std::string("/") + family.serial + "/";
    // Returns the whole response because the readers taken from it point into its message. Callers
    // copy the string within the same expression, while the response still lives.
    const auto get = [&](const std::string& path) {
      auto request = session.getValuesRequest();
      // One path is asked for, so the answer is the result at index 0.
      request.initPaths(1).set(0, path);
      request.setClient(dataOf(clientIdOf('f')));
      auto response = loop.wait(request.send());
      EXPECT_TRUE(response.getResult()[0].isOk()) << path;
      return response;
    };
    EXPECT_EQ(std::string(get(branch + "features/devtype").getResult()[0].getOk().getValue().getString()),
              family.devtype);
    EXPECT_EQ(std::string(get(branch + "features/options").getResult()[0].getOk().getValue().getString()),
              family.options);
    for (std::size_t kind = 0; kind < std::size(kCounted); ++kind) {
      auto list = session.listNodesRequest();
      list.setPathExpression(branch + kCounted[kind]);
      list.setFlags(kAbsoluteLeaves);
      list.setClient(dataOf(clientIdOf('f')));
      EXPECT_EQ(loop.wait(list.send()).getPaths().size(),
                static_cast<unsigned>(countOf(family, kind)))
          << kCounted[kind];
    }
    auto set = session.setValueRequest();
    // Oscillator 1 exists on every row, since the smallest oscillator count is 2.
    set.setPath(branch + "oscs/1/freq");
    set.initValue().setDouble(1e12);
    set.setClient(dataOf(clientIdOf('f')));
    const auto taken = loop.wait(set.send());
    // Stops the test before getOk is read from a result that holds an error.
    ASSERT_TRUE(taken.getResult().isOk());
    EXPECT_EQ(taken.getResult().getOk().getValue().getDouble(), family.maxfreq);
    EXPECT_EQ(get(branch + "oscs/1/freq").getResult()[0].getOk().getValue().getDouble(),
              family.maxfreq);
  }
}

// A new limit acts on values already stored, without another set: the frequency falls from 3e6 to
// 1e6 and the rate from 5000 to 2000.
TEST_F(FamiliesTest, PropertiesSetAtRunTimeClampTheSettingsAtOnce) {
  WireDevice wire(server.port());
  wire.set("/dev2345/oscs/0/freq", 3e6);
  wire.set("/dev2345/demods/1/rate", 5000);
  // The serial is matched without regard to case.
  server.model().setProperty("DEV2345", "maxfreq", 1e6);
  server.model().setProperty("dev2345", "maxdemodrate", 2000);
  EXPECT_EQ(valueAt<double>(wire.get("/dev2345/oscs/0/freq").values, 8), 1e6);
  EXPECT_EQ(valueAt<double>(wire.get("/dev2345/demods/1/rate").values, 8), 2000);
  // Oscillator 1 was not set before, so this shows that the new limit also holds for later sets.
  EXPECT_EQ(wire.set("/dev2345/oscs/1/freq", 2e6), 1e6);
  // An unknown property, an unknown device, a rate of zero and a NaN limit are each refused with
  // the same exception type.
  EXPECT_THROW(server.model().setProperty("dev2345", "nothing", 1), std::invalid_argument);
  EXPECT_THROW(server.model().setProperty("dev4", "maxfreq", 1), std::invalid_argument);
  EXPECT_THROW(server.model().setProperty("dev2345", "maxdemodrate", 0), std::invalid_argument);
  EXPECT_THROW(server.model().setProperty("dev2345", "maxfreq", std::nan("")),
               std::invalid_argument);
}

TEST_F(FamiliesTest, RefusedSetsAnswerWithAnErrorOverBothProtocols) {
  // A refusal covers the path and what lies below it: the first names a single leaf, the second a
  // whole device, in upper case.
  server.model().refuseSets("/dev2345/oscs/0/freq");
  server.model().refuseSets("/DEV77");
  WireDevice wire(server.port());
  for (const char* path : {"/dev2345/oscs/0/freq", "/dev77/oscs/1/freq"}) {
    try {
      wire.set(path, 2);
      // Reached only when set did not throw, so a value that was taken fails the test.
      ADD_FAILURE() << path << " took the value";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::to_string(kCommandFailed)));
      EXPECT_THAT(e.what(), HasSubstr(std::string("'") + path + "'"));
    }
  }
  // The neighbouring oscillator is not covered by the refused leaf and takes the value.
  EXPECT_EQ(wire.set("/dev2345/oscs/1/freq", 2), 2);
  // 100000 is the frequency held before the refused set of 2.
  EXPECT_EQ(valueAt<double>(wire.get("/dev2345/oscs/0/freq").values, 8), 100000)
      << "the refused value was not taken";

  CapnpLoop loop;
  CapnpPeer peer(loop, server.capnp().kernelFor("dev77").port);
  auto set = peer.session().setValueRequest();
  set.setPath("/dev77/oscs/0/freq");
  set.initValue().setDouble(5);
  set.setClient(dataOf(clientIdOf('r')));
  // The call itself succeeds and the refusal comes inside the result, with the same code as over
  // binary messages.
  const auto refused = loop.wait(set.send());
  ASSERT_TRUE(refused.getResult().isErr());
  EXPECT_EQ(refused.getResult().getErr().getCode(), kCommandFailed);

  // Lifts the refusals, so the path refused in the loop above now takes its value.
  server.model().allowSets();
  EXPECT_EQ(wire.set("/dev77/oscs/1/freq", 2), 2);
}

TEST_F(FamiliesTest, EachDeviceKeepsItsOwnClock) {
  WireDevice wire(server.port());
  clock->advance(600);
  const auto timeOf = [&](const std::string& serial) {
    return valueAt<std::int64_t>(wire.get("/" + serial + "/status/time").values, 8);
  };
  // The clock was advanced 600 ticks from zero, and dev77 reads exactly that.
  EXPECT_EQ(timeOf("dev77"), 600) << "the first device's clock is the server's";
  const std::int64_t plx = timeOf("dev2345");
  const std::int64_t wmb = timeOf("dev12001");
  // Other devices start from an offset of their own, so only differences between two readings are
  // compared from here on.
  EXPECT_NE(plx, 600);
  clock->advance(60);
  EXPECT_EQ(timeOf("dev2345") - plx, 60);
  // 60 ticks at 60 MHz last 1 microsecond, which is 1800 ticks at 1.8 GHz.
  EXPECT_EQ(timeOf("dev12001") - wmb, 60 * 30) << "1.8 GHz against 60 MHz";
}

// The streams of one connection on the manual clock.
class FamilyStreamsTest : public FamiliesTest {
 protected:
  void SetUp() override { client.hello(); }

  void subscribe(const std::string& path) {
    ASSERT_EQ(client.request(kSubscribe, pathPayload(path)).type, kSubscribeAck);
  }
  // Waits for both the acknowledgement and the value, so the setting is in force before the caller
  // advances the clock.
  void setInteger(const std::string& path, std::int64_t value) {
    const std::uint16_t reference = client.send(kSetInteger, integerPayload(path, value));
    client.reply(reference);
    client.reply(reference);
  }
  // The next streamed data message of the path.
  DataMessage next(const std::string& path) {
    // Streamed data comes under reference 0. Messages of other paths are dropped, so a test that
    // needs several streams must read them itself.
    for (;;) {
      const DataMessage data = parseData(client.reply(0));
      if (data.path == path) {
        return data;
      }
    }
  }

  // The base class has already built server, so its port is known here.
  WireClient client{server.port()};
};

TEST_F(FamilyStreamsTest, AWrittenOutputByteShowsInTheNextStreamedSample) {
  const std::string sample = "/dev2345/demods/0/sample";
  subscribe(sample);
  // 60000 ticks of the 60 MHz clock are 1 ms, enough for one sample to fall due.
  clock->advance(60000);
  EXPECT_EQ(valueAt<QVDemodSample>(next(sample).values).dio, 0u);
  // Bit 1 of drive turns on the second output byte alone, so of 0xA5C3 only 0xA500 shows in the
  // sample and the low byte 0xC3 stays out.
  setInteger("/dev2345/dios/0/drive", 0b10);
  setInteger("/dev2345/dios/0/output", 0xA5C3);
  clock->advance(60000);
  EXPECT_EQ(valueAt<QVDemodSample>(next(sample).values).dio, 0xA500u);
}

TEST_F(FamilyStreamsTest, AuxInputsAndCountersStreamPerChannel) {
  subscribe("/dev3456/auxins/0/sample");
  subscribe("/dev3456/cnts/1/sample");
  // The counter yields a sample every 600000 ticks, so three are due, and they arrive in one
  // message.
  clock->advance(3 * 600000);
  std::map<std::string, DataMessage> streamed;
  while (streamed.size() < 2) {
    DataMessage data = parseData(client.reply(0));
    // Keeps the first message of each path, as emplace leaves an existing entry alone. The key is
    // copied before the message is moved from, since a pair builds its first member first.
    streamed.emplace(data.path, std::move(data));
  }
  const DataMessage& aux = streamed.at("/dev3456/auxins/0/sample");
  EXPECT_EQ(aux.dataType, QV_VALUE_TYPE_AUXIN_SAMPLE);
  const DataMessage& counts = streamed.at("/dev3456/cnts/1/sample");
  ASSERT_EQ(counts.count, 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto counter = valueAt<QVCounterSample>(counts.values, i * sizeof(QVCounterSample));
    // The division counts whole sample periods: a stamp of 1800000 would give 2 * 3 = 6.
    EXPECT_EQ(counter.counter, 2 * (counter.timestamp / 600000)) << "counter 1 counts 2 a sample";
  }
  EXPECT_EQ(valueAt<QVAuxInSample>(aux.values).ch1, 0.125);
}

TEST_F(FamilyStreamsTest, AVectorDeviceStreamsDemodulatorVectors) {
  const std::string sample = "/dev12001/demods/0/sample";
  const std::uint16_t reference =
      client.send(kSyncSetDouble, doublePayload("/dev12001/demods/0/rate", 14.0625e6 / 7000));
  client.reply(reference);
  client.reply(reference);
  subscribe(sample);
  const std::uint64_t ticks = 7000 * 128;  // per sample, of the 1.8 GHz clock
  // The manual clock runs at 60 MHz, a thirtieth of the device clock: 89600 ticks here are 2688000
  // there, or three samples.
  clock->advance(3 * ticks / 30);
  const DataMessage data = next(sample);
  ASSERT_EQ(data.dataType, QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR);
  ASSERT_EQ(data.count, 1u);
  // Time stamp, frame length, frame header, extra header, complex values.
  const auto frameBytes = valueAt<std::uint16_t>(data.values, 8);
  // Starts at byte 10, after the 8-byte time stamp and the 2-byte frame length.
  const auto header = valueAt<binmsg::VectorFrameHeader>(data.values, 10);
  EXPECT_EQ(header.elementType, QV_VECTOR_ELEMENT_TYPE_UINT64);
  EXPECT_EQ(header.extraHeaderInfo, 12u | (1u << 16));
  // 48 bytes of extra header come first, then two 64-bit integers for each sample. A total of 96
  // bytes would mean 3 samples.
  const std::size_t samples = (header.totalBytes - 48) / 16;
  EXPECT_GE(samples, 1u);
  EXPECT_EQ(frameBytes, sizeof(header) + header.totalBytes);
  const std::size_t extra = 10 + sizeof(header);
  const auto first = valueAt<std::uint64_t>(data.values, extra);
  EXPECT_EQ(first, valueAt<std::uint64_t>(data.values));
  // Samples lie on whole multiples of their spacing on the device clock.
  EXPECT_EQ(first % ticks, 0u);
  EXPECT_EQ(valueAt<std::uint32_t>(data.values, extra + 8), 7000u) << "dt in maximum-rate samples";
  const double scaling = valueAt<double>(data.values, extra + 32);
  EXPECT_GT(scaling, 0);
  // The first sample follows the extra header, real part at 48 and imaginary part at 56.
  const std::complex<double> value(
      static_cast<double>(valueAt<std::int64_t>(data.values, extra + 48)) * scaling,
      static_cast<double>(valueAt<std::int64_t>(data.values, extra + 56)) * scaling);
  EXPECT_NEAR(std::abs(value), 1e-3, 1e-12) << "signed integer pairs times the scaling";
}

// Needs no fixture, since the server must fail to start. Each case pairs bad options with a piece
// of the expected message; an exception of another type fails the test as well.
TEST(FamiliesStart, UnknownModelsOptionsAndPropertiesAreRefused) {
  struct Case {
    std::vector<std::string> devices;
    std::vector<std::string> properties;
    const char* text;
  };
  const Case cases[] = {
      {{"dev2345:PLXQQ"}, {}, "Unknown device model 'PLXQQ'"},
      {{"dev2345:PLXLI:MOD+NOPE"}, {}, "Unknown option 'NOPE' of device 'dev2345'"},
      {{"dev2345:PLXLI:MOD:X"}, {}, "'dev2345:PLXLI:MOD:X'"},
      {{"dev2345", "DEV2345"}, {}, "'dev2345' is listed twice"},
      {{"dev2345"}, {"dev2345/maxfreq"}, "'dev2345/maxfreq' is not SERIAL/PATH=VALUE"},
      {{"dev2345"}, {"dev2345/maxfreq=1e6x"}, "no number"},
      {{"dev2345"}, {"dev2345/speed=1"}, "no property 'speed'"},
  };
  for (const Case& c : cases) {
    simserver::SimServerOptions options;
    options.devices = c.devices;
    options.properties = c.properties;
    try {
      simserver::SimServer server(options);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
}

}  // namespace
}  // namespace qvn::test
