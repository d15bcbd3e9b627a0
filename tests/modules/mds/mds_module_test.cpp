/*
 * Drives started sync modules through their parameters and checks both sides of the result: what
 * the module reports and what the group and device nodes on the simulated server hold. Most tests
 * start a group, wait for status 2 (synchronised) or -1 (failed), then disturb something, such as
 * a clock, a fault, a parameter or the holding session, and watch the reaction. The module acts in
 * its own time, so the first effect of a change is awaited; values read straight after that wait
 * also pin the order in which the module sets them.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/mds/mds_fixture.hpp"
#include "modules/mds/mds_strategies.hpp"
#include "support/log_capture.hpp"

// The sync module's group protocol, device check and the KRT and TV
// sequences against simulated devices.

namespace qvn::test {
namespace {

// Tries to write a parameter and hands back the text of the exception, or an empty string when the
// write was accepted. The message parameter holds text and so needs setString; other paths are
// written as integers.
std::string setFailure(MultiDeviceSyncModule& m, const std::string& path) {
  try {
    if (path == "message") {
      m.setString(path, "x");
    } else {
      m.setInt(path, 1);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The messages the module set, in order, from its debug log.
std::vector<std::string> messagesAmong(const LogCapture& log,
                                       const std::vector<std::string>& known) {
  std::vector<std::string> seen;
  for (const std::string& message : log.messages()) {
    for (const std::string& k : known) {
      // Repeats in a row collapse into one entry, but a message that returns after another known
      // one is listed again: A, A, B, A gives A, B, A. Messages outside the known list are skipped
      // and do not break a run.
      if (message == k && (seen.empty() || seen.back() != k)) {
        seen.push_back(k);
      }
    }
  }
  return seen;
}

TEST_F(MdsModuleTest, KrtDevicesSynchroniseAndADriftFailsTheGroup) {
  startSync(*module, 3, "dev77,dev78");
  ASSERT_TRUE(waitForStatus(*module, 2)) << module->getString("message");
  EXPECT_EQ(module->getString("message"), "Sync Done. Monitoring...");
  EXPECT_EQ(group(3, "locked"), 1);
  EXPECT_EQ(group(3, "status"), 2);
  EXPECT_EQ(modelText("/qv/mds/groups/3/devices"), "dev77,dev78");
  EXPECT_EQ(modelInt("/dev77/status/time"), modelInt("/dev78/status/time"));

  // 0.15 s of drift in one second.
  setFaults("dev78", {false, false, false, 0, 0.15 * 60e6, {}});
  // The fault has to be set before the clock moves, as the drift builds up with it: 9,000,000
  // extra ticks in this second, divided by 60,000,000 ticks per second, are the 0.150000 in the
  // message.
  advance(1);
  ASSERT_TRUE(waitForStatus(*module, -1));
  EXPECT_EQ(module->getString("message"), "Timestamp mismatch detected (0.150000). ");
  // The error status can show before the module has tidied up, so the fall of start and the
  // release of the lock are awaited separately. The group keeps its -1 after the release.
  EXPECT_TRUE(waitFor([&] { return module->getInt("start") == 0; }));
  EXPECT_TRUE(waitFor([&] { return group(3, "locked") == 0; }));
  EXPECT_EQ(group(3, "status"), -1);
  EXPECT_FALSE(model().mdsGroupHolder(3));
  EXPECT_FALSE(module->threw());
}

TEST_F(MdsModuleTest, TvDevicesPassTheFourStatesAndWarnOfOldBoards) {
  model().setMdsTiming({0, 0.2, 0.02});
  struct Case {
    const char* first;
    const char* second;
    const char* warning;
  };
  const std::string warning =
      "\nWarning: found 1 out of 2 devices with hardware revision < 1.4. Degraded precision is "
      "expected.";
  // The warning is for a mixed pair: two boards at 1.3 are both old and still give none. "13" has
  // no second number, does not parse as a revision and counts as older than 1.4. The pointers
  // refer into the string above, which must outlive this table.
  const Case cases[] = {{"1.3", "1.4", warning.c_str()}, {"1.3", "1.3", ""}, {"13", "1.4", warning.c_str()}};
  // One pulse at a time. The pulse that the armed module answers with its
  // writes to both devices is followed by the next only once they are done
  // (a pulse between them fails the sync).
  const std::string armed = "Waiting for pulse to start sync.";
  const auto pulsesUntil = [&](auto condition) {
    // At most 500 rounds of 0.02 s, which is 10 s of server time.
    for (int i = 0; i < 500 && !condition(); ++i) {
      // Read before the clock moves, since the pulse may change the message at once and the answer
      // would then go unnoticed.
      const bool answering = module->getString("message") == armed;
      advance(0.02);
      if (answering) {
        waitFor([&] { return module->getString("message") != armed; });
      } else {
        // Outside the armed state the message may well stay as it is, so there is nothing to wait
        // for; 10 ms of real time leaves room for several of the module's 1 ms steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Asked once more, so that a success in the last round still counts.
    return condition();
  };
  const auto synchronised = [&] { return module->getInt("status") == 2; };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    model().store("/dev3456/system/boardrevisions/0", std::string(c.first));
    model().store("/dev3457/system/boardrevisions/0", std::string(c.second));
    // A new capture for each pair, made before the start so that the opening message is in it and
    // the states of the previous round are not.
    LogCapture log(logging::debug);
    startSync(*module, 2, "dev3456,dev3457");
    ASSERT_TRUE(pulsesUntil(synchronised)) << module->getString("message");
    EXPECT_EQ(module->getString("message"), std::string("Sync Done. Monitoring...") + c.warning);
    const std::vector<std::string> states = {
        "Starting Multi-Device Sync.", "Waiting for sync pulse on all devices.",
        "Waiting for pulse to start sync.", "Waiting for synchronization to complete.",
        "Sync Done. Monitoring..."};
    EXPECT_EQ(messagesAmong(log, states), states);
    EXPECT_EQ(modelInt("/dev3456/status/time"), modelInt("/dev3457/status/time"));
    EXPECT_EQ(modelInt("/dev3457/raw/mds/armed"), 1);
    module->setInt("start", 0);
    EXPECT_TRUE(waitFor([&] { return modelInt("/dev3456/raw/mds/drive") == 0; })) << "stopped";
    // Read without a wait once drive is 0, so a stop has to clear armed no later than drive.
    EXPECT_EQ(modelInt("/dev3456/raw/mds/armed"), 0);
  }

  startSync(*module, 2, "dev3456,dev3457");
  ASSERT_TRUE(pulsesUntil(synchronised));
  // The clock is not moved after this: the fault by itself has to make the monitoring fail, and
  // the message names the device that carries it.
  setFaults("dev3457", {false, false, true, 0, 0, {}});
  ASSERT_TRUE(waitForStatus(*module, -1));
  EXPECT_EQ(module->getString("message"), "Device dev3457 not able to synchronize.");
}

// Text after the second number is dropped, so "1.3.2" gives {1, 3}, and " +2.07rc" shows that a
// leading space, a plus sign and a leading zero are accepted. Without a number on both sides of
// the dot the result is {-1, -1}, as it is for 3000000000, which a 32-bit int cannot hold.
TEST_F(MdsModuleTest, BoardRevisionsParseAsTwoLeadingNumbers) {
  const std::pair<const char*, std::pair<int, int>> cases[] = {
      {"1.4", {1, 4}},        {"1.3.2", {1, 3}},     {" +2.07rc", {2, 7}}, {"-1.5", {-1, 5}},
      {"14", {-1, -1}},       {"1..4", {-1, -1}},    {"x.4", {-1, -1}},    {"", {-1, -1}},
      {"3000000000.1", {-1, -1}}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseBoardRevision(text), expected) << "'" << text << "'";
  }
}

TEST_F(MdsModuleTest, AnotherSessionMirrorsTheGroupAndRegainsItWhenTheHolderIsGone) {
  ClientSession& other = secondSession();
  auto mirror = makeModule(other);
  startSync(*module, 4, "dev77,dev78");
  ASSERT_TRUE(waitForStatus(*module, 2));

  // The mirror is given the group number but neither devices nor a start; it has to pick up the
  // device list and the status from the group itself.
  mirror->setInt("group", 4);
  mirror->execute();
  ASSERT_TRUE(waitFor([&] {
    return mirror->getString("message") == "Devices are synchronized by another session.";
  }));
  EXPECT_TRUE(waitFor([&] { return mirror->getString("devices") == "dev77,dev78"; }));
  EXPECT_EQ(mirror->getInt("status"), 2);

  // The holder's session ends: the group is free with status 2, and the
  // mirror takes it over without a sequence.
  module->finish();
  // Finishing the module would leave the group claimed; it is the end of the session that frees it
  // on the server.
  on.session->disconnect();
  ASSERT_TRUE(waitFor([&] { return !model().mdsGroupHolder(4); }));
  // Capturing begins here because the first module has already logged the text of a full sequence,
  // which must be absent from now on.
  LogCapture log(logging::debug);
  mirror->setInt("recover", 1);
  ASSERT_TRUE(waitFor([&] { return mirror->getInt("start") == 1; }));
  EXPECT_TRUE(waitFor([&] {
    return mirror->getString("message") == "Multi-Device Sync done. Monitoring...";
  }));
  EXPECT_EQ(mirror->getInt("status"), 2);
  EXPECT_EQ(group(4, "locked"), 1);
  // The takeover message reads "Sync done" with a small d, so it does not match this text even as
  // a part of a longer line.
  EXPECT_FALSE(log.contains("Sync Done. Monitoring...")) << "no sequence ran";

  // A holder lost while synchronising: the group is taken and failed.
  mirror->setInt("start", 0);
  ASSERT_TRUE(waitFor([&] { return group(4, "locked") == 0; }));
  // Status 1 on a group without a holder is what a session lost in mid-sequence leaves behind. The
  // test does not set recover or start again; the mirror acts on the status it sees.
  model().store("/qv/mds/groups/4/status", std::int64_t{1});
  ASSERT_TRUE(waitForStatus(*mirror, -1));
  EXPECT_EQ(mirror->getString("message"), "Error during synchronization.");
  EXPECT_TRUE(waitFor([&] { return mirror->getInt("start") == 0; }));
  EXPECT_TRUE(waitFor([&] { return group(4, "locked") == 0; }));
  EXPECT_EQ(group(4, "status"), -1);
}

TEST_F(MdsModuleTest, AStartOnAGroupMarkedInUseResetsItFirst) {
  for (std::int64_t status : {1, 2}) {
    SCOPED_TRACE(status);
    // Written straight to the server while nobody holds the group, so the start meets a status
    // left over from elsewhere.
    model().store("/qv/mds/groups/5/status", status);
    startSync(*module, 5, "dev77,dev78");
    ASSERT_TRUE(waitForStatus(*module, 2));
    EXPECT_EQ(module->getString("message"), "Sync Done. Monitoring...");
    EXPECT_EQ(group(5, "locked"), 1);
    // Frees the group before the next round, so the status stored there again belongs to no
    // holder.
    module->setInt("start", 0);
    ASSERT_TRUE(waitFor([&] { return group(5, "locked") == 0; }));
  }
}

TEST_F(MdsModuleTest, StopWhileSynchronisingReleasesTheGroupAtOnce) {
  // The clock stands still: the TV devices never see a pulse.
  startSync(*module, 6, "dev3456,dev3457");
  ASSERT_TRUE(waitFor(
      [&] { return module->getString("message") == "Waiting for pulse to start sync."; }));
  EXPECT_EQ(group(6, "status"), 1);
  module->setInt("start", 0);
  // The lock is the one thing awaited. What follows is read at once, so the statuses, the message
  // and the device nodes must be reset before the lock is released.
  EXPECT_TRUE(waitFor([&] { return group(6, "locked") == 0; }));
  EXPECT_EQ(group(6, "status"), 0);
  EXPECT_EQ(module->getInt("status"), 0);
  EXPECT_EQ(module->getString("message"), "");
  EXPECT_EQ(modelInt("/dev3456/raw/mds/enable"), 0);
  EXPECT_EQ(modelInt("/dev3456/raw/mds/drive"), 0);
}

TEST_F(MdsModuleTest, FinishKeepsTheGroupAndExecuteResumesMonitoring) {
  startSync(*module, 7, "dev77,dev78");
  ASSERT_TRUE(waitForStatus(*module, 2));
  const auto holder = model().mdsGroupHolder(7);
  module->finish();
  setFaults("dev78", {false, false, false, 0, 60e6, {}});
  advance(1);
  // With steps of 1 ms, a module that was still checking would have reported the full second of
  // drift well within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(module->getInt("status"), 2) << "no checks while finished";
  EXPECT_EQ(group(7, "locked"), 1);
  EXPECT_EQ(model().mdsGroupHolder(7), holder);

  module->execute();
  ASSERT_TRUE(waitForStatus(*module, -1));
  // A search from position 0 tests for a prefix; the digits after "1.0" are left open.
  EXPECT_EQ(module->getString("message").rfind("Timestamp mismatch detected (1.0", 0), 0u)
      << module->getString("message");
}

TEST_F(MdsModuleTest, PhaseSyncAndReadOnlyParameters) {
  module->execute();
  module->setInt("phasesync", 1);
  // The request is taken back to 0 although no sequence has run, and without a message, so a
  // client waiting for the 0 does not hang.
  EXPECT_TRUE(waitFor([&] { return module->getInt("phasesync") == 0; }));
  EXPECT_EQ(module->getString("message"), "") << "no strategy yet";

  startSync(*module, 8, "dev77,dev78");
  ASSERT_TRUE(waitForStatus(*module, 2));
  module->setInt("phasesync", 1);
  EXPECT_TRUE(waitFor([&] { return module->getInt("phasesync") == 0; }));
  EXPECT_TRUE(waitFor(
      [&] { return module->getString("message") == "Osc sync not supported on KRT."; }));

  for (const char* path : {"status", "message"}) {
    EXPECT_NE(setFailure(*module, path).find("read-only"), std::string::npos) << path;
  }
  EXPECT_EQ(module->getInt("status"), 2);
}

TEST_F(MdsModuleTest, AStartWithoutAGroupIsRefusedAndTheModuleLivesOn) {
  module->setString("devices", "dev77,dev78");
  module->execute();
  // Lets the module run for a while without a start, so the refusal below comes from the start and
  // not from execute.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  module->setInt("start", 1);
  ASSERT_TRUE(waitFor([&] { return module->getInt("start") == 0; }));
  EXPECT_NE(module->getString("message").find("'group'"), std::string::npos);
  EXPECT_NE(module->getString("message").find("'-1'"), std::string::npos);
  EXPECT_EQ(module->getInt("status"), -1);
  EXPECT_FALSE(module->threw());
  EXPECT_TRUE(module->isRunning());
  // Shows that the refused start wrote to none of the groups 0 to 9, not even a sign of life.
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(group(n, "keepalive"), 0) << n;
  }

  startSync(*module, 0, "dev77,dev78");
  EXPECT_TRUE(waitForStatus(*module, 2)) << "a group set later works";
}

TEST_F(MdsModuleTest, AFailedDeviceCheckLeavesTheGroupAlone) {
  // Guards against a failed start writing to a group this session never claimed: the
  // status -1 and the release of LOCKED would hit the group of another session that
  // claimed it after this session's check, releasing its lock in mid-synchronisation.
  const std::pair<const char*, const char*> cases[] = {
      {"dev77", "Error: Too few devices detected!"},
      {"dev77,,", "Error: Too few devices detected!"},
      {"dev77,dev3456", "Error: Devices are of incompatible types!"},
      // The WMB family has no sync logic of its own to drive.
      {"dev12000,dev12001", "Error: Unkown device family WMB"},
      {"dev77,dev99999", "Error: Could not connect all devices."},
  };
  // Gives the group a known status, so a -1 found after a case could come from nothing but the
  // failed start.
  model().store("/qv/mds/groups/1/status", std::int64_t{0});
  // Empty entries do not count as devices: "dev77,," is a list of one and fails like "dev77". The
  // -1 is expected in the module's own status, while the group's stays 0.
  for (const auto& [devices, message] : cases) {
    SCOPED_TRACE(devices);
    startSync(*module, 1, devices);
    // The init-capture copies the structured binding, which a lambda may not capture by name
    // before C++20.
    ASSERT_TRUE(waitFor([&, message = message] {
      return module->getInt("start") == 0 && module->getString("message") == message;
    })) << module->getString("message");
    EXPECT_EQ(module->getInt("status"), -1);
    EXPECT_EQ(group(1, "status"), 0);
    EXPECT_EQ(group(1, "keepalive"), 0);
    EXPECT_FALSE(model().mdsGroupHolder(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(module->getString("message"), "Error: Could not connect all devices.")
      << "the message stays until the next start";
}

TEST_F(MdsModuleTest, AClaimTheServerNeverGrantsFailsTheStart) {
  // With -1 here the claim is not granted, so the start runs into the lockWait of fastLimits, the
  // 300 ms quoted in the message.
  model().setMdsGroupTiming(-1, 10);
  startSync(*module, 2, "dev77,dev78");
  ASSERT_TRUE(waitFor([&] { return module->getInt("start") == 0; }));
  EXPECT_EQ(module->getString("message"),
            "Error: Could not claim synchronization group '2': it was not locked within 300 ms.");
  EXPECT_EQ(module->getInt("status"), -1);
  EXPECT_FALSE(model().mdsGroupHolder(2)) << "the claim is withdrawn";
  // The group was never held, so the failure shows in the module's status and leaves the group's
  // at 0.
  EXPECT_EQ(group(2, "status"), 0);
}

TEST_F(MdsModuleTest, ANewDeviceListStopsTheSynchronisationAndAppliesAtTheNextStart) {
  startSync(*module, 3, "dev77,dev78");
  ASSERT_TRUE(waitForStatus(*module, 2));
  // A list of one device is too short, yet writing it ends the synchronisation as a plain stop,
  // with status 0. The complaint comes when the next start checks the list.
  module->setString("devices", "dev77");
  ASSERT_TRUE(waitFor([&] { return group(3, "locked") == 0; }));
  EXPECT_EQ(module->getInt("start"), 0);
  EXPECT_EQ(module->getInt("status"), 0);
  EXPECT_EQ(group(3, "status"), 0);
  EXPECT_FALSE(module->threw());

  module->setInt("start", 1);
  ASSERT_TRUE(waitForStatus(*module, -1));
  EXPECT_EQ(module->getString("message"), "Error: Too few devices detected!");
}

TEST_F(MdsModuleTest, ItsParametersCarryTheirOwnDescriptions) {
  const std::pair<const char*, const char*> descriptions[] = {
      {"devices",
       "Defines which instruments should be included in the synchronization. Expects a "
       "comma-separated list of devices in the order the devices are connected."},
      {"group", "Defines in which synchronization group should be accessed by the module."},
      {"message", "Status message of the module."},
      {"phasesync",
       "Set to 1 to reset the phases of all oscillators on all of the synchronized devices."},
      {"recover",
       "Set to 1 to resynchronize the device group if the synchronization has been lost."},
      {"start", "Set to true to start the synchronization process."},
      {"status", "Status of the synchronization process."},
  };
  for (const auto& [name, description] : descriptions) {
    const std::string json = module->listNodesJSON(std::string("multiDeviceSyncModule/") + name, 0);
    // Compares the exact JSON text, including the space after the colon, so a change in formatting
    // fails here too.
    EXPECT_NE(json.find("\"Description\": \"" + std::string(description) + "\""),
              std::string::npos)
        << json;
  }
  const std::string status = module->listNodesJSON("multiDeviceSyncModule/status", 0);
  for (const char* option : {"\"-1\": \"error\"", "\"0\": \"idle\"",
                             "\"1\": \"synchronization in progress\"",
                             "\"2\": \"successful synchronization\""}) {
    EXPECT_NE(status.find(option), std::string::npos) << status;
  }
}

TEST_F(MdsModuleTest, TheFactoryMakesItForCodeTen) {
  // The factory hands out a module that already runs, whereas create needs a call to start.
  std::shared_ptr<CoreModule> made = createModule(10, carrier, *on.session, "", "");
  EXPECT_TRUE(made->isRunning());
  EXPECT_EQ(made->getInt("group"), -1);
  EXPECT_EQ(made->getInt("status"), 0);
  // The seven nodes are those whose descriptions are checked above.
  EXPECT_EQ(made->listNodes("multiDeviceSyncModule", 1).size(), 7u);
  // This module is not among those the fixture keeps, so the test has to stop and join it itself.
  made->requestStop();
  made->join();
  EXPECT_FALSE(made->threw());
}

}  // namespace
}  // namespace qvn::test
