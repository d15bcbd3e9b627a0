/*
 * Runs the precompensation advisor against a simulated device and checks the waves it publishes.
 * An initial wave comes from a built-in shape, an uploaded vector or an AWG wave of the device,
 * and the forward and backward waves are that wave passed through the enabled filters. Local
 * settings are read back directly after the set, while changes on the server reach the module
 * through its thread and have to be waited for. Some tests stop that thread first and feed polled
 * data to the module by hand, so that each step is under their control.
 */
#include "modules/precomp_advisor/precomp_advisor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/precomp_advisor/precomp_filters.hpp"
#include "nodedata/scalar_records.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/result_waves.hpp"
#include "session/session_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

// The sampling frequency of a fresh module. Expected sample times and delays are written as sample
// counts divided by it, until a test changes the device clock.
constexpr double kFs = 2.4e9;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Precompensation advisors made by the module factory on a simulated NORAX8 (dev8001,
// four AWG cores), each with a session of its own as the module registry gives it.
struct AdvisorOnServer {
  AdvisorOnServer() { module = start(); }
  // The threads are stopped and joined before the members go, because a running module still uses
  // its session and the simulated server.
  ~AdvisorOnServer() {
    for (const auto& m : modules) {
      m->requestStop();
      m->join();
    }
  }

  // The session has to be connected before a module is made on it. Sessions are held by pointer,
  // so the reference given to an earlier module stays valid when the vector grows.
  std::shared_ptr<CoreModule> start() {
    sessions.push_back(std::make_unique<ClientSession>("127.0.0.1", on.server.port(), test::makePatientBinmsg(), 6));
    sessions.back()->connect();
    modules.push_back(createModule(6, carrier, *sessions.back(), "", ""));
    return modules.back();
  }

  // This is called while the first member is being initialised. Being static, it cannot touch the
  // members that do not exist yet.
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev8001:NORAX8"};
    return options;
  }

  static bool eventually(const std::function<bool()>& condition) { return test::eventually(condition); }

  // Reads the newest sample of the last chunk, which is the latest published wave.
  CoreAdvisorWave wave(const std::string& name) {
    PathNodeMap nodes = module->get("wave/output/" + name);
    auto data = std::dynamic_pointer_cast<qvData<CoreAdvisorWave>>(nodes.begin()->second);
    return data->lastChunk().samples.back();
  }
  // Returns a copy, so a test can keep a signal and compare it after the module has published
  // again. The key is "grid", "x" or "y"; an unknown one throws.
  std::vector<double> signal(const std::string& name, const char* which) {
    return wave(name).signalMap.at(which);
  }

  // The device's AWG wave: 16-bit words in frame order.
  void storeWave(int core, int index, const std::vector<std::int16_t>& words) {
    // The node type is unsigned, but the bytes are copied as they are, so negative samples keep
    // their bit pattern. Each word takes two bytes.
    simserver::VectorValue value{QV_VECTOR_ELEMENT_TYPE_UINT16, {}};
    value.bytes.resize(words.size() * 2);
    std::memcpy(value.bytes.data(), words.data(), value.bytes.size());
    on.server.model().store("/dev8001/awgs/" + std::to_string(core) + "/waveform/waves/" + std::to_string(index),
                            value);
  }
  void storeDescriptors(int core, const std::string& text) {
    on.server.model().store("/dev8001/awgs/" + std::to_string(core) + "/waveform/descriptors",
                            simserver::VectorValue{QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {text.begin(), text.end()}});
  }

  // Stops the module's thread and empties its session, which the test then polls as the
  // work step would.
  ClientSession& stopAndDrain(CoreModule& m) {
    m.requestStop();
    // The join has to come before the poll: from here on the test is the only user of the session.
    m.join();
    NodeTree drained;
    // What is already waiting is thrown away, so a later poll shows only what the test itself
    // causes. The last session is the right one only while no second module has been started.
    sessions.back()->pollAndAppend(0.1, 50, drained, 0);
    return *sessions.back();
  }
  // Polls the stopped module's session until the path arrives.
  bool pollUntil(const std::string& path, NodeTree& polled) {
    // Polled data accumulates in the tree across attempts, so the caller also receives other paths
    // that arrived before the wanted one.
    return eventually([&] {
      sessions.back()->pollAndAppend(0.1, 50, polled, 0);
      return polled.count(path) != 0;
    });
  }

  // Declared first and so destroyed last: the sessions and modules below depend on this server.
  test::SessionOnSimServer on{options()};
  threading::ExceptionCarrier carrier{16};
  std::vector<std::unique_ptr<ClientSession>> sessions;
  std::vector<std::shared_ptr<CoreModule>> modules;
  std::shared_ptr<CoreModule> module;
};

// Wraps the entries in the JSON the device uses for its wave list. Entries "a" and "b" become
// {"waveforms": [a, b]}, so their order is the wave index.
std::string descriptorsOf(const std::vector<std::string>& entries) {
  std::string text = "{\"waveforms\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += (i == 0 ? "" : ", ") + entries[i];
  }
  return text + "]}";
}

TEST(PrecompAdvisor, FreshModulePublishesAStepAndItsUnchangedWaves) {
  AdvisorOnServer f;
  CoreModule& m = *f.module;
  const CoreAdvisorWave initial = f.wave("initialwave");
  EXPECT_EQ(initial.sampleformat, 1);
  const std::vector<double>& grid = initial.signalMap.at("grid");
  const std::vector<double>& x = initial.signalMap.at("x");
  ASSERT_EQ(grid.size(), 1500u);
  // The grid starts 96 samples before time zero, at -40 ns for 2.4 GHz. The step is still 0 at
  // index 96 and rises at index 97.
  EXPECT_DOUBLE_EQ(grid[0], -96 / kFs);
  EXPECT_EQ(grid[96], 0.0);
  EXPECT_DOUBLE_EQ(grid[97], 1 / kFs);
  EXPECT_EQ(x[96], 0.0);
  EXPECT_EQ(x[97], 1.0);
  EXPECT_EQ(initial.signalMap.at("y"), std::vector<double>(1500, 0.0));
  // No filter is enabled yet, so both computed waves must equal the initial one exactly.
  EXPECT_EQ(f.signal("forwardwave", "x"), x);
  EXPECT_EQ(f.signal("backwardwave", "x"), x);
  EXPECT_EQ(f.signal("forwardwave", "grid"), grid);
  EXPECT_EQ(m.getDouble("latency/value"), 0.0);
  EXPECT_EQ(m.progress(), 0.5);
  EXPECT_EQ(m.getVector("fir/coefficients").elementCount(), 40u);
  // Both nodes are outputs of the module, so writing to them from outside is refused.
  EXPECT_THROW(m.setDouble("samplingfreq", 1e9), Exception);
  EXPECT_THROW(m.setString("wave/input/statusstring", "x"), Exception);
}

TEST(PrecompAdvisor, LengthAndSourceChooseTheInitialWave) {
  AdvisorOnServer f;
  CoreModule& m = *f.module;
  // Lengths are limited to 200 at the bottom and 10000000 at the top, and the node reads back the
  // limited value.
  m.setInt("wave/input/length", 50);
  EXPECT_EQ(m.getInt("wave/input/length"), 200);
  EXPECT_EQ(f.signal("initialwave", "x").size(), 200u);

  m.setInt("wave/input/source", 1);
  std::vector<double> impulse(200, 0.0);
  // The impulse sits on time zero itself, one sample before the step reaches 1.
  impulse[96] = 1.0;
  EXPECT_EQ(f.signal("initialwave", "x"), impulse);

  // An unknown source number falls back to 0, the step.
  m.setInt("wave/input/source", 7);
  EXPECT_EQ(m.getInt("wave/input/source"), 0);
  EXPECT_EQ(f.signal("initialwave", "x")[97], 1.0);
  // Names work as well as numbers. No vector has been uploaded yet, so the status explains why the
  // manual source cannot be used.
  m.setString("wave/input/source", "manual");
  EXPECT_EQ(m.getInt("wave/input/source"), 3);
  EXPECT_EQ(m.getString("wave/input/statusstring"),
            "Source wave contains less than 2 samples, resampling impossible - ignoring");

  m.setInt("wave/input/source", 0);
  m.setInt("wave/input/length", 20000000);
  EXPECT_EQ(m.getInt("wave/input/length"), 10000000);
  m.setInt("wave/input/length", 300);
  EXPECT_EQ(f.signal("backwardwave", "x").size(), 300u);
}

TEST(PrecompAdvisor, UploadedVectorIsResampledOrRefusedWithTheReason) {
  AdvisorOnServer f;
  CoreModule& m = *f.module;
  m.setDouble("wave/input/gain", 2.0);
  m.setDouble("wave/input/offset", 0.5);
  m.setDouble("wave/input/delay", 1e-6);
  m.setInt("wave/input/source", 3);
  // The manual source has no vector yet, so the step is still published. Every refused upload
  // below must leave exactly this wave.
  const std::vector<double> step = f.signal("initialwave", "x");
  struct Case {
    std::vector<double> vector;
    double rate;
    const char* status;
  };
  // Two samples at 1 Hz span 1 s, which is 2.4e9 samples at the target rate and far too many. At 1
  // GHz they span 1 ns, only about 2.4 samples and far below 200.
  const Case refused[] = {
      {{1.0}, 1e6, "Source wave contains less than 2 samples, resampling impossible - ignoring"},
      {{0.0, 1.0}, 1.0,
       "Resampling of the source wave to the target sample frequency will result in more than 10M samples - "
       "ignoring"},
      {{0.0, 1.0}, 1e9,
       "Resampling of the source wave to the target sample frequency will result in less than 200 samples - "
       "ignoring"},
  };
  for (const Case& c : refused) {
    m.setDouble("wave/input/samplingfreq", c.rate);
    m.setVector("wave/input/inputvector", CoreVectorData(c.vector));
    EXPECT_EQ(m.getString("wave/input/statusstring"), c.status);
    EXPECT_EQ(f.signal("initialwave", "x"), step);
  }
  // Two samples at 1 MHz are 1 microsecond apart. That is 2400 intervals at 2.4 GHz and so 2401
  // points with both ends included.
  m.setDouble("wave/input/samplingfreq", 1e6);
  m.setVector("wave/input/inputvector", CoreVectorData(std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(m.getString("wave/input/statusstring"), "OK");
  EXPECT_EQ(m.getInt("wave/input/length"), 2401);
  const CoreAdvisorWave initial = f.wave("initialwave");
  const std::vector<double>& grid = initial.signalMap.at("grid");
  const std::vector<double>& x = initial.signalMap.at("x");
  ASSERT_EQ(x.size(), 2401u);
  // The delay moves the time axis, not the samples: the grid runs from 1 to 2 microseconds.
  EXPECT_EQ(grid[0], 1e-6);
  EXPECT_NEAR(grid.back(), 2e-6, 1e-18);
  EXPECT_EQ(x[0], 0.5);
  // Index 1200 lies halfway, where interpolation gives 0.5; gain 2 and offset 0.5 turn that into
  // 1.5. The ends 0 and 1 become 0.5 and 2.5 in the same way.
  EXPECT_NEAR(x[1200], 1.5, 1e-12);
  EXPECT_NEAR(x.back(), 2.5, 1e-12);
}

TEST(PrecompAdvisor, FiltersAreSnappedAndAppliedToTheWaves) {
  AdvisorOnServer f;
  CoreModule& m = *f.module;
  m.setDouble("exponentials/0/amplitude", 0.1);
  // Setting the amplitude snaps the time constant too, although that was not written.
  EXPECT_NEAR(m.getDouble("exponentials/0/timeconstant"), 0.99996675e-6, 1e-13);
  EXPECT_NEAR(m.getDouble("exponentials/0/amplitude"), 0.1000024, 1e-7);
  // The default 1e-6 s is snapped once it is set.
  m.setDouble("highpass/0/timeconstant", 5e-7);
  m.setDouble("highpass/0/timeconstant", 1e-6);
  EXPECT_NEAR(m.getDouble("highpass/0/timeconstant"), 1.000000953675e-6, 1e-17);
  m.setDouble("bounces/0/delay", 1e-6);
  // A delay of 1e-6 s would need 2400 samples at 2.4 GHz, so it is cut to 248 samples, about 103
  // ns.
  EXPECT_DOUBLE_EQ(m.getDouble("bounces/0/delay"), 248 / kFs);
  // Three taps are filled up with zeros to 40. The 7.0 is limited to 4.0, and 0.12345 becomes
  // 4045/32768, the nearest such fraction.
  m.setVector("fir/coefficients", CoreVectorData(std::vector<double>{0.5, 7.0, 0.12345}));
  const CoreVectorData fir = m.getVector("fir/coefficients");
  ASSERT_EQ(fir.elementCount(), 40u);
  // The pointer leads into the bytes held by the local copy, which must stay alive while it is
  // read.
  const auto* snapped = reinterpret_cast<const double*>(fir.data->data());
  EXPECT_EQ(snapped[1], 4.0);
  EXPECT_EQ(snapped[2], 0.123443603515625);
  EXPECT_EQ(snapped[39], 0.0);
  // Taps whose inverse is stable, for the backward wave.
  std::vector<double> taps(40, 0.0);
  // These are exact binary fractions, so snapping leaves them alone and the same vector can be
  // used for the expected waves below.
  taps[0] = 0.75;
  taps[1] = 0.125;
  taps[9] = 0.0625;
  m.setVector("fir/coefficients", CoreVectorData(taps));

  const std::vector<double> step = f.signal("initialwave", "x");
  m.setInt("exponentials/0/enable", 1);
  m.setInt("fir/enable", 1);
  // The latency is that of the enabled filters together: 296 samples, about 123 ns.
  EXPECT_DOUBLE_EQ(m.getDouble("latency/value"), 296 / kFs);
  precomp::PrecompSettings s;
  s.fs = kFs;
  // The snapped values are read back from the module. The waves are compared without tolerance, so
  // the requested 1e-6 and 0.1 would not match.
  s.exponentials[0] = {true, m.getDouble("exponentials/0/timeconstant"), m.getDouble("exponentials/0/amplitude")};
  s.firEnable = true;
  s.firCoefficients = taps;
  EXPECT_EQ(f.signal("forwardwave", "x"), precomp::forwardWave(s, step));
  EXPECT_EQ(f.signal("backwardwave", "x"), precomp::backwardWave(s, step));

  const std::vector<double> grid = f.signal("initialwave", "grid");
  m.setInt("latency/enable", 1);
  const std::vector<double> shifted = f.signal("forwardwave", "grid");
  // Enabling the latency shifts the time axis of the forward wave, and disabling it must restore
  // the original grid without a leftover.
  EXPECT_DOUBLE_EQ(shifted[0], grid[0] + 296 / kFs);
  m.setInt("latency/enable", 0);
  EXPECT_EQ(f.signal("forwardwave", "grid"), grid);
}

// A value no filter or wave can be computed with is put back, with a warning naming it.
TEST(PrecompAdvisor, UnusableValuesArePutBack) {
  AdvisorOnServer f;
  CoreModule& m = *f.module;
  // A non-zero amplitude and an enabled bounce filter are set up first, so the rejected values
  // below belong to filters that are in use.
  m.setDouble("exponentials/2/amplitude", 0.1);
  m.setInt("bounces/0/enable", 1);
  test::LogCapture log;
  struct Case {
    const char* path;
    double value;
  };
  const Case cases[] = {{"exponentials/2/timeconstant", kNaN}, {"exponentials/2/amplitude", kNaN},
                        {"highpass/0/timeconstant", kNaN},     {"bounces/0/delay", kNaN},
                        {"bounces/0/amplitude", kNaN},         {"wave/input/samplingfreq", kNaN},
                        {"wave/input/samplingfreq", 0.0},      {"wave/input/delay", kNaN}};
  for (const Case& c : cases) {
    // The value is read just before each set, since a rejected value must return to what the
    // module last held and not to its default.
    const double before = m.getDouble(c.path);
    m.setDouble(c.path, c.value);
    EXPECT_EQ(m.getDouble(c.path), before) << c.path;
    EXPECT_TRUE(log.contains("'" + std::string(c.path) + "' cannot be")) << c.path;
  }
  // The filters can still be evaluated after all the rejected values, and the module has not
  // recorded an exception.
  EXPECT_EQ(f.signal("forwardwave", "x").size(), 1500u);
  EXPECT_FALSE(m.threw());
}

TEST(PrecompAdvisor, SamplingFrequencyFollowsTheDeviceSampleClock) {
  AdvisorOnServer f;
  CoreModule& m = *f.module;
  // At 2.4 GHz this is 2.4 samples and snaps to 2. It is chosen to show below that the delay is
  // snapped again for the new rate.
  m.setDouble("bounces/0/delay", 1e-9);
  m.setString("device", "dev8001");
  f.on.server.model().store("/dev8001/system/clocks/sampleclock/freq", 2.0e9);
  // The waves follow the new rate a step after "samplingfreq" does.
  ASSERT_TRUE(f.eventually([&] {
    // Scaling the first grid point by the new rate gives -96 only once the wave has been
    // recalculated. The node alone could already read 2.0e9 while the old grid is still published.
    const std::vector<double> grid = f.signal("initialwave", "grid");
    return m.getDouble("samplingfreq") == 2.0e9 && !grid.empty() && std::abs(grid[0] * 2.0e9 + 96) < 1e-6;
  }));
  EXPECT_DOUBLE_EQ(f.signal("initialwave", "grid")[0], -96 / 2.0e9);
  // Two samples at 2 GHz are again exactly 1 ns.
  EXPECT_DOUBLE_EQ(m.getDouble("bounces/0/delay"), 2 / 2.0e9);

  // A clock that reads 0 is not taken.
  test::LogCapture log;
  f.on.server.model().store("/dev8001/system/clocks/sampleclock/freq", 0.0);
  // Waiting for the warning proves that the module has seen the 0 before the frequency is checked.
  ASSERT_TRUE(f.eventually([&] { return log.contains("the sample clock '/dev8001/system/clocks/sampleclock/freq'"); }));
  EXPECT_EQ(m.getDouble("samplingfreq"), 2.0e9);

  // Without a device nothing is formed below the missing device level.
  m.setString("device", "");
  EXPECT_EQ(m.getString("device"), "");
  // A new clock value and a change of source and wave index would each need a device path, so they
  // are tried while there is none.
  f.on.server.model().store("/dev8001/system/clocks/sampleclock/freq", 1.0e9);
  m.setInt("wave/input/source", 2);
  m.setInt("wave/input/waveindex", 1);
  // The absence of a reaction cannot be waited for, so the module simply gets some time in which
  // it could go wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m.getDouble("samplingfreq"), 2.0e9);
  EXPECT_FALSE(m.threw());
}

TEST(PrecompAdvisor, AwgWaveBecomesTheInitialWave) {
  AdvisorOnServer f;
  CoreModule& m = *f.module;
  m.setString("device", "dev8001");
  // Core 0: one channel with marker words; core 1: two channels without.
  std::vector<std::int16_t> marked;
  // Each frame is a sample followed by its marker word. The 300 stored words therefore hold 150
  // samples, and the marker value 3 must not show up in the wave.
  for (int k = 0; k < 150; ++k) {
    marked.push_back(static_cast<std::int16_t>(k * 100));
    marked.push_back(3);
  }
  f.storeWave(0, 0, marked);
  f.storeDescriptors(0, descriptorsOf({R"({"channels": "1", "length": "150", "marker_bits": "1"})"}));
  m.setInt("wave/input/source", 2);
  ASSERT_TRUE(f.eventually([&] { return f.signal("initialwave", "x").size() == 150u; }));
  // The length node keeps its lower limit of 200, while the wave itself has the 150 samples of the
  // device.
  EXPECT_EQ(m.getInt("wave/input/length"), 200);
  const CoreAdvisorWave initial = f.wave("initialwave");
  // Words are scaled by 1/32767; the third sample is 200 and so reads about 0.0061.
  EXPECT_EQ(initial.signalMap.at("x")[2], 200 / 32767.0);
  EXPECT_DOUBLE_EQ(initial.signalMap.at("grid")[2], 2 / kFs);
  // The module thread computes the forward wave after publishing the initial one.
  EXPECT_TRUE(f.eventually([&] { return f.signal("forwardwave", "x") == initial.signalMap.at("x"); }));

  std::vector<std::int16_t> twoChannels;
  // The channels alternate word by word and carry opposite signs, so the sign of a sample tells
  // which channel was taken.
  for (int k = 0; k < 300; ++k) {
    twoChannels.push_back(static_cast<std::int16_t>(k));
    twoChannels.push_back(static_cast<std::int16_t>(-k));
  }
  f.storeWave(1, 1, twoChannels);
  f.storeDescriptors(1, descriptorsOf({R"({"channels": "2", "length": "600", "marker_bits": "0;0"})",
                                       R"({"channels": "2", "length": "300", "marker_bits": "0;0"})"}));
  // Index 3 selects the second channel of core 1, with two channels to a core. That is why sample
  // 5 reads -5/32767 below.
  m.setInt("wave/input/awgindex", 3);
  // Past the last wave: the last one is taken.
  m.setInt("wave/input/waveindex", 20000);
  ASSERT_TRUE(f.eventually([&] { return f.signal("initialwave", "x").size() == 300u; }));
  // Core 1 lists two waves, so 20000 is cut to index 1, the wave of 300 samples. Had index 0 been
  // taken, its descriptor would have announced 600.
  EXPECT_EQ(m.getInt("wave/input/waveindex"), 1);
  EXPECT_EQ(m.getInt("wave/input/length"), 300);
  EXPECT_EQ(f.signal("initialwave", "x")[5], -5 / 32767.0);
  EXPECT_FALSE(m.threw());
}

// A fetch that changes "wave/input/length" runs the input change once more: the
// descriptors are asked for again, and the fetch they bring finds the length as it is.
TEST(PrecompAdvisor, AFetchThatChangesTheLengthAsksForTheDescriptorsOnce) {
  AdvisorOnServer f;
  // The concrete type is needed to call processPolled, which the factory's base type does not
  // offer here.
  auto& m = dynamic_cast<PrecompAdvisor&>(*f.module);
  m.setString("device", "dev8001");
  m.setInt("wave/input/source", 2);
  // The source must have been taken before the thread is stopped, since no work step follows to do
  // it.
  ASSERT_TRUE(f.eventually([&] { return m.getInt("wave/input/source") == 2; }));
  ClientSession& session = f.stopAndDrain(m);
  const std::string path = "/dev8001/awgs/0/waveform/descriptors";

  std::vector<std::int16_t> words(150, 1000);
  f.storeWave(0, 0, words);
  f.storeDescriptors(0, descriptorsOf({R"({"channels": "1", "length": "150", "marker_bits": "0"})"}));
  NodeTree stored;
  ASSERT_TRUE(f.pollUntil(path, stored));
  // The wave has 150 samples, so the length falls from its initial 1500 to the limit of 200. That
  // change is what sends the second request.
  m.processPolled(stored);
  EXPECT_EQ(f.signal("initialwave", "x").size(), 150u);
  EXPECT_EQ(m.getInt("wave/input/length"), 200);

  NodeTree requested;
  ASSERT_TRUE(f.pollUntil(path, requested)) << "the changed length asks for the descriptors again";
  // The same wave is fetched again, but the length already is 200. With nothing changed, the chain
  // of requests ends here.
  m.processPolled(requested);
  EXPECT_EQ(m.getInt("wave/input/length"), 200);
  NodeTree after;
  session.pollAndAppend(0.1, 300, after, 0);
  // If an unchanged length still caused a request, the path would arrive once more and the module
  // would keep asking without end.
  EXPECT_EQ(after.count(path), 0u) << "the repeated fetch changed nothing and asks no more";
  EXPECT_FALSE(m.threw());
}

// The descriptor subscription moves only while a device is set: emptying "device", or
// changing "wave/input/awgindex" without one, leaves the core subscribed as it was.
TEST(PrecompAdvisor, WithoutADeviceTheDescriptorSubscriptionStays) {
  AdvisorOnServer f;
  auto& m = dynamic_cast<PrecompAdvisor&>(*f.module);
  m.setString("device", "dev8001");
  // The device has to be taken first, because this is what subscribes core 0.
  ASSERT_TRUE(f.eventually([&] { return m.getString("device") == "dev8001"; }));
  m.setString("device", "");
  // Index 3 belongs to core 1, so with a device set this change would have moved the subscription.
  m.setInt("wave/input/awgindex", 3);
  ASSERT_TRUE(f.eventually([&] { return m.getInt("wave/input/awgindex") == 3; }));
  f.stopAndDrain(m);

  // Only core 0 gets new descriptors. Their arrival in the poll shows that its subscription
  // survived both changes.
  f.storeDescriptors(0, descriptorsOf({R"({"channels": "1", "length": "150", "marker_bits": "0"})"}));
  NodeTree polled;
  EXPECT_TRUE(f.pollUntil("/dev8001/awgs/0/waveform/descriptors", polled));
}

// Device data never ends the module thread: a wrong descriptor is logged with its path
// and the initial wave stays.
TEST(PrecompAdvisor, WrongDescriptorsAreLoggedAndLeaveTheWave) {
  AdvisorOnServer f;
  auto& m = dynamic_cast<PrecompAdvisor&>(*f.module);
  m.setString("device", "dev8001");
  m.setInt("wave/input/source", 2);
  // Kept for comparison: after all the wrong descriptors the step must still be published
  // unchanged.
  const std::vector<double> step = f.signal("initialwave", "x");
  struct Case {
    std::string text;
    const char* logged;
  };
  // The cases go from text that is not JSON, through an empty list and a missing field, to values
  // that cannot be used. The last length is a proper number, just one above the maximum of
  // 10000000, and gets a message of its own.
  const Case cases[] = {
      {"{not json", "Error parsing JSON: ({not json) in precompensationAdvisor. Message: "},
      {"{\"waveforms\": []}", "No AWG waves on the device."},
      {descriptorsOf({R"({"length": "10", "marker_bits": "0"})"}), "No such node (channels)"},
      {descriptorsOf({R"({"channels": "one", "length": "10", "marker_bits": "0"})"}), "\"channels\" is 'one'"},
      {descriptorsOf({R"({"channels": "1", "length": "-5", "marker_bits": "0"})"}), "\"length\" is '-5'"},
      {descriptorsOf({R"({"channels": "1", "length": "99999999999", "marker_bits": "0"})"}),
       "\"length\" is '99999999999'"},
      {descriptorsOf({R"({"channels": "1", "length": "10000001", "marker_bits": "0"})"}),
       "AWG wave is too long to be loaded into Precompensation Advisor. Length: 10000001. Maximum allowed: "
       "10000000"},
  };
  for (const Case& c : cases) {
    // Each case has a fresh capture, so a message from an earlier descriptor cannot satisfy the
    // check.
    test::LogCapture log;
    f.storeDescriptors(0, c.text);
    EXPECT_TRUE(f.eventually([&] { return log.contains(c.logged); })) << c.text;
  }

  // Polled data of another kind, or without chunks.
  const std::string path = "/dev8001/awgs/0/waveform/descriptors";
  EXPECT_EQ(f.signal("initialwave", "x"), step);
  EXPECT_FALSE(m.threw());
  CoreString braces;
  braces.value = "{}";
  NodeTree text;
  // The path is the expected one, but it carries a string node instead of a vector.
  text[path] = std::make_shared<qvData<CoreString>>(true, braces);
  NodeTree empty;
  empty[path] = std::make_shared<qvData<CoreVectorData>>(true);
  // processPolled is called from the test below, so the module's own thread must have ended first.
  m.requestStop();
  m.join();
  for (const NodeTree* polled : {&text, &empty}) {
    test::LogCapture log;
    EXPECT_NO_THROW(m.processPolled(*polled));
    EXPECT_TRUE(log.contains("'" + path + "'"));
  }
}

// An AWG wave node without a value, with or without chunks, gives no samples: the
// length falls back to 200 while the initial wave stays. Only a node of another kind
// is refused, with its path.
TEST(PrecompAdvisor, AnAwgWaveWithoutAValueGivesNoSamples) {
  AdvisorOnServer f;
  auto& m = dynamic_cast<PrecompAdvisor&>(*f.module);
  m.setString("device", "dev8001");
  m.setInt("wave/input/source", 2);
  ASSERT_TRUE(f.eventually([&] { return m.getInt("wave/input/source") == 2; }));
  f.stopAndDrain(m);
  const std::string path = "/dev8001/awgs/0/waveform/waves/0";
  // A good wave of 300 samples, used to bring the module into a known state before each case.
  const qvData<CoreVectorData> wave(true, CoreVectorData(std::vector<std::uint16_t>(300, 1000)));
  auto noChunk = std::make_unique<qvData<CoreVectorData>>(true);
  auto noValue = std::make_unique<qvData<CoreVectorData>>(true);
  // This adds a chunk but no value, which separates an empty chunk from a node without any chunk.
  noValue->ensureChunkCount(1);
  CoreString braces;
  braces.value = "{}";
  auto text = std::make_unique<qvData<CoreString>>(true, braces);
  // Only this node needs its path, because the refusal names it in the log.
  text->setPath(path);
  struct Case {
    const char* name;
    const QvNode* node;
    std::int64_t length;
    bool logged;
  };
  // The two empty nodes count as zero samples, which the lower limit turns into 200 without a log
  // entry. The string node is refused before the length is touched, so 300 remains.
  const Case cases[] = {
      {"no chunk", noChunk.get(), 200, false},
      {"no value", noValue.get(), 200, false},
      {"another kind", text.get(), 300, true},
  };
  for (const Case& c : cases) {
    // The previous case may have left the length at 200, so the good wave is taken again first.
    m.takeAwgWave(&wave, 1, false);
    ASSERT_EQ(m.getInt("wave/input/length"), 300);
    const std::vector<double> initial = f.signal("initialwave", "x");
    ASSERT_EQ(initial.size(), 300u);
    test::LogCapture log;
    m.takeAwgWave(c.node, 1, false);
    EXPECT_EQ(m.getInt("wave/input/length"), c.length) << c.name;
    // The published wave is the same in all three cases, even where the length has changed.
    EXPECT_EQ(f.signal("initialwave", "x"), initial) << c.name;
    EXPECT_EQ(log.contains("'" + path + "'"), c.logged) << c.name << ": " << log.text();
  }
  EXPECT_FALSE(m.threw());
}

}  // namespace
}  // namespace qvn
