/*
 * Exercises the simulator's node tree directly, without a server or a connection: listing and
 * finding paths, connecting devices, writing and reading values, and making demodulator samples. A
 * test turns a path into a NodeId with find(), hands that id to write(), read() or demodState(),
 * and compares the outcome with values worked out from the settings. Time comes from a manual
 * clock, so stamps are exact. The last tests build a model of their own with an impedance
 * analyzer, where a write to one node must show up in others.
 */
#include "simserver/device_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "modules/impedance/impedance_calibration.hpp"
#include "paths/hw_time_constant.hpp"

namespace qvn::simserver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace list_flags;

class DeviceModelTest : public ::testing::Test {
 protected:
  // Must stay above model, whose initializer takes this pointer.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  DeviceModel model{{240112345, {"dev2345", "dev2346"}, 1000}, clock};

  // For paths that name exactly one leaf. A branch or a wildcard can match several, as
  // /dev2345/oscs does with two, and then fails the test.
  NodeId id(const std::string& path) {
    const std::vector<NodeId> ids = model.find(path);
    EXPECT_EQ(ids.size(), 1u) << path;
    return ids.front();
  }
  // By default no node counts as subscribed, so only a test that lists with subscribedOnly has to
  // pass a predicate.
  std::vector<std::string> list(
      const std::string& path, std::uint32_t flags,
      const SubscribedTest& subscribed = [](NodeId) { return false; }) {
    return model.list(path, flags, subscribed);
  }
};

struct ListingCase {
  const char* path;
  std::uint32_t flags;
  std::vector<std::string> names;
};

TEST_F(DeviceModelTest, ListingFollowsThePathAndTheFlags) {
  // The names are compared in order, so each row also fixes the order of the tree. Without
  // absolute, names are relative to the path asked for: "0/FREQ" in place of
  // "/DEV2345/OSCS/0/FREQ". With baseChannel the wildcards give only channel 0. A leaf needs its
  // whole name or a wildcard: "fre" finds nothing, "fr*" finds FREQ. Unknown or malformed paths
  // give an empty list and no error.
  const ListingCase cases[] = {
      {"", 0, {"QV", "DEV2345", "DEV2346"}},
      {"/dev2345/demods/0",
       0,
       {"ENABLE", "RATE", "ORDER", "TIMECONSTANT", "OSCSELECT", "HARMONIC", "PHASESHIFT",
        "SAMPLE", "SINC"}},
      {"/DEV2345/Oscs/",
       recursive | absolute,
       {"/DEV2345/OSCS/0", "/DEV2345/OSCS/0/FREQ", "/DEV2345/OSCS/1", "/DEV2345/OSCS/1/FREQ"}},
      {"/dev2345/oscs", recursive, {"0", "0/FREQ", "1", "1/FREQ"}},
      {"/dev2345/demods/*/rate",
       absolute,
       {"/DEV2345/DEMODS/0/RATE", "/DEV2345/DEMODS/1/RATE", "/DEV2345/DEMODS/2/RATE",
        "/DEV2345/DEMODS/3/RATE"}},
      {"/dev2345/demods",
       recursive | absolute | leavesOnly | streamingOnly,
       {"/DEV2345/DEMODS/0/SAMPLE", "/DEV2345/DEMODS/1/SAMPLE", "/DEV2345/DEMODS/2/SAMPLE",
        "/DEV2345/DEMODS/3/SAMPLE"}},
      {"/dev2345/demods/0",
       absolute | settingsOnly | excludeStreaming,
       {"/DEV2345/DEMODS/0/ENABLE", "/DEV2345/DEMODS/0/RATE", "/DEV2345/DEMODS/0/ORDER",
        "/DEV2345/DEMODS/0/TIMECONSTANT", "/DEV2345/DEMODS/0/OSCSELECT",
        "/DEV2345/DEMODS/0/HARMONIC", "/DEV2345/DEMODS/0/PHASESHIFT", "/DEV2345/DEMODS/0/SINC"}},
      {"/dev2345/*/*/freq", absolute | baseChannel, {"/DEV2345/OSCS/0/FREQ"}},
      {"/dev2345/features",
       absolute | getOnly,
       {"/DEV2345/FEATURES/DEVTYPE", "/DEV2345/FEATURES/OPTIONS", "/DEV2345/FEATURES/SERIAL"}},
      {"/dev2345/awgs",
       recursive | absolute | leavesOnly | excludeVectors,
       {"/DEV2345/AWGS/0/SEQUENCER/PROGRAM"}},
      {"/dev2345/status/time", 0, {"TIME"}},
      // A leaf named exactly, as a set asks for it, in any letter case.
      {"/DEV2345/Oscs/1/FREQ/", absolute | leavesOnly | settingsOnly, {"/DEV2345/OSCS/1/FREQ"}},
      {"/dev2345/clockbase", absolute | leavesOnly | settingsOnly, {}},
      {"/dev2345/demods/0/sample", absolute | leavesOnly | settingsOnly, {}},
      {"/dev2345/oscs/0/fre", absolute | leavesOnly | settingsOnly, {}},
      {"/dev2345/oscs/0/freq/x", absolute | leavesOnly | settingsOnly, {}},
      {"/dev2345/oscs/0", absolute | leavesOnly | settingsOnly, {"/DEV2345/OSCS/0/FREQ"}},
      {"/dev2345/oscs/0/fr*", absolute, {"/DEV2345/OSCS/0/FREQ"}},
      {"/dev2345/nothing", recursive, {}},
      {"/dev2345/demods;", 0, {}},
  };
  for (const ListingCase& c : cases) {
    EXPECT_THAT(list(c.path, c.flags), ElementsAreArray(c.names))
        << c.path << " with flags " << c.flags;
  }
}

TEST_F(DeviceModelTest, ListingSubscribedOnlyAsksTheConnection) {
  // The model does not know who subscribed to what; it asks the predicate for the nodes. Accepting
  // a single id must therefore reduce the whole device to that one leaf.
  const NodeId rate = id("/dev2345/demods/1/rate");
  EXPECT_THAT(list("/dev2345", recursive | absolute | leavesOnly | subscribedOnly,
                   [&](NodeId node) { return node == rate; }),
              ElementsAre("/DEV2345/DEMODS/1/RATE"));
}

TEST_F(DeviceModelTest, FindTakesEveryLeafAtOrBelowTheMatches) {
  // A branch stands for the leaves below it: two oscillators with one frequency each. The wildcard
  // in the next line gives two as well, one for each device.
  EXPECT_EQ(model.find("/dev2345/oscs").size(), 2u);
  EXPECT_EQ(model.find("/dev*/oscs/0/freq").size(), 2u);
  EXPECT_EQ(model.find("*").size(), model.find("/").size());
  EXPECT_TRUE(model.find("/dev2345/oscs/2/freq").empty());
}

TEST_F(DeviceModelTest, DisconnectedDeviceLeavesTheTreeAndTheConnectedList) {
  EXPECT_TRUE(model.disconnectDevice("dev2346"));
  EXPECT_TRUE(model.find("/dev2346/oscs/0/freq").empty());
  // Looks the leaf up by its exact name, with the flags a set uses, so that this way of finding a
  // node is also seen to respect the disconnect.
  EXPECT_TRUE(list("/dev2346/oscs/0/freq", absolute | leavesOnly | settingsOnly).empty());
  EXPECT_THAT(list("", 0), ElementsAre("QV", "DEV2345"));
  EXPECT_EQ(std::get<std::string>(model.read(id("/qv/devices/connected")).value), "dev2345");
  // Only a device the model was created with can be connected. One that returns takes its old
  // place in the list.
  EXPECT_FALSE(model.connectDevice("dev9999"));
  EXPECT_TRUE(model.connectDevice("dev2346"));
  EXPECT_EQ(std::get<std::string>(model.read(id("/qv/devices/connected")).value),
            "dev2345,dev2346");
}

// Both values carry their type, and comparing them compares the type first: an integer 3 does not
// equal a double 3.0. The taken column thus also checks the conversion to the node's own type.
struct WriteCase {
  const char* path;
  NodeValue written;
  NodeValue taken;
};

TEST_F(DeviceModelTest, WrittenValuesTakeTheNodesTypeAndLimits) {
  // The expected time constant is computed with the same conversion to a register and back,
  // because a node can hold only values the register can express.
  const HwTimeConstant filter(family::plx);
  // Values out of range move to the nearest limit, and 2.6 becomes the integer 3. Demodulator
  // rates are 60e6 divided by a whole number: 1500 fits exactly with 40000, while 7000 would need
  // 8571.43, so 8571 is used and the rate becomes about 7000.35. The highest rate, 7.5e6, is 60e6
  // / 8.
  const WriteCase cases[] = {
      {"/dev2345/oscs/0/freq", 1e9, 5e6},
      {"/dev2345/oscs/0/freq", std::int64_t{-3}, 0.0},
      {"/dev2345/oscs/0/freq", 1234.5, 1234.5},
      {"/dev2345/demods/0/order", std::int64_t{12}, std::int64_t{8}},
      {"/dev2345/demods/0/order", 2.6, std::int64_t{3}},
      {"/dev2345/demods/0/rate", 1500.0, 1500.0},
      {"/dev2345/demods/0/rate", 7000.0, 60e6 / 8571},
      {"/dev2345/demods/0/rate", 1e12, 7.5e6},
      {"/dev2345/demods/0/timeconstant", 0.001, filter.toTimeConstant(filter.toRegister(0.001))},
      {"/dev2345/dios/0/output", std::int64_t{-7}, std::int64_t{-7}},
      {"/dev2345/qas/0/rotations/1", std::complex<double>(0, -1), std::complex<double>(0, -1)},
      {"/dev2345/awgs/0/sequencer/program", std::string("wait(1);"), std::string("wait(1);")},
  };
  for (const WriteCase& c : cases) {
    const NodeId node = id(c.path);
    EXPECT_EQ(model.write(node, c.written), c.taken) << c.path;
    // The value returned by write() must also be the one stored.
    EXPECT_EQ(model.read(node).value, c.taken) << c.path;
  }
}

TEST_F(DeviceModelTest, RefusedWritesNameTheNodeAndKeepTheValue) {
  struct Refusal {
    const char* path;
    NodeValue written;
    std::uint16_t code;
  };
  // 0x8013 answers writes to read-only nodes, 0x801C values of a type the node cannot take, and
  // 0x801F a NaN. Types are not converted freely: text that looks like a number is refused, and so
  // is a complex value without an imaginary part. Only integers and doubles stand in for each
  // other, as the test above shows.
  const Refusal cases[] = {
      {"/dev2345/clockbase", 1.0, 0x8013},
      {"/dev2345/demods/0/sample", 1.0, 0x8013},
      {"/dev2345/oscs/0/freq", std::string("1e3"), 0x801C},
      {"/dev2345/oscs/0/freq", std::complex<double>(1, 0), 0x801C},
      {"/dev2345/qas/0/rotations/0", 1.0, 0x801C},
      {"/dev2345/features/code", std::int64_t{1}, 0x801C},
      {"/dev2345/oscs/0/freq", std::nan(""), 0x801F},
  };
  for (const Refusal& c : cases) {
    const NodeId node = id(c.path);
    try {
      model.write(node, c.written);
      // Reached only if write() did not throw.
      ADD_FAILURE() << c.path << " took the value";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.code, c.code) << c.path;
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("'") + c.path + "'"));
    }
  }
  // No write to this node was accepted, so it still has its initial value.
  EXPECT_EQ(model.read(id("/dev2345/oscs/0/freq")).value, NodeValue(100000.0));
}

TEST_F(DeviceModelTest, ChangesAreCountedAndStamped) {
  clock->advance(777);
  // Read just before the write, so that the test does not depend on how many changes building the
  // model has counted.
  const std::uint64_t before = model.changeCount();
  const NodeId freq = id("/dev2345/oscs/1/freq");
  model.write(freq, 42.0);
  EXPECT_EQ(model.changeCount(), before + 1);
  // A node remembers the count its last change brought about. Comparing that with an earlier count
  // tells whether the node has changed since.
  EXPECT_EQ(model.changedAt(freq), before + 1);
  EXPECT_EQ(model.read(freq).timestamp, 777u);
  EXPECT_EQ(model.read(id("/dev2345/status/time")).value, NodeValue(std::int64_t{777}));
}

TEST_F(DeviceModelTest, DemodSamplesFollowTheSettingsOfTheirDemodulator) {
  // Oscillator 1 at 2e5 Hz times harmonic 3 gives 6e5 Hz, and 60e6 ticks a second at 2000 samples
  // a second give 30000 ticks a sample. The enable node is not written, so the demodulator is on
  // by default.
  model.write(id("/dev2345/oscs/1/freq"), 2e5);
  model.write(id("/dev2345/demods/2/oscselect"), std::int64_t{1});
  model.write(id("/dev2345/demods/2/harmonic"), std::int64_t{3});
  model.write(id("/dev2345/demods/2/rate"), 2000.0);
  const DemodState state = model.demodState(id("/dev2345/demods/2/sample"));
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.ticksPerSample, 30000u);
  EXPECT_DOUBLE_EQ(state.frequency, 6e5);

  QVDemodSample samples[3];
  // The start is a time in ticks, so the three samples are stamped 90000, 120000 and 150000.
  model.makeDemodSamples(state, 90000, samples, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(samples[i].timestamp, 90000u + 30000u * i);
    EXPECT_NEAR(std::hypot(samples[i].x, samples[i].y), 1e-3, 1e-12);
    EXPECT_EQ(samples[i].frequency, 6e5);
    EXPECT_EQ(samples[i].auxin0, 0.125);
  }
  // A block starting later continues the same signal.
  QVDemodSample later;
  model.makeDemodSamples(state, 180000, &later, 1);
  // The new sample lies 30000 ticks, or 0.5 ms, after samples[2]. The signal turns once a second,
  // so it moves on by 5e-4 of a turn, and rotating the earlier sample by that angle must give the
  // later one. This holds only if the phase follows from the timestamp and not from the position
  // in a block.
  const double turn = 2 * 3.14159265358979323846 * 5e-4;
  EXPECT_NEAR(later.x, samples[2].x * std::cos(turn) - samples[2].y * std::sin(turn), 1e-12);

  model.write(id("/dev2345/demods/2/enable"), std::int64_t{0});
  // A state is a copy of the settings at the time of the call, so the change shows up only in a
  // newly fetched one.
  EXPECT_FALSE(model.demodState(id("/dev2345/demods/2/sample")).enabled);
}

TEST_F(DeviceModelTest, DescriptionHasTheMembersOfTheHelpText) {
  const std::string json = model.describe({id("/dev2345/demods/0/rate")});
  // Compared as text, so the order of the members and the spacing count too. The adjacent raw
  // strings join into one.
  EXPECT_EQ(json, R"({"/dev2345/demods/0/rate":{"Node":"/dev2345/demods/0/rate","Description":)"
                  R"("Number of output samples per second of the demodulator.","Properties":)"
                  R"("Read, Write, Setting","Type":"Double","Unit":"1/s"}})");
}

}  // namespace
}  // namespace qvn::simserver

namespace qvn::simserver {
namespace {

// An impedance analyzer keeps an uploaded user compensation it can read, and
// reports it as the text the impedance module saves; one cut short leaves it
// without one.
TEST(ImpedanceDeviceTest, AnUploadedUserCompensationBecomesValidWhenReadable) {
  DeviceModel model{{240112345, {"dev3456:TVLI:IMP"}, 1000}, std::make_shared<ManualClock>()};
  ImpedanceCalibration calibration;
  calibration.device = "dev3456";
  calibration.mode = impedance_mode::shortStandard | impedance_mode::loadStandard;
  calibration.writeDefaultFrequencyLimits();
  calibration.compDelay = {1e-9, 2e-9};
  calibration.traces.emplace_back("", 3);
  // The reference stays valid because no further trace is added to the vector.
  ImpedanceCalibTrace& trace = calibration.traces.front();
  trace.frequency = {1e3, 1e4, 1e5};
  trace.voltageRanges = {1.0f};
  trace.currentRanges = {0.5f};
  for (std::size_t slot = 0; slot < ImpedanceCalibTrace::kSlots; ++slot) {
    // Varies the data from slot to slot, so that mixed-up slots would differ: the first value is
    // 0.5 in slot 0 and 1.5 in slot 1. Each slot holds three values, one for each frequency.
    const double s = static_cast<double>(slot);
    trace.zData[slot] = {{0.5 + s, 0.1}, {0.6, 0.2 - s}, {0.7, 0.3}};
  }
  std::vector<std::uint8_t> image;
  writeCalibTraceBinary(calibration, image);
  // Writes the bytes to the upload node and returns what two other nodes then report: the valid
  // flag and the compensation as text. The bytes are taken by value, so the caller's image stays
  // whole and can be shortened for the second upload.
  const auto upload = [&](std::vector<std::uint8_t> bytes) {
    model.write(model.find("/dev3456/raw/impedance/calib/user/binarydata").front(),
                VectorValue{QV_VECTOR_ELEMENT_TYPE_UINT8, std::move(bytes)});
    const auto valid = model.read(model.find("/dev3456/system/impedance/calib/user/valid").front());
    const auto data = model.read(model.find("/dev3456/system/impedance/calib/user/data").front());
    return std::make_pair(std::get<std::int64_t>(valid.value), std::get<VectorValue>(data.value));
  };

  const auto [valid, data] = upload(image);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(data.elementType, QV_VECTOR_ELEMENT_TYPE_UINT8);
  ImpedanceCalibration reported;
  // The upload is binary and the report is JSON, so comparing the parsed fields checks both
  // formats against each other.
  parseCalibTraceJSON(reported, data.bytes, "dev3456");
  EXPECT_EQ(reported.device, "dev3456");
  EXPECT_EQ(reported.compDelay, calibration.compDelay);
  ASSERT_EQ(reported.traces.size(), 1u);
  EXPECT_EQ(reported.traces[0].frequency, trace.frequency);
  EXPECT_EQ(reported.traces[0].zData[0], trace.zData[0]);
  EXPECT_EQ(reported.traces[0].currentRanges, trace.currentRanges);

  // One missing byte is enough to make the image unreadable. The compensation accepted before is
  // not kept as a fallback: the flag drops to 0 and the data is empty.
  image.resize(image.size() - 1);
  const auto [cutValid, cutData] = upload(image);
  EXPECT_EQ(cutValid, 0);
  EXPECT_TRUE(cutData.bytes.empty());
}

// The analyzer measures at the oscillator it is set to, and the demodulators
// of its voltage and current (by default 2 and 0) demodulate there too, as a
// sweep of that oscillator expects.
TEST(ImpedanceDeviceTest, TheDemodulatorsItUsesFollowItsOscillator) {
  DeviceModel model{{240112345, {"dev3456:TVLI:IMP"}, 1000}, std::make_shared<ManualClock>()};
  const auto id = [&](const std::string& path) { return model.find("/dev3456/" + path).front(); };
  // Reads all four demodulators, so that a change to one the analyzer does not use would be
  // noticed.
  const auto oscillators = [&] {
    std::vector<std::int64_t> selected;
    for (int demod = 0; demod < 4; ++demod) {
      const auto path = "demods/" + std::to_string(demod) + "/oscselect";
      selected.push_back(std::get<std::int64_t>(model.read(id(path)).value));
    }
    return selected;
  };
  model.write(id("oscs/1/freq"), 2e5);
  model.write(id("imps/0/demod/oscselect"), std::int64_t{1});
  EXPECT_THAT(oscillators(), ElementsAre(1, 0, 1, 0));
  EXPECT_EQ(model.impedanceState(id("imps/0/sample")).frequency, 2e5);
  EXPECT_EQ(model.demodState(id("demods/2/sample")).frequency, 2e5);
  // A demodulator the analyzer takes on demodulates at its oscillator.
  model.write(id("imps/0/current/demodselect"), std::int64_t{3});
  // Demodulator 3 now measures the current in place of 0. The one released is not set back and
  // stays on oscillator 1.
  EXPECT_THAT(oscillators(), ElementsAre(1, 0, 1, 1));
}

}  // namespace
}  // namespace qvn::simserver
