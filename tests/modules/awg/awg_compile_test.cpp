/*
 * Runs the AWG module against a simulated server and checks the path from a parameter change to
 * the ELF file on the device. The module works on its own thread, so a test sets parameters, waits
 * until the request nodes are back at rest, and then reads status text, files and server nodes.
 * The first three tests plug in a scripted compiler that logs its calls to a shared script and can
 * warn, fail or block on demand; the last two use the library's compiler. Switching compilers
 * means stopping the module and making another, because the maker is handed over at construction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/exception.hpp"
#include "foundation/time/time_utils.hpp"
#include "korl/driver/awg_compiler.hpp"
#include "korl/elf/program_image.hpp"
#include "modules/awg/awg_module.hpp"
#include "modules/awg/awg_test_support.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "support/test_folder.hpp"

namespace qvn::awg {
namespace {

namespace fs = boost::filesystem;

// What the scripted compilers of one test do and what they were asked.
struct CompileScript {
  // Guards the containers below: the module's thread fills or reads them through its compilers
  // while the test thread looks at them.
  std::mutex mutex;
  std::vector<korl::AWGCompilerConfig> configs;
  std::vector<std::string> calls;
  // Per core number: the messages its compiler reports.
  std::map<std::uint64_t, std::string> messages;
  // The two switches are atomic because the compiler reads them without taking the mutex, and the
  // test flips them from its own thread, in one case during a running compilation.
  std::atomic<bool> failWaveLoad{false};
  std::atomic<bool> waitForCancel{false};

  // Takes the mutex itself, so a caller must not hold it already: std::mutex is not recursive.
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
};

// Stands in for the real compiler of one core. Several instances share one script, so the log
// shows the order of calls across cores and across compilations.
class ScriptedCompiler final : public korl::AWGCompilerInterface {
 public:
  ScriptedCompiler(const korl::AWGCompilerConfig& config, std::shared_ptr<CompileScript> script)
      : config_(config), script_(std::move(script)) {
    // The configuration is stored at construction, so configs lists the compilers in the order
    // they were made, even those that fail later.
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->configs.push_back(config);
  }
  void setCancelCallback(const std::shared_ptr<CancelCallback>& callback) override {
    // Held weakly: the compiler does not extend the callback's life, and compileString has to lock
    // it before each use.
    cancel_ = callback;
  }
  void loadWaveFiles(const std::vector<std::string>& paths) override {
    std::string joined;
    // Joined with "|", one log entry shows both the number and the order of the folders: folders x
    // and y are logged as "loadWaveFiles x|y".
    for (const std::string& path : paths) joined += (joined.empty() ? "" : "|") + path;
    // Logged before the scripted failure, so a failed load still leaves its trace in calls.
    script_->record("loadWaveFiles " + joined);
    if (script_->failWaveLoad) {
      BOOST_THROW_EXCEPTION(
          QVAWGCompilerException("Could not open file '" + paths.front() + "/missing.bin'"));
    }
  }
  void compileFile(const std::string& path) override { script_->record("compileFile " + path); }
  void compileString(const std::string& source) override {
    script_->record("compileString " + source);
    // Blocks until the test clears the flag or isCancelled() throws. Its return value is not
    // looked at, so a cancellation can leave this loop only as an exception. The one-millisecond
    // sleep keeps the wait from spinning.
    while (script_->waitForCancel) {
      if (const auto cancel = cancel_.lock()) cancel->isCancelled();
      sleepMilliseconds(1);
    }
  }
  void writeElfFile(const std::string& path) override {
    script_->record("writeElfFile " + path);
    korl::CompiledProgram program;
    // The core number and AWG index go into the program so that the cores of a group get different
    // images. With index 1 on a two-core group, core number 0 yields {1, 1, 0xabcd} and core
    // number 1 yields {2, 1, 0xabcd}; an upload to the wrong core would then show up as different
    // bytes.
    program.instructions = {static_cast<std::uint32_t>(config_.coreNumber + 1),
                            static_cast<std::uint32_t>(config_.awgIndex), 0xabcd};
    std::ofstream out(path, std::ios::binary);
    korl::writeProgramImage(config_, path, program, out);
  }
  std::string messages() const override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    // Looked up with find, since operator[] would insert an entry and is not available on a const
    // map. A core without an entry reports no messages, which the module takes as success.
    const auto found = script_->messages.find(config_.coreNumber);
    return found == script_->messages.end() ? "" : found->second;
  }

 private:
  korl::AWGCompilerConfig config_;
  std::shared_ptr<CompileScript> script_;
  std::weak_ptr<CancelCallback> cancel_;
};


// Each entry is a device name and a model, with an optional third part for the installed option.
// The four devices cover one-core and multi-core models, with and without an option.
simserver::SimServerOptions compileDevices() {
  simserver::SimServerOptions options;
  options.devices = {"dev8001:NORAX8:GRP", "dev12002:WMBSG8", "dev2347:PLXLI:AWG",
                     "dev8100:NORAX4"};
  return options;
}

class AwgCompileTest : public ::testing::Test {
 protected:
  // The session needs the port of a running server, and the module needs a connected session,
  // hence this order.
  AwgCompileTest() : session("127.0.0.1", server.port(), test::makePatientBinmsg(), 6) {
    session.connect();
    // The maker is called once per core and compilation. Each call makes a new compiler, but all
    // of them share the fixture's script.
    module = makeModule([this](const korl::AWGCompilerConfig& config) {
      return std::make_unique<ScriptedCompiler>(config, script);
    });
  }
  // Joins the module's thread while the members it works with still exist; they are destroyed
  // after this body has run.
  ~AwgCompileTest() override { stop(); }

  std::shared_ptr<AwgModule> makeModule(korl::AWGCompilerMaker maker) {
    AwgModuleOptions options;
    // A short poll interval keeps the wait for the upload's progress from slowing the tests down.
    options.progressPoll = std::chrono::milliseconds(1);
    options.compilerMaker = std::move(maker);
    auto made = std::make_shared<AwgModule>(carrier, session, folder.path().string(), "", options);
    made->start();
    made->execute();
    return made;
  }
  void stop() {
    // May be called twice: a test that swaps the module stops the first one itself, and the
    // destructor then stops whichever module is current.
    if (!module->isStopped()) {
      module->requestStop();
      module->join();
    }
  }
  // Sets the parameters in order and waits until the request they make was
  // served.
  void request(const std::vector<std::pair<std::string, std::string>>& texts,
               const char* trigger = nullptr) {
    // Order matters: a source string starts a compilation as soon as it is set, so the device has
    // to come before it in the list. File mode starts through the trigger instead.
    for (const auto& [path, value] : texts) module->setString(path, value);
    if (trigger != nullptr) module->setInt(trigger, 1);
    // The module resets the start and upload flags and empties the source string when it is done,
    // so all three at rest mean the request was served. An empty list just waits for work already
    // under way. A timeout ends this helper but not the calling test, as ASSERT_TRUE returns from
    // the current function only.
    ASSERT_TRUE(eventually([&] {
      return module->getInt("compiler/start") == 0 && module->getInt("elf/upload") == 0 &&
             module->getString("compiler/sourcestring").empty();
    }));
  }
  std::vector<std::string> statusLines() {
    std::vector<std::string> lines;
    std::istringstream text(module->getString("compiler/statusstring"));
    // getline yields no extra empty line for a final newline, so back() is the last message.
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, which the caller can inspect while the compiler goes on
    // logging.
    std::lock_guard<std::mutex> lock(script->mutex);
    return script->calls;
  }
  fs::path awg() const { return folder.path() / "awg"; }

  // Declaration order is construction order: the session is built from the server's port.
  // Destruction runs backwards, so the module goes before the session, carrier and folder it was
  // made from.
  simserver::SimServer server{compileDevices()};
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  std::shared_ptr<CompileScript> script = std::make_shared<CompileScript>();
  std::shared_ptr<AwgModule> module;
};

TEST_F(AwgCompileTest, TextAndFileModesNameTheirOutput) {
  // Without the upload, a request ends with the written file, and the log and status text hold the
  // compilation alone.
  module->setInt("compiler/upload", 0);
  request({{"device", "dev12002"}, {"compiler/sourcestring", "playZero(32);"}});
  // The file name on disk is made of the device, the core and the value of "elf/file": dev12002, 0
  // and awg_default.elf.
  const std::string defaultFile = (awg() / "elf" / "dev12002_0_awg_default.elf").string();
  EXPECT_EQ(module->getString("elf/file"), "awg_default.elf");
  EXPECT_EQ(statusLines(),
            (std::vector<std::string>{"Compilation started",
                                      "Detected 1 devices with a total of 1 AWG cores.",
                                      "Compiling source string", "Compilation successful"}));
  EXPECT_EQ(module->getInt("compiler/status"), 0);
  // With no waveform list set, the whole waves folder is loaded, and loading comes before
  // compiling.
  EXPECT_EQ(calls(), (std::vector<std::string>{"loadWaveFiles " + (awg() / "waves").string(),
                                               "compileString playZero(32);",
                                               "writeElfFile " + defaultFile}));
  EXPECT_TRUE(fs::exists(defaultFile));

  // File mode names the output after the source; a later file keeps it.
  module->setString("elf/file", "");
  const std::string prog = (awg() / "src" / "prog.txt").string();
  // "a;;b" names two folders: the doubled separator between names adds no empty entry.
  request({{"compiler/sourcefile", "prog.txt"}, {"compiler/waveforms", "a;;b"}}, "compiler/start");
  EXPECT_EQ(module->getString("elf/file"), "prog.elf");
  request({{"compiler/sourcefile", "other.txt"}, {"compiler/waveforms", ""}}, "compiler/start");
  EXPECT_EQ(module->getString("elf/file"), "prog.elf");
  const std::vector<std::string> all = calls();
  // Each compilation logs three calls: load, compile, write. Three compilations give nine, so
  // entries 3 to 5 belong to prog.txt and 6 to 8 to other.txt.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[3], "loadWaveFiles " + (awg() / "waves" / "a").string() + "|" +
                        (awg() / "waves" / "b").string());
  EXPECT_EQ(all[4], "compileFile " + prog);
  EXPECT_EQ(all[5], "writeElfFile " + (awg() / "elf" / "dev12002_0_prog.elf").string());
  EXPECT_EQ(all[6], "loadWaveFiles " + (awg() / "waves").string());
  EXPECT_EQ(all[7], "compileFile " + (awg() / "src" / "other.txt").string());
  EXPECT_EQ(all[8], "writeElfFile " + (awg() / "elf" / "dev12002_0_prog.elf").string());
  // The text starts afresh with each compilation; otherwise index 2 would still be the line of the
  // first one.
  EXPECT_EQ(statusLines()[2], "Compiling file " + (awg() / "src" / "other.txt").string());
  // A separator at either end leaves an empty name: the folder itself.
  request({{"compiler/waveforms", ";a;"}}, "compiler/start");
  const std::vector<std::string> ends = calls();
  // The source file is still other.txt, so the start trigger compiles it again and adds three more
  // calls, the load at index 9.
  ASSERT_EQ(ends.size(), 12u);
  EXPECT_EQ(ends[9], "loadWaveFiles " + (awg() / "waves").string() + "|" +
                         (awg() / "waves" / "a").string() + "|" + (awg() / "waves").string());

  // The configuration of the WMBSG8 core, field by field.
  const korl::AWGCompilerConfig c = script->configs.front();
  EXPECT_EQ(c.deviceType, korl::awg_device_type::wmbsg);
  EXPECT_EQ(c.sampleFormat, 1);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(c.sampleRate));
  EXPECT_EQ(c.baseAddress, 0u);
  EXPECT_EQ(c.maxPlayChannels, 2);
  EXPECT_EQ(c.maxAuxPlayChannels, 4);
  EXPECT_TRUE(c.unmanagedCache);
  EXPECT_FALSE(c.fifoPlay);
  EXPECT_EQ(c.coreCount, 1u);
  EXPECT_EQ(c.awgIndex, 0u);
  EXPECT_EQ(c.coreNumber, 0u);
  EXPECT_EQ(c.deviceOptions, std::vector<std::string>{""});
  EXPECT_EQ(c.optimizerFlags, 255u);
  EXPECT_EQ(c.debugFlags, 0u);
  EXPECT_EQ(c.maxUnrollIterations, 0x20000u);
  EXPECT_FALSE(c.sourceLineComments);
  EXPECT_FALSE(c.timingAnalysis);
  EXPECT_FALSE(c.compressSections);
  EXPECT_EQ(c.waveformCacheSize, 0x8000000u);
  EXPECT_EQ(c.waveformCacheDirectory, (awg() / "waves" / ".cache").wstring());
}

TEST_F(AwgCompileTest, EveryCoreOfAChannelGroupThenTheUpload) {
  // Grouping 1 joins two cores per group, so index 1 selects cores 2 and 3 of the device. Both
  // nodes are stored before the compilation that depends on them.
  server.model().store("/dev8001/system/awg/channelgrouping", std::int64_t{1});
  server.model().store("/dev8001/system/clocks/sampleclock/freq", 2.0e9);
  // The key is the core's number within its group, not on the device: 1 stands for the second
  // compiler, whose program goes to device core 3.
  script->messages[1] = "Warning (line: 3): unused variable";
  module->setInt("index", 1);
  // Holds the upload at 40 so that the state in between can be observed; a free-running upload
  // could be over before the first poll.
  server.model().stallElfProgress("dev8001", 40.0);
  // Set directly instead of through request(), which would wait for the upload to end and so run
  // into its timeout while progress is stalled.
  module->setString("device", "dev8001");
  module->setString("compiler/sourcestring", "playZero(64);");
  // The compile status is final while the upload still runs.
  ASSERT_TRUE(eventually([&] { return module->getInt("elf/status") == 2; }));
  // A warning from one core is enough to lift the status of the whole compilation to 2, although
  // the other core compiled without messages.
  EXPECT_EQ(module->getInt("compiler/status"), 2);
  // Lifts the stall, after which the empty request waits for both uploads to finish.
  server.model().stallElfProgress("dev8001", std::nullopt);
  request({});
  EXPECT_EQ(module->getInt("elf/status"), 0);

  const auto lines = statusLines();
  // Both cores are compiled before the first upload begins. Compile lines count within the group,
  // "1 of 2", while upload lines name the device's cores 2 and 3. The warning takes the place of
  // "Compilation successful" for its core.
  const std::vector<std::string> expected{
      "Compilation started",
      "Detected 1 devices with a total of 2 AWG cores.",
      "Compiling source string for core 1 of 2",
      "Compilation successful",
      "Compiling source string for core 2 of 2",
      "Warning (line: 3): unused variable",
      "Uploading ELF file to device dev8001, core 2",
      "File successfully uploaded",
      "Uploading ELF file to device dev8001, core 3",
      "File successfully uploaded"};
  EXPECT_EQ(lines, expected);
  ASSERT_EQ(script->configs.size(), 2u);
  for (std::uint64_t k = 0; k < 2; ++k) {
    const korl::AWGCompilerConfig& c = script->configs[k];
    EXPECT_EQ(c.coreNumber, k);
    // Integer division gives both cores the same AWG: 2 / 2 = 1 and 3 / 2 = 1.
    EXPECT_EQ(c.awgIndex, 1u) << "core index / 2";
    EXPECT_EQ(c.coreCount, 2u);
    EXPECT_EQ(c.sampleRate, 2.0e9);
    EXPECT_EQ(c.deviceOptions, std::vector<std::string>{"GRP"});
    EXPECT_EQ(c.deviceType, korl::awg_device_type::norax);
    EXPECT_EQ(c.baseAddress, 0x80000000u);
    // File names carry the device's core number, the group's first core 2 plus k, whereas the
    // configuration counts from 0.
    const fs::path file = awg() / "elf" / ("dev8001_" + std::to_string(2 + k) + "_awg_default.elf");
    std::ifstream in(file.string(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    const simserver::Reading uploaded = server.model().read(
        server.model().find("/dev8001/awgs/" + std::to_string(2 + k) + "/elf/data").at(0));
    // The node must hold exactly the bytes of the file of the same core.
    EXPECT_EQ(std::get<simserver::VectorValue>(uploaded.value).bytes, bytes);
  }
}

TEST_F(AwgCompileTest, FailuresEndInTheirStatus) {
  module->setInt("compiler/upload", 0);
  // No device.
  request({{"compiler/sourcestring", "playZero(32);"}});
  auto lines = statusLines();
  // Stops the test here on a short text, because back() on an empty vector is undefined.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "Compilation failed");
  EXPECT_NE(module->getString("compiler/statusstring").find("The device node must be set."),
            std::string::npos);
  EXPECT_EQ(module->getInt("compiler/status"), 1);

  // A wave file that cannot be read is named, without "Compilation failed".
  script->failWaveLoad = true;
  // The device set here stays in force for the interrupted compilation further down.
  request({{"device", "dev12002"}, {"compiler/sourcestring", "playZero(32);"}});
  EXPECT_EQ(statusLines().back(),
            "Could not open file '" + (awg() / "waves").string() + "/missing.bin'");
  EXPECT_EQ(module->getInt("compiler/status"), 1);
  // Has to be reset, or the next compilation would end at loading and never reach compileString.
  script->failWaveLoad = false;

  // A parameter set while compiling interrupts.
  script->waitForCancel = true;
  // The count taken beforehand tells the new call from entries logged earlier.
  const std::size_t before = calls().size();
  // Not sent through request(), which would wait for a compilation that is blocked until something
  // interrupts it.
  module->setString("compiler/sourcestring", "playZero(32);");
  ASSERT_TRUE(eventually([&] {
    const auto all = calls();
    return all.size() > before && all.back() == "compileString playZero(32);";
  }));
  module->setString("compiler/waveforms", "x");
  request({});
  // Cleared only after the request has ended, which shows that the interruption, not this flag,
  // released the compiler.
  script->waitForCancel = false;
  EXPECT_EQ(statusLines().back(), "Compilation failed");
  EXPECT_NE(module->getString("compiler/statusstring").find("Compiler interrupted."),
            std::string::npos);
  EXPECT_EQ(module->getInt("compiler/status"), 1);
}

TEST_F(AwgCompileTest, TheLibraryCompilerCompilesAndUploadsEveryCore) {
  // The running module keeps the maker it was built with, so it is joined before its replacement
  // takes over the same session and folder.
  stop();
  module = makeModule(korl::defaultAWGCompilerMaker());
  server.model().store("/dev8001/system/awg/channelgrouping", std::int64_t{1});
  server.model().store("/dev8001/system/clocks/sampleclock/freq", 2.0e9);
  // Neither a loop nor a call.
  const std::string program = "var a = 1;\na = a + 2;\n";
  // The cores are device core numbers; a core's position in the list is its number within the
  // group.
  struct Case {
    std::string device;
    std::int64_t index;
    std::vector<std::uint64_t> cores;
    korl::AwgDeviceType kind;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases{
      {"dev2347", 0, {0}, korl::AwgDeviceType::plxli, {"AWG"}},
      {"dev8001", 1, {2, 3}, korl::AwgDeviceType::norax, {"GRP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    module->setString("device", c.device);
    module->setInt("index", c.index);
    request({{"compiler/sourcestring", program}});
    EXPECT_EQ(module->getInt("compiler/status"), 0) << module->getString("compiler/statusstring");
    ASSERT_TRUE(eventually([&] { return module->getInt("elf/status") == 0; }))
        << module->getString("compiler/statusstring");
    for (std::size_t k = 0; k < c.cores.size(); ++k) {
      const std::string core = std::to_string(c.cores[k]);
      const std::string file = (awg() / "elf" / (c.device + "_" + core + "_awg_default.elf")).string();
      // The same compilation outside the module.
      korl::AWGCompilerConfig config;
      // Rebuilds by hand what the module should derive from the device. For dev8001 at index 1, k
      // = 1 gives core number 1, core count 2 and AWG index 3 / 2 = 1; for dev2347 all indices are
      // 0 and the count is 1.
      config.deviceType = c.kind;
      const bool norax = c.kind == korl::AwgDeviceType::norax;
      config.sampleFormat = norax ? 1 : 0;
      config.baseAddress = norax ? 0x80000000 : 0xD0000000;
      config.unmanagedCache = config.fifoPlay = norax;
      config.sampleRate = norax ? 2.0e9 : std::nan("");
      config.coreCount = c.cores.size();
      config.coreNumber = k;
      config.awgIndex = c.cores[k] / c.cores.size();
      config.deviceOptions = c.options;
      korl::AWGCompiler compiler(config);
      compiler.loadWaveFiles({(awg() / "waves").string()});
      compiler.compileString(program);
      std::ostringstream image;
      // Uses the module's own output path, so both compilations get the same inputs and their
      // images can be compared byte for byte.
      compiler.writeElf(image, file);
      const std::string expected = image.str();

      std::ifstream in(file, std::ios::binary);
      const std::string written{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
      EXPECT_EQ(written, expected);
      const simserver::Reading uploaded = server.model().read(
          server.model().find("/" + c.device + "/awgs/" + core + "/elf/data").at(0));
      const auto& bytes = std::get<simserver::VectorValue>(uploaded.value).bytes;
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    }
  }
  // A program the compiler refuses names its error and writes nothing.
  module->setInt("compiler/upload", 0);
  // The last case left the index at 1, but the file checked below belongs to core 0.
  module->setInt("index", 0);
  // The earlier case wrote this file; with it removed, its absence afterwards proves that the
  // refused program produced no output.
  fs::remove(awg() / "elf" / "dev2347_0_awg_default.elf");
  request({{"device", "dev2347"}, {"compiler/sourcestring", "var a = (1;"}});
  EXPECT_EQ(statusLines().back(), "Compilation failed");
  EXPECT_NE(module->getString("compiler/statusstring").find("Compiler Error (line: 1): "),
            std::string::npos)
      << module->getString("compiler/statusstring");
  EXPECT_EQ(module->getInt("compiler/status"), 1);
  EXPECT_FALSE(fs::exists(awg() / "elf" / "dev2347_0_awg_default.elf"));

  // A refusal after only warnings, here an image that cannot be written,
  // read as those warnings alone: its error follows them.
  fs::create_directories(awg() / "elf" / "dev2347_0_awg_default.elf");
  // The amplitude 1.5 exceeds 1.0, which is worth a warning but not an error.
  request({{"compiler/sourcestring", "playWave(rect(64, 1.5));\n"}});
  EXPECT_EQ(statusLines().back(), "Compilation failed");
  // One search text spans the end of the warning and the start of the error, so it checks their
  // order and that nothing stands between them.
  EXPECT_NE(module->getString("compiler/statusstring")
                .find("limited to 1.0\nCompiler Error: Could not write to file '"),
            std::string::npos)
      << module->getString("compiler/statusstring");
  EXPECT_EQ(module->getInt("compiler/status"), 1);
}

// Both NORAX models as the simulated server starts them, at every channel
// grouping: each core of the selected group gets its own program, no other
// core is written, and "awg/enable" runs the group through its first core.
TEST_F(AwgCompileTest, EveryNoraxGroupingCompilesUploadsAndEnablesItsCores) {
  stop();
  module = makeModule(korl::defaultAWGCompilerMaker());
  struct Case {
    const char* device;
    std::int64_t grouping;
    std::int64_t index;
    std::vector<std::uint64_t> cores;
  };
  std::vector<Case> cases;
  // Grouping g puts 2^g cores in a group, and a group starts at index * 2^g: grouping 1 with index
  // 1 starts at core 2 and holds cores 2 and 3.
  for (const char* device : {"dev8100", "dev8001"}) {
    cases.push_back({device, 0, 0, {0}});
    cases.push_back({device, 1, 0, {0, 1}});
    cases.push_back({device, 1, 1, {2, 3}});
    cases.push_back({device, 2, 0, {0, 1, 2, 3}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " grouping " + std::to_string(c.grouping) + " index " +
                 std::to_string(c.index));
    const std::string branch = std::string("/") + c.device + "/awgs/";
    // at(0) throws if no node matches, so a wrong path fails the test instead of reading something
    // else.
    const auto node = [&](std::uint64_t core, const char* leaf) {
      return server.model().find(branch + std::to_string(core) + "/" + leaf).at(0);
    };
    server.model().store(std::string("/") + c.device + "/system/awg/channelgrouping", c.grouping);
    // Cores outside the group may hold programs from earlier cases, so their content proves
    // nothing; an unchanged change stamp does.
    std::uint64_t before[4];
    for (std::uint64_t core = 0; core < 4; ++core) {
      before[core] = server.model().changedAt(node(core, "elf/data"));
    }
    module->setString("device", c.device);
    module->setInt("index", c.index);
    request({{"compiler/sourcestring", "var a = 1;\na = a + 2;\n"}});
    EXPECT_EQ(module->getInt("compiler/status"), 0) << module->getString("compiler/statusstring");
    EXPECT_EQ(module->getInt("elf/status"), 0) << module->getString("compiler/statusstring");
    const auto lines = statusLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "File successfully uploaded"),
              static_cast<std::ptrdiff_t>(c.cores.size()));
    for (std::uint64_t core = 0; core < 4; ++core) {
      const bool inGroup = std::find(c.cores.begin(), c.cores.end(), core) != c.cores.end();
      const simserver::Reading reading = server.model().read(node(core, "elf/data"));
      const auto& uploaded = std::get<simserver::VectorValue>(reading.value).bytes;
      if (inGroup) {
        const std::string name =
            std::string(c.device) + "_" + std::to_string(core) + "_awg_default.elf";
        std::ifstream in((awg() / "elf" / name).string(), std::ios::binary);
        const std::string file{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        // A file that could not be opened also reads as empty and would equal an empty node, so
        // emptiness is ruled out first.
        EXPECT_FALSE(file.empty()) << core;
        EXPECT_EQ(std::string(uploaded.begin(), uploaded.end()), file) << core;
      } else {
        EXPECT_EQ(server.model().changedAt(node(core, "elf/data")), before[core]) << core;
      }
    }

    // Switching on and then off also leaves each case with its first core disabled, as the zero
    // checks of the next case require.
    for (const std::int64_t on : {1, 0}) {
      module->setInt("awg/enable", on);
      // The write reaches the server through the module's thread, hence the wait before the other
      // cores are examined.
      ASSERT_TRUE(eventually([&] {
        return std::get<std::int64_t>(server.model().read(node(c.cores[0], "enable")).value) == on;
      }));
      for (std::uint64_t core = 0; core < 4; ++core) {
        // Even the other cores of the same group must stay at 0: with grouping 2, enabling touches
        // core 0 and leaves 1 to 3 alone.
        if (core != c.cores[0]) {
          EXPECT_EQ(std::get<std::int64_t>(server.model().read(node(core, "enable")).value), 0)
              << core;
        }
      }
    }
  }
  // Checked once at the end, this covers the module's thread over all cases.
  EXPECT_FALSE(module->threw());
}

}  // namespace
}  // namespace qvn::awg
