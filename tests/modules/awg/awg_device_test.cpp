/*
 * Turns device names and sequencer types into AwgDevice objects against a simulated server, then
 * checks the cores they collect, their sample rate and FIFO-play flag, and the errors
 * AwgDeviceAccessor gives when it holds no device. Node values are written straight into the
 * server's model, so a value that steers a result has to be stored before the call that reads it.
 * The caller fills the device and, where needed, the index of an AwgCoreTargets; collectCores adds
 * device names, core indices and one AwgDevice per core. Group failures show as an exception or as
 * false, depending on the strict flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/awg/awg_device.hpp"
#include "session/session_fixture.hpp"
#include "session/session_log.hpp"

namespace qvn::awg {
namespace {

using detail::AwgDevice;

// Devices of every AWG kind, three NORAX devices of which only dev8003 has
// the FIFO-play node, and a lock-in without AWG cores.
simserver::SimServerOptions awgDevices() {
  simserver::SimServerOptions options;
  options.devices = {"dev2345",        "dev2346:PLXQA",  "dev8001:NORAX8", "dev8002:NORAX4",
                     "dev8003:NORAX8", "dev12001:WMBQA4", "dev12002:WMBSG8", "dev12003:WMBQC",
                     "dev12004:WMBLI"};
  options.withoutFifoPlay = {"dev8001", "dev8002"};
  return options;
}

class AwgDeviceTest : public ::testing::Test {
 protected:
  std::unique_ptr<AwgDevice> make(const std::string& device,
                                  SequencerType sequencer = sequencer_type::automatic) {
    const auto [model, kind] = lookupAwgDeviceType(device, *on.session, sequencer);
    return makeAwgDevice(device, model, kind, sequencer, *on.session);
  }
  void store(const std::string& path, simserver::NodeValue value) {
    on.server.model().store(path, std::move(value));
  }
  // Describes MDS group 0. The members are a comma-separated list; the cases below accept a group
  // with status 2 and refuse one with status 1. Both nodes are overwritten on each call, so
  // nothing of an earlier group remains.
  void setGroup(const std::string& members, std::int64_t status) {
    store("/qv/mds/groups/0/devices", members);
    store("/qv/mds/groups/0/status", status);
  }
  // std::get insists on an integer node; a value of another type throws std::bad_variant_access
  // and fails the test.
  std::int64_t grouping(const std::string& device) {
    return std::get<std::int64_t>(on.modelValue("/" + device + "/system/awg/channelgrouping"));
  }

  test::SessionOnSimServer on{awgDevices()};
};

// On NORAX devices the grouping sets how many cores belong together, and the first core is the
// index times that number. Grouping 1 means two cores, so index 1 gives cores 2 and 3; grouping 2
// means four, so index 1 gives 4 to 7. The unknown value 5 behaves like 0, one core per index, and
// adds a warning.
TEST_F(AwgDeviceTest, EachKindGivesItsCores) {
  struct Case {
    const char* device;
    SequencerType sequencer;
    std::int64_t grouping;  // stored on NORAX devices only
    std::uint64_t index;
    std::vector<std::uint64_t> cores;
  };
  const Case cases[] = {
      {"dev2345", sequencer_type::automatic, 0, 3, {3}},
      {"dev2346", sequencer_type::automatic, 0, 0, {0}},
      {"dev12001", sequencer_type::automatic, 0, 2, {2}},
      {"dev12002", sequencer_type::automatic, 0, 7, {7}},
      {"dev12003", sequencer_type::qa, 0, 0, {0}},
      {"dev12003", sequencer_type::sg, 0, 5, {5}},
      {"dev8001", sequencer_type::automatic, 0, 0, {0}},
      {"dev8001", sequencer_type::automatic, 0, 1, {1}},
      {"dev8001", sequencer_type::automatic, 1, 0, {0, 1}},
      {"dev8001", sequencer_type::automatic, 1, 1, {2, 3}},
      {"dev8001", sequencer_type::automatic, 2, 0, {0, 1, 2, 3}},
      {"dev8001", sequencer_type::automatic, 2, 1, {4, 5, 6, 7}},
      {"dev8001", sequencer_type::automatic, 5, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " grouping " + std::to_string(c.grouping) + " index " +
                 std::to_string(c.index));
    // Stored for each row, even for devices that ignore it, so that the grouping of the row before
    // does not carry over.
    store("/dev8001/system/awg/channelgrouping", c.grouping);
    // Opened before the device is made, so warnings from construction count as well as those from
    // collectCores.
    test::LogCapture log;
    const auto device = make(c.device, c.sequencer);
    AwgCoreTargets targets;
    targets.device = c.device;
    targets.index = c.index;
    ASSERT_TRUE(device->collectCores(targets, true));
    EXPECT_EQ(targets.devices, std::vector<std::string>{c.device});
    EXPECT_EQ(targets.coreCount, c.cores.size());
    EXPECT_EQ(targets.coreIndices, c.cores);
    ASSERT_EQ(targets.awgDevices.size(), c.cores.size());
    // There is one entry per core, not per device, so a group of four cores lists the same device
    // name four times.
    for (const auto& core : targets.awgDevices) {
      EXPECT_EQ(core->deviceName(), c.device);
      EXPECT_EQ(core->props().deviceType, device->props().deviceType);
    }
    const auto warnings = test::messagesAt(log, "warning");
    if (c.grouping == 5) {
      // Comparing the whole vector also proves that the warning is logged once and not once per
      // core.
      EXPECT_EQ(warnings, std::vector<std::string>{"Invalid channel grouping value: 5"});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(AwgCombinedCoresTest, NoraxModelsOnly) {
  EXPECT_EQ(detail::getNumCombinedCores(13), 2u);
  EXPECT_EQ(detail::getNumCombinedCores(14), 4u);
  EXPECT_EQ(detail::getMasterIndex(13), 0u);
  EXPECT_EQ(detail::getMasterIndex(14), 3u);
  EXPECT_THROW(detail::getNumCombinedCores(12), Exception);
  // The message is compared as well as the type, which EXPECT_THROW cannot do; ADD_FAILURE covers
  // the case that nothing is thrown.
  try {
    detail::getMasterIndex(20);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported device or sequencer type (WMBQC, sequencer: auto).");
  }
}

// A channel grouping of -1 on the selected device makes collectCores read the MDS group instead of
// an index. The rows fix which complaint wins: two members with status 1 count as not
// synchronized, while a single member with status 2 is already too few.
TEST_F(AwgDeviceTest, SynchronisedGroups) {
  struct Case {
    const char* members;
    std::int64_t status;
    const char* error;  // empty: the group is usable
  };
  const Case cases[] = {
      {"", 2, "No synchronized devices found."},
      {"dev8001", 2, "Not enough synchronized devices found."},
      {"dev8001,dev8002", 1, "MDS devices not synchronized."},
      {"dev8001,,dev8002", 1, "MDS devices not synchronized."},
      {"dev8001,dev8003", 2, "Devices to be synchronized are incompatible."},
      {"dev8001,dev12002", 2, "Devices to be synchronized are incompatible."},
      {"dev8001,dev8002", 2, ""},
  };
  for (const Case& c : cases) {
    for (const bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.members) + (strict ? " strict" : ""));
      setGroup(c.members, c.status);
      // Both groupings are put back before each run, because a strict success writes -1 to
      // dev8002. Without this the run that is not strict would find -1 where it expects an
      // untouched 0.
      store("/dev8001/system/awg/channelgrouping", std::int64_t{-1});
      store("/dev8002/system/awg/channelgrouping", std::int64_t{0});
      const auto device = make("dev8001");
      AwgCoreTargets targets;
      targets.device = "dev8001";
      if (*c.error != '\0') {
        if (strict) {
          try {
            device->collectCores(targets, true);
            ADD_FAILURE();
          } catch (const QVAPIException&) {
            // The QVAPIException handler stands first so that an API error is not accepted by the
            // handler for Exception below.
            ADD_FAILURE() << "a plain Exception is expected";
          } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.error);
          }
        } else {
          EXPECT_FALSE(device->collectCores(targets, false));
        }
        // A group that is refused leaves the second device's grouping as it was, in both modes.
        EXPECT_EQ(grouping("dev8002"), 0);
        continue;
      }
      ASSERT_TRUE(device->collectCores(targets, strict));
      EXPECT_EQ(targets.devices, (std::vector<std::string>{"dev8001", "dev8002"}));
      // dev8001 gives four cores and dev8002 gives two. Core indices start again at 0 for each
      // device, so entry 4 of awgDevices is core 0 of dev8002, and the master is entry 3, the last
      // core of dev8001.
      EXPECT_EQ(targets.coreCount, 6u);
      EXPECT_EQ(targets.coreIndices, (std::vector<std::uint64_t>{0, 1, 2, 3, 0, 1}));
      EXPECT_EQ(targets.masterIndex, 3u);
      ASSERT_EQ(targets.awgDevices.size(), 6u);
      EXPECT_EQ(targets.awgDevices[3]->deviceName(), "dev8001");
      EXPECT_EQ(targets.awgDevices[4]->deviceName(), "dev8002");
      // Only strict collection switches the other member to -1; the relaxed one reports the same
      // cores and changes nothing.
      EXPECT_EQ(grouping("dev8002"), strict ? -1 : 0);
      EXPECT_EQ(grouping("dev8001"), -1);
    }
  }
}

TEST_F(AwgDeviceTest, FifoPlayFollowsTheRawNode) {
  EXPECT_FALSE(make("dev8001")->fifoPlay()) << "no such node";
  EXPECT_TRUE(make("dev8003")->fifoPlay());
  store("/dev8003/raw/system/awg/fifoplay", std::int64_t{0});
  // The device is made anew after the store, so this does not settle whether the node is read at
  // construction or at the call.
  EXPECT_FALSE(make("dev8003")->fifoPlay());
  EXPECT_FALSE(make("dev12002")->fifoPlay());
}

TEST_F(AwgDeviceTest, SampleRateIsReadAtEachCall) {
  const auto [model, kind] = lookupAwgDeviceType("dev12002", *on.session, sequencer_type::automatic);
  // Counted after the lookup, which may use the connection itself, so that the comparison covers
  // makeAwgDevice alone.
  const std::size_t before = on.connection->calls.size();
  const auto basic = makeAwgDevice("dev12002", model, kind, sequencer_type::automatic, *on.session);
  EXPECT_EQ(on.connection->calls.size(), before) << "a basic kind reads nothing";
  // NaN stands for an unknown rate. It is unequal to itself, hence std::isnan in place of
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(basic->sampleRate()));

  const auto norax = make("dev8001");
  EXPECT_EQ(norax->sampleRate(), 2.4e9);
  // The same object must return the new rate, which rules out a value cached at construction.
  store("/dev8001/system/clocks/sampleclock/freq", 1.8e9);
  EXPECT_EQ(norax->sampleRate(), 1.8e9);
}

// For these names update does not throw; it drops the device and remembers the reason, which
// handleNoValue raises later. A missing setting becomes a QVAPIException, a device that gives no
// AWG a plain Exception.
TEST_F(AwgDeviceTest, AccessorExplainsWhyItHasNoDevice) {
  struct Case {
    const char* device;
    SequencerType sequencer;
    const char* error;
    bool apiError;
  };
  const Case cases[] = {
      {"", sequencer_type::automatic, "The device node must be set.", true},
      {"dev12003", sequencer_type::automatic, "The sequencertype node must be set.", true},
      {"dev12004", sequencer_type::automatic, "Bad access in AwgDeviceAccessor.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    AwgDeviceAccessor accessor;
    // A valid device is loaded first, so the check after the second update proves that the old one
    // was let go.
    accessor.update(*on.session, "dev12002", sequencer_type::automatic);
    ASSERT_TRUE(accessor.hasDevice());
    accessor.update(*on.session, c.device, c.sequencer);
    EXPECT_FALSE(accessor.hasDevice());
    try {
      accessor.handleNoValue();
      ADD_FAILURE();
    } catch (const QVAPIException& e) {
      EXPECT_TRUE(c.apiError);
      EXPECT_STREQ(e.what(), c.error);
    } catch (const Exception& e) {
      EXPECT_FALSE(c.apiError);
      EXPECT_STREQ(e.what(), c.error);
    }
  }

  AwgDeviceAccessor accessor;
  accessor.update(*on.session, "dev12003", sequencer_type::sg);
  ASSERT_TRUE(accessor.hasDevice());
  // With a device present handleNoValue does not throw and returns that device.
  EXPECT_EQ(accessor.handleNoValue().props().deviceType, korl::awg_device_type::wmbqc);
  std::string direct;
  try {
    // An unknown device fails inside update itself. The text is taken from a direct lookup, so the
    // comparison below shows that update passes the error on unchanged.
    getDeviceType(*on.session, "dev9999");
  } catch (const Exception& e) {
    direct = e.what();
  }
  try {
    accessor.update(*on.session, "dev9999", sequencer_type::automatic);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), direct);
  }
  // The throwing update has still dropped the dev12003 device, and handleNoValue falls back to its
  // general message.
  EXPECT_FALSE(accessor.hasDevice());
  try {
    accessor.handleNoValue();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Bad access in AwgDeviceAccessor.");
  }
}

}  // namespace
}  // namespace qvn::awg
