/*
 * Drives the AWG module as a client would: tests set parameters by path, let the module's own
 * thread act on them, and read the results from other parameters or from the simulated server's
 * model. Because that work happens on another thread, results are waited for with eventually, and
 * a request counts as served when its parameter falls back to 0 or to an empty text. Compile and
 * upload requests are served only after execute, while the mirrored enable value and the folders
 * follow their parameters without it. The last tests run the cancel and progress callbacks alone,
 * on a clock moved by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/exception.hpp"
#include "foundation/time/time_utils.hpp"
#include "modules/awg/awg_callbacks.hpp"
#include "modules/awg/awg_test_support.hpp"
#include "modules/factory/module_factory.hpp"
#include "modules/framework/module_param.hpp"
#include "paths/node_paths.hpp"
#include "session/client_session.hpp"
#include "session/session_log.hpp"
#include "simserver/sim_server.hpp"
#include "support/test_folder.hpp"

namespace qvn::awg {
namespace {

namespace fs = boost::filesystem;

// The tests below use dev9999 as an unknown device, so that name must stay out of this list.
simserver::SimServerOptions moduleDevices() {
  simserver::SimServerOptions options;
  options.devices = {"dev8001:NORAX8", "dev8002:NORAX4", "dev12002:WMBSG8", "dev12003:WMBQC"};
  return options;
}


// The AWG module made through the factory on a session of its own.
struct ModuleOnServer {
  ModuleOnServer(simserver::SimServer& server, const std::string& directory)
      : session("127.0.0.1", server.port(), test::makePatientBinmsg(), 6) {
    // The session is connected first because the module is created on it and uses it from then on.
    session.connect();
    module = createModule(8, carrier, session, directory, "");
  }
  ~ModuleOnServer() { stop(); }
  // After this the test may use the module's session.
  void stop() {
    // Makes a second call harmless: a test may stop the module itself, and the destructor calls
    // this again. After join the module's thread no longer runs.
    if (!module->isStopped()) {
      module->requestStop();
      module->join();
    }
  }

  // Members are destroyed in reverse order, so the module's pointer is released before the session
  // and the carrier it was created with.
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  std::shared_ptr<CoreModule> module;
};

class AwgModuleTest : public ::testing::Test {
 protected:
  // Takes the first node that matches the path; a path without a match throws at at(0) and fails
  // the test.
  std::int64_t integer(const std::string& path) {
    return std::get<std::int64_t>(server.model().read(server.model().find(path).at(0)).value);
  }
  // A later change of the model gives a larger number, so two of these values tell which node was
  // written first.
  std::uint64_t changedAt(const std::string& path) {
    return server.model().changedAt(server.model().find(path).at(0));
  }

  // The server and the folder belong to the fixture and so outlive each ModuleOnServer, which is a
  // local of the test body.
  simserver::SimServer server{moduleDevices()};
  test::TestFolder folder;
};

// Returns the text of the failure, or an empty string when the set was accepted, so an unexpected
// success shows up as a mismatch in the comparison.
std::string setFailure(CoreModule& module, const std::string& path, std::int64_t value) {
  try {
    module.setInt(path, value);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(AwgModuleTest, ParametersTheirDefaultsAndRules) {
  ModuleOnServer on(server, folder.path().string());
  CoreModule& m = *on.module;
  const std::pair<const char*, const char*> texts[] = {
      {"compiler/sourcefile", ""}, {"compiler/sourcestring", ""}, {"compiler/waveforms", ""},
      {"compiler/statusstring", ""}, {"device", ""}, {"elf/file", ""}};
  for (const auto& [path, value] : texts) EXPECT_EQ(m.getString(path), value) << path;
  EXPECT_EQ(m.getString("directory"), folder.path().string());
  const std::pair<const char*, std::int64_t> numbers[] = {
      {"compiler/status", -1}, {"compiler/start", 0}, {"compiler/upload", 1}, {"index", 0},
      {"sequencertype", 0},    {"elf/upload", 0},     {"elf/status", -1},     {"elf/checksum", 0},
      {"mds/group", 0},        {"awg/enable", 0}};
  for (const auto& [path, value] : numbers) EXPECT_EQ(m.getInt(path), value) << path;
  EXPECT_EQ(m.getDouble("progress"), 0.0);
  // The total is the six texts, the directory, the ten numbers and the progress checked above. A
  // new parameter has to raise it and should gain a default in one of the tables.
  EXPECT_EQ(m.listNodes("awgModule", 1).size(), 18u);

  for (const char* path : {"compiler/status", "elf/status", "elf/checksum"}) {
    EXPECT_EQ(setFailure(m, path, 5), std::string("Path ") + path + " is read-only.");
  }
  // A parameter that cannot be written refuses the setter of its own type too, not just setInt.
  EXPECT_THROW(m.setString("compiler/statusstring", "x"), QVAPIException);
  EXPECT_THROW(m.setDouble("progress", 0.5), QVAPIException);

  // The index is held between 0 and 4294967295, the largest unsigned 32-bit value, so 5000000000
  // is cut down to that. sequencertype and mds/group keep the full 64-bit number: 4294967298 is
  // 2^32 + 2 and reads back whole, though its low 32 bits are 2. compiler/upload reads back 1
  // after 7.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Clamp {
    const char* path;
    std::int64_t set;
    std::int64_t read;
  } clamps[] = {
      {"index", -5, 0},
      {"index", 5000000000, 4294967295},
      {"index", max, 4294967295},
      // The module takes the low 32 bits; the parameter keeps what was set.
      {"sequencertype", 4294967298, 4294967298},
      {"mds/group", -5000000000, -5000000000},
      {"compiler/upload", 7, 1},
  };
  for (const Clamp& c : clamps) {
    m.setInt(c.path, c.set);
    EXPECT_EQ(m.getInt(c.path), c.read) << c.path;
  }
}

TEST_F(AwgModuleTest, RequestsAreServedAfterExecuteAndClearedAfterwards) {
  ModuleOnServer on(server, folder.path().string());
  CoreModule& m = *on.module;
  // An empty source is no request, so the status text stays empty.
  m.setString("compiler/sourcestring", "");
  EXPECT_EQ(m.getString("compiler/statusstring"), "");

  m.setString("device", "dev12002");
  m.setInt("compiler/start", 1);
  EXPECT_EQ(m.getString("compiler/statusstring"), "Compilation started");
  // That nothing happens cannot be waited for, so the module gets a short time in which it could
  // wrongly serve the request.
  sleepMilliseconds(30);
  EXPECT_EQ(m.getInt("compiler/start"), 1) << "a finished module serves nothing";

  m.execute();
  // The flag returns to 0 once the request is done, which makes the status and result values below
  // final.
  ASSERT_TRUE(eventually([&] { return m.getInt("compiler/start") == 0; }));
  const std::string status = m.getString("compiler/statusstring");
  // rfind with position 0 tests for a prefix: it gives 0 only if the text starts with these lines.
  // The last line is checked on its own, so further lines may stand between them.
  EXPECT_EQ(status.rfind("Compilation started\nException: Sequencer file to compile missing.\n", 0),
            0u)
      << status;
  EXPECT_EQ(status.substr(status.rfind('\n')), "\nCompilation failed");
  EXPECT_EQ(m.getInt("compiler/status"), 1);
  // A failed compilation does not go on to an upload, so the ELF status keeps its initial value.
  EXPECT_EQ(m.getInt("elf/status"), -1);

  // The last request before a step is the one served: the upload, which
  // leaves the compile status at -1.
  m.finish();
  // Both requests are made while the module is finished, so they wait together for the execute
  // below. The second one also empties the status text that the first had set.
  m.setString("compiler/sourcestring", "playZero(64);");
  m.setInt("elf/upload", 1);
  EXPECT_EQ(m.getString("compiler/statusstring"), "");
  m.execute();
  ASSERT_TRUE(eventually([&] { return m.getInt("elf/upload") == 0; }));
  EXPECT_EQ(m.getString("compiler/statusstring"), "Elf upload failed. ELF file name missing.");
  // The compile request that lost is cleared as well; otherwise it would be served at a later
  // step.
  EXPECT_EQ(m.getString("compiler/sourcestring"), "");
  EXPECT_EQ(m.getInt("compiler/status"), -1);
  EXPECT_EQ(m.getInt("elf/status"), 1);
  EXPECT_FALSE(m.threw());
}

TEST_F(AwgModuleTest, AReaderSeesTheStatusTextGrowLineByLine) {
  ModuleOnServer on(server, folder.path().string());
  CoreModule& m = *on.module;
  m.setString("device", "dev12002");
  m.execute();
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  // Keeps a text only when it differs from the one before. The vector belongs to this thread until
  // join, after which the test reads it without a lock.
  std::thread reader([&] {
    while (!done) {
      const std::string text = m.getString("compiler/statusstring");
      if (seen.empty() || seen.back() != text) seen.push_back(text);
    }
  });
  // Setting a source text is itself the request to compile, and the module empties the parameter
  // when it is done. Should the wait run out, the check for the final upload line fails.
  m.setString("compiler/sourcestring", "playZero(64);");
  eventually([&] { return m.getString("compiler/sourcestring").empty(); });
  done = true;
  reader.join();
  const std::string final = m.getString("compiler/statusstring");
  EXPECT_EQ(final.rfind("Compilation started\nDetected 1 devices with a total of 1 AWG cores.\n", 0),
            0u);
  // Compiled by the library's compiler and uploaded.
  EXPECT_EQ(final.substr(final.rfind('\n')), "\nFile successfully uploaded");
  for (const std::string& text : seen) {
    // Each text seen must be a prefix of the final one, and the final text must continue with a
    // line break there. For "Compilation started", 19 characters long, final[19] has to be that
    // break; a half-written line would fail. The empty text is what the reader sees before the
    // request.
    EXPECT_EQ(final.compare(0, text.size(), text), 0) << text;
    EXPECT_TRUE(text.size() == final.size() || final[text.size()] == '\n' || text.empty())
        << text;
  }
}

TEST_F(AwgModuleTest, EnableMirrorsTheWatchedCore) {
  ModuleOnServer on(server, folder.path().string());
  CoreModule& m = *on.module;
  m.setString("device", "dev8001");
  EXPECT_EQ(m.getInt("awg/enable"), 0);
  // Written into the server's model, as if another client had switched the core on, so the value
  // has to reach the module through its subscription.
  server.model().store("/dev8001/awgs/0/enable", std::int64_t{1});
  EXPECT_TRUE(eventually([&] { return m.getInt("awg/enable") == 1; }));

  // Two cores per group: index 1 watches core 2.
  server.model().store("/dev8001/system/awg/channelgrouping", std::int64_t{1});
  // Changing the index makes the module choose its core again, now with the new grouping.
  m.setInt("index", 1);
  // Core 0 is still on from above, so reading 0 proves that the module has let go of it.
  EXPECT_EQ(m.getInt("awg/enable"), 0);
  server.model().store("/dev8001/awgs/2/enable", std::int64_t{1});
  EXPECT_TRUE(eventually([&] { return m.getInt("awg/enable") == 1; }));
  EXPECT_FALSE(m.threw());
}

// A synchronised group that is not ready yet still selects the device: its
// core of the watched index is mirrored.
TEST_F(AwgModuleTest, EnableMirrorsTheDeviceOfAGroupNotDetected) {
  // A grouping of -1 together with an empty member list is the group that detection refuses.
  server.model().store("/qv/mds/groups/0/devices", std::string(""));
  server.model().store("/dev8001/system/awg/channelgrouping", std::int64_t{-1});
  server.model().store("/dev8001/awgs/0/enable", std::int64_t{1});
  ModuleOnServer on(server, folder.path().string());
  CoreModule& m = *on.module;
  m.setString("device", "dev8001");
  // The node was set to 1 before the module existed, so the module must pick up the present value
  // on selection and not just later changes.
  EXPECT_EQ(m.getInt("awg/enable"), 1);
  server.model().store("/dev8001/awgs/0/enable", std::int64_t{0});
  EXPECT_TRUE(eventually([&] { return m.getInt("awg/enable") == 0; }));
  EXPECT_FALSE(m.threw());
}

// The group has six cores: four on dev8001 and two on dev8002, with core 3 of dev8001 as master.
// The order of writes is read from the model's change numbers, since the final values alone would
// not show it.
TEST_F(AwgModuleTest, EnableWritesTheMasterLastOnAndFirstOff) {
  server.model().store("/qv/mds/groups/0/devices", std::string("dev8001,dev8002"));
  server.model().store("/qv/mds/groups/0/status", std::int64_t{2});
  server.model().store("/dev8001/system/awg/channelgrouping", std::int64_t{-1});
  ModuleOnServer on(server, folder.path().string());
  CoreModule& m = *on.module;
  m.setString("device", "dev8001");
  const std::vector<std::string> others = {"/dev8001/awgs/0/enable", "/dev8001/awgs/1/enable",
                                           "/dev8001/awgs/2/enable", "/dev8002/awgs/0/enable",
                                           "/dev8002/awgs/1/enable"};
  const std::string master = "/dev8001/awgs/3/enable";
  for (const std::int64_t value : {1, 0}) {
    SCOPED_TRACE(value);
    m.setInt("awg/enable", value);
    // Waits for all six nodes. When switching off, the master is written first, so waiting for it
    // alone would end before the others had changed.
    ASSERT_TRUE(eventually([&] {
      return std::all_of(others.begin(), others.end(),
                         [&](const std::string& path) { return integer(path) == value; }) &&
             integer(master) == value;
    }));
    for (const std::string& path : others) {
      EXPECT_EQ(integer(path), value) << path;
      if (value == 1) {
        // When switching on, the master's change must be newer than that of each other core; when
        // switching off it must be older.
        EXPECT_LT(changedAt(path), changedAt(master)) << path;
      } else {
        EXPECT_GT(changedAt(path), changedAt(master)) << path;
      }
    }
  }
  EXPECT_EQ(integer("/dev8001/system/awg/channelgrouping"), -1);
  EXPECT_EQ(integer("/dev8002/system/awg/channelgrouping"), 0) << "detection is not strict";

  // One device: only its master core is written.
  server.model().store("/dev8001/system/awg/channelgrouping", std::int64_t{2});
  // Going to another device and back makes the module detect its cores again under grouping 2,
  // where index 0 covers cores 0 to 3 of dev8001 and core 0 is the master.
  m.setString("device", "dev8002");
  m.setString("device", "dev8001");
  const std::uint64_t before = changedAt("/dev8001/awgs/1/enable");
  m.setInt("awg/enable", 1);
  ASSERT_TRUE(eventually([&] { return integer("/dev8001/awgs/0/enable") == 1; }));
  // When switching on, the other cores would be written before the master, so a write to core 1
  // would have arrived by now.
  EXPECT_EQ(changedAt("/dev8001/awgs/1/enable"), before);
  EXPECT_FALSE(m.threw());
}

// Per history of selections: the module's own subscriptions afterwards.
TEST_F(AwgModuleTest, OnlyTheCurrentEnableNodeStaysSubscribed) {
  // One set call on the module. The pointer decides the type: a text goes to setString, and a null
  // text means that the number goes to setInt.
  struct Step {
    const char* path;
    const char* text;  // nullptr: the number is set
    std::int64_t number;
  };
  // The steps run in order, and the expected paths may be listed in any order because both sides
  // are sorted. With userSubscribes the test itself subscribes to core 0 of dev8001 just before
  // the last step.
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> subscribed;
    bool userSubscribes;
  };
  const Step norax{"device", "dev8001", 0};
  // Selections that give no AWG leave no subscription: an empty name, the unknown dev9999, and
  // dev12003 until its sequencer type is set. In the last two rows the user also subscribed to the
  // old node, so the module must not remove it when it moves on.
  const Case cases[] = {
      {{norax}, {"/dev8001/awgs/0/enable"}, false},
      {{norax, {"index", nullptr, 1}}, {"/dev8001/awgs/1/enable"}, false},
      {{norax, {"device", "dev12002", 0}}, {"/dev12002/sgchannels/0/awg/enable"}, false},
      {{norax, {"device", "dev12002", 0}, norax}, {"/dev8001/awgs/0/enable"}, false},
      {{norax, {"device", "", 0}}, {}, false},
      {{norax, {"device", "dev12003", 0}}, {}, false},
      {{norax, {"device", "dev12003", 0}, {"sequencertype", nullptr, 2}},
       {"/dev12003/sgchannels/0/awg/enable"}, false},
      {{norax, {"device", "dev9999", 0}}, {}, false},
      {{norax, {"device", "dev12002", 0}},
       {"/dev12002/sgchannels/0/awg/enable", "/dev8001/awgs/0/enable"}, true},
      {{norax, {"device", "", 0}}, {"/dev8001/awgs/0/enable"}, true},
  };
  // Lives outside the loop because the server keeps its node values from case to case; flipping
  // the value makes each store a real change.
  std::int64_t toggle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.back().path + std::string(" ") +
                 (c.steps.back().text ? c.steps.back().text : "number"));
    ModuleOnServer on(server, folder.path().string());
    CoreModule& m = *on.module;
    for (const Step& step : c.steps) {
      // The loop variable is a reference into the vector, so comparing addresses finds the last
      // step.
      if (c.userSubscribes && &step == &c.steps.back()) m.subscribe("/dev8001/awgs/0/enable");
      try {
        step.text ? m.setString(step.path, step.text) : m.setInt(step.path, step.number);
        // The value is not used. The read draws a delayed lookup error out inside this try, where
        // it would otherwise surface in a later call.
        m.getInt("awg/enable");
      } catch (const Exception&) {
        // A failed lookup is reported at the call after its set.
      }
    }
    m.execute();
    // Events of a node the module no longer watches are dropped.
    const std::int64_t mirrored = m.getInt("awg/enable");
    if (c.userSubscribes) server.model().store("/dev8001/awgs/0/enable", toggle ^= 1);
    // Gives an event that was wrongly let through time to arrive before the value is compared.
    sleepMilliseconds(20);
    EXPECT_EQ(m.getInt("awg/enable"), mirrored);
    EXPECT_FALSE(m.threw());
    EXPECT_TRUE(m.isRunning());
    // The module's thread must have ended before the test uses the same session.
    on.stop();
    auto listed = on.session.listNodes(NodePaths(NodePath("/")), 0x1 | 0x2 | 0x4 | 0x20);
    // Lower case on the listed side keeps the comparison free of the spelling the listing uses.
    for (std::string& path : listed) boost::algorithm::to_lower(path);
    std::vector<std::string> expected = c.subscribed;
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
  }
}

TEST_F(AwgModuleTest, FoldersAndTheWaveCacheClearedOncePerFolder) {
  const fs::path cache = folder.path() / "awg" / "waves" / ".cache";
  fs::create_directories(cache);
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // module is made.
  std::ofstream(cache / "old.bin") << "x";
  ModuleOnServer on(server, folder.path().string());
  CoreModule& m = *on.module;
  for (const char* sub : {"src", "elf", "waves/.cache"}) {
    EXPECT_TRUE(fs::is_directory(folder.path() / "awg" / sub)) << sub;
  }
  EXPECT_FALSE(fs::exists(cache / "old.bin"));

  // The first visit to this folder removed old.bin. This file is written afterwards and must
  // survive the return to the folder, because a folder's cache is cleared only the first time.
  std::ofstream(cache / "new.bin") << "x";
  test::TestFolder other;
  m.setString("directory", other.path().string());
  // The result is unused; the check below relies on the new folder having been set up by the time
  // this call returns.
  m.getString("directory");
  EXPECT_TRUE(fs::is_directory(other.path() / "awg" / "elf"));
  m.setString("directory", folder.path().string());
  m.getString("directory");
  EXPECT_TRUE(fs::exists(cache / "new.bin"));

  // A folder below a file cannot be made; the module logs it and runs on.
  std::ofstream(other.path() / "file") << "x";
  const fs::path blocked = other.path() / "file";
  test::LogCapture log;
  // The path names an ordinary file, so no directory can be created below it.
  m.setString("directory", blocked.string());
  m.getString("directory");
  const auto errors = test::messagesAt(log, "error");
  ASSERT_FALSE(errors.empty());
  // Compared as a prefix, because what follows the colon is the reason for the failure and may
  // differ between systems.
  EXPECT_EQ(errors.back().rfind("Failed to create directory structure in AWG module data path " +
                                    (blocked / "awg").string() + ": ",
                                0),
            0u)
      << errors.back();
  EXPECT_TRUE(m.isRunning());
  EXPECT_FALSE(m.threw());
}

// Callbacks against a clock the test moves.
struct ManualClock {
  // The time is in nanoseconds: adding 600000000 below is reported as 600 ms.
  std::int64_t now = 1000000000;
  AwgCallbackTiming timing() {
    AwgCallbackTiming t;
    // The function holds a pointer to this object, so the clock must stay in place and outlive the
    // callbacks that use it.
    t.clock = [this] { return now; };
    return t;
  }
};

// The first check measures its gap from construction, here 600 ms, and logs it. The second comes
// at the same clock value, so there is still one message. Both callbacks watch the same flag by
// reference and see it change after they were made.
TEST(AwgCallbackTest, CancelChecksLogLongGapsAndThrowOnceInterrupted) {
  ManualClock clock;
  std::atomic<bool> interrupt{false};
  CompilerCancelCallback compiler(interrupt, clock.timing());
  ElfUploadCancelCallback upload(interrupt, clock.timing());
  test::LogCapture log(logging::debug);
  clock.now += 600000000;
  EXPECT_FALSE(compiler.isCancelled());
  EXPECT_FALSE(compiler.isCancelled());
  const auto debug = test::messagesAt(log, "debug");
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "CompilerCancelCallback was not called for 600 ms."),
            1);

  interrupt = true;
  const std::pair<CancelCallback*, const char*> cases[] = {
      {&compiler, "Compiler interrupted."}, {&upload, "File upload interrupted."}};
  for (const auto& [callback, text] : cases) {
    try {
      // Once the flag is set the callback does not return true; it throws, each kind with its own
      // text.
      callback->isCancelled();
      ADD_FAILURE() << text;
    } catch (const QVInterruptException& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  // Both callbacks threw, yet only the compiler's also leaves a status entry in the log.
  EXPECT_EQ(test::messagesAt(log, "status"), std::vector<std::string>{"Compiler interrupted"});
}

TEST(AwgCallbackTest, UploadProgressIsAShareOfTheCoresAndThrottled) {
  std::mutex mutex;
  // The limits span all doubles, so the parameter clips nothing and the bounds seen below come
  // from the callback. lowest() is needed because min() is the smallest positive double. The mutex
  // is passed by address and must outlive the parameter.
  auto progress = std::make_shared<ModuleParamDouble>(
      &mutex, "progress",
      ModuleParamLimits<double>{std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::max()},
      0.0, nullptr, ModuleParam::Callback(), Normal);
  // The expected value is (position + 0.2 * fraction) / cores, held between 0 and 0.98. Core 1 of
  // 2 at half way gives (1 + 0.1) / 2 = 0.55. Position 5 of 1 core would give 5.2 and is cut to
  // 0.98, a fraction of -3 ends at 0, and zero cores count as one, giving 0.1.
  struct Case {
    std::uint64_t cores, position;
    double fraction, expected;
  } cases[] = {
      {1, 0, 1.0, 0.2},  {2, 1, 0.5, 0.55}, {4, 3, 1.0, 0.8},
      {1, 5, 1.0, 0.98}, {1, 0, -3.0, 0.0}, {0, 0, 0.5, 0.1},
  };
  for (const Case& c : cases) {
    // A new clock and callback for each row start the throttling afresh, and -1 is a value the
    // callback cannot report.
    ManualClock clock;
    ElfUploadProgressCallback callback(progress, c.cores, c.position, clock.timing());
    progress->setDouble(-1);
    // A gap of exactly 100 ms is still too short; one nanosecond more lets the report through.
    clock.now += 100000000;
    callback.onProgress(c.fraction);
    EXPECT_EQ(progress->getDouble(), -1) << "within 100 ms";
    clock.now += 1;
    callback.onProgress(c.fraction);
    EXPECT_NEAR(progress->getDouble(), c.expected, 1e-12) << c.cores << " " << c.position;
    clock.now += 50000000;
    callback.onProgress(0.0);
    EXPECT_NEAR(progress->getDouble(), c.expected, 1e-12) << "a second report within 100 ms";
  }
}

}  // namespace
}  // namespace qvn::awg
