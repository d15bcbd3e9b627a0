/*
 * Tests the way from a compile call's device name, option text and JSON keywords to a korl
 * configuration, and from there to an ELF image with its JSON report. The KorlCompileRequest tests
 * look at makeKorlCompileRequest alone: refusals, filled-in fields and the list of wave files. The
 * CompileKorl tests run whole compiles for each kind of device and check images, messages, wave
 * file lookup and two threads at once. Each test has its own temporary home, because the default
 * wave folder is looked up below it.
 */
#include <cmath>
#include <fstream>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "api/compile_korl.hpp"
#include "foundation/exception.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace bfs = boost::filesystem;
namespace kind = korl::awg_device_type;

// A device and JSON text that must be refused, with the exact message expected.
struct RefusedRequest {
  const char* device;
  const char* json;
  const char* message;
};

TEST(KorlCompileRequest, BadOptionsAndDevicesAreRefusedNamingTheOption) {
  // Types are judged strictly: 2400000000 is an integer and is refused where a floating point
  // value is wanted. A null samplerate counts as a wrong type for NORAX, not as a missing one.
  const RefusedRequest cases[] = {
      {"PLXLI", "[]", "Sequencer keyword arguments must be a valid JSON object."},
      {"PLXLI", "3", "Sequencer keyword arguments must be a valid JSON object."},
      {"PLXLI", "{\"sequencer\": ", "Sequencer keyword arguments must be a valid JSON object."},
      {"PLXLI", R"({"sequencer": 1})", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      {"PLXLI", R"({"sequencer": "qb"})", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      // The sequencer is read before the device is looked at.
      {"WMBQC", R"({"sequencer": null})", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      {"NORAX8", "{}", "'samplerate' is mandatory for NORAX."},
      {"norax4", R"({"samplerate": 2400000000})", "'samplerate' must be a floating point value."},
      {"NORAX8", R"({"samplerate": null})", "'samplerate' must be a floating point value."},
      {"NORAX8", R"({"samplerate": "2.4e9"})", "'samplerate' must be a floating point value."},
      {"PLXLI", R"({"samplerate": 2.4e9})", "'samplerate' is relevant for NORAX only."},
      {"PLXLI", R"({"filename": 3})", "'filename' must be a valid string."},
      {"PLXLI", R"({"wavepath": ["a"]})", "'wavepath' must be a string."},
      {"PLXLI", R"({"waveforms": null})", "'waveforms' must be a string."},
      {"WMBQC", "{}", "Unsupported device or sequencer type (WMBQC, sequencer: auto)."},
      {"WMBQC", R"({"sequencer": "AUTO"})",
       "Unsupported device or sequencer type (WMBQC, sequencer: auto)."},
  };
  test::TestFolder home;
  for (const RefusedRequest& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.json);
    try {
      makeKorlCompileRequest(c.device, "", 0, c.json, home.path());
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // All refusals of a request share this code; a program that fails to compile gives 0x8000
      // instead, as a later test shows.
      EXPECT_EQ(e.errorCode(), 0x801F);
    }
  }
}

TEST(KorlCompileRequest, TheCoreKindAndOptionsFillTheConfiguration) {
  test::TestFolder home;
  // For a device other than NORAX a null samplerate passes as not given, and unknown keys are
  // ignored whatever they hold.
  const KorlCompileRequest li = makeKorlCompileRequest("plxli", "", 0, R"({"samplerate": null,
      "unknown": [1]})", home.path());
  EXPECT_EQ(li.config.deviceType, kind::plxli);
  EXPECT_EQ(li.config.sampleFormat, 0);
  EXPECT_EQ(li.config.baseAddress, 0xD0000000u);
  EXPECT_FALSE(li.config.unmanagedCache);
  EXPECT_FALSE(li.config.fifoPlay);
  // NaN stands for a rate that was not given, so it needs isnan: a comparison with == would fail
  // even against NaN itself.
  EXPECT_TRUE(std::isnan(li.config.sampleRate));
  EXPECT_EQ(li.fileName, "output");
  EXPECT_EQ(li.maxElfSize, 0x10000000u);
  EXPECT_TRUE(li.config.deviceOptions.empty());

  const KorlCompileRequest qa =
      makeKorlCompileRequest("WmbQc", "", 1, R"({"sequencer": "Qa", "filename": "x.elf"})",
                             home.path());
  // WMBQC alone does not settle the kind; the sequencer option picks wmbqa here. Device and
  // sequencer names are matched without regard to case.
  EXPECT_EQ(qa.config.deviceType, kind::wmbqa);
  EXPECT_EQ(qa.config.sampleFormat, 2);
  EXPECT_EQ(qa.config.awgIndex, 1u);
  EXPECT_EQ(qa.fileName, "x.elf");
  EXPECT_EQ(qa.maxElfSize, 0x80000000u);

  // The option text is split at newlines, stripped of blanks and raised to upper case: " grp\nmem
  // \n" gives GRP and MEM, and the final newline adds no empty entry.
  const KorlCompileRequest norax = makeKorlCompileRequest(
      "norax8", " grp\nmem \n", 3, R"({"samplerate": 2.4e9, "sequencer": "sg"})", home.path());
  EXPECT_EQ(norax.config.deviceType, kind::norax);
  EXPECT_EQ(norax.config.sampleRate, 2.4e9);
  EXPECT_TRUE(norax.config.fifoPlay);
  EXPECT_TRUE(norax.config.unmanagedCache);
  EXPECT_EQ(norax.config.baseAddress, 0x80000000u);
  EXPECT_EQ(norax.config.awgIndex, 3u);
  EXPECT_EQ(norax.config.coreCount, 1u);
  EXPECT_EQ(norax.config.coreNumber, 0u);
  EXPECT_EQ(norax.config.deviceOptions, (std::vector<std::string>{"GRP", "MEM"}));
  // The memory extension doubles what the core takes.
  EXPECT_EQ(norax.maxElfSize, 0x80000000u);
  EXPECT_EQ(norax.config.optimizerFlags, 255u);
  EXPECT_EQ(norax.config.maxUnrollIterations, 0x20000u);
  EXPECT_EQ(norax.config.waveformCacheSize, 0u);
}

TEST(KorlCompileRequest, WaveFilesComeFromTheFolderOrTheNamedList) {
  test::TestFolder home;
  const bfs::path waves = home.path() / "elsewhere";
  // Completes the JSON object that each case below leaves open, adding the wave folder as its last
  // key.
  const std::string at = ",\"wavepath\": \"" + waves.string() + "\"}";
  // The list is split at each ';' and every piece is joined to the folder; an empty piece stands
  // for the folder itself. So "a;;b;" gives four entries: a, the folder, b and the folder again.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"waveforms": "a.csv;b.csv")" + at,
       {(waves / "a.csv").string(), (waves / "b.csv").string()}},
      {R"({"waveforms": "")" + at, {waves.string()}},
      {R"({"waveforms": "a;;b;")" + at,
       {(waves / "a").string(), waves.string(), (waves / "b").string(), waves.string()}},
      // A given folder is searched even when it does not exist.
      {R"({"x": 0)" + at, {waves.string()}},
  };
  for (const auto& [json, files] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(makeKorlCompileRequest("PLXLI", "", 0, json, home.path()).waveFiles, files);
  }
}

TEST(KorlCompileRequest, TheDefaultWaveFolderIsSearchedOnlyWhenItExists) {
  test::TestFolder home;
  EXPECT_TRUE(makeKorlCompileRequest("PLXLI", "", 0, "{}", home.path()).waveFiles.empty());
  const bfs::path waves =
      home.path() / "Documents" / "Quorvane" / "Orvion" / "WebServer" / "awg" / "waves";
  // The same request as above now finds the folder, so its mere existence decides whether it is
  // searched.
  bfs::create_directories(waves);
  EXPECT_EQ(makeKorlCompileRequest("PLXLI", "", 0, "{}", home.path()).waveFiles,
            std::vector<std::string>{waves.string()});
  // w.csv is never created: the request joins the names to the folder without looking for the
  // files.
  EXPECT_EQ(makeKorlCompileRequest("PLXLI", "", 0, R"({"waveforms": "w.csv"})", home.path())
                .waveFiles,
            std::vector<std::string>{(waves / "w.csv").string()});
}


// Settings that point the compiler at the test's folder, so that wave files in the real home
// cannot change a result.
CompileKorlSettings inHome(const bfs::path& home) {
  CompileKorlSettings settings;
  settings.home = home;
  return settings;
}

// 64 samples compile without a message, while the tests below use 60 to provoke a warning.
constexpr char kPlay[] = "wave w = zeros(64);\nplayWave(w);\nwait(10);\n";
constexpr char kUnknownName[] = "playWave(nothing);\n";

// The report is compared as text, so key order and missing blanks matter. The messages go in
// unescaped, which suits texts without quotes or newlines.
std::string compiledJson(const std::string& messages, std::uint32_t maxElfSize) {
  return "{\"messages\":\"" + messages + "\",\"maxelfsize\":" + std::to_string(maxElfSize) + "}";
}

// One kind of device with a program it accepts and the largest ELF size its report must name.
struct KindCase {
  const char* device;
  const char* options;
  const char* json;
  const char* program;
  std::uint32_t maxElfSize;
};

TEST(CompileKorl, EveryKindGivesAWordAlignedImageAndItsLargestSize) {
  // NORAX comes twice because its size depends on the options: 0x10000000 without any, 0x80000000
  // with GRP. The programs for the qa sequencers of the WMB devices play no wave.
  const KindCase cases[] = {
      {"PLXLI", "", "{}", kPlay, 0x10000000},
      {"PLXQA", "", "{}", kPlay, 0x10000000},
      {"NORAX8", "", R"({"samplerate": 2.4e9})", kPlay, 0x10000000},
      {"NORAX4", "GRP", R"({"samplerate": 1.8e9})", kPlay, 0x80000000},
      {"WMBQA2", "", "{}", "wait(10);\n", 0x80000000},
      {"WMBSG8", "", "{}", kPlay, 0x80000000},
      {"WMBQC", "", R"({"sequencer": "sg"})", kPlay, 0x80000000},
      {"WMBQC", "", R"({"sequencer": "qa"})", "wait(3);\n", 0x80000000},
  };
  test::TestFolder home;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.json);
    const auto [image, json] = compileKorl(c.program, c.device, c.options, 0, c.json, inHome(home.path()));
    // The four bytes that open every ELF file. The literal is split because E is a hex digit and
    // would be read as part of the escape.
    EXPECT_EQ(image.substr(0, 4), "\x7f" "ELF");
    EXPECT_EQ(image.size() % 4, 0u);
    EXPECT_EQ(json, compiledJson("", c.maxElfSize));
  }
}

TEST(CompileKorl, WarningsComeBackWithTheImageAndErrorsFailWithTheMessages) {
  test::TestFolder home;
  const auto warned =
      compileKorl("wave w = zeros(60);\nplayWave(w);\n", "plxli", "", 0, "{}", inHome(home.path()));
  EXPECT_FALSE(warned.first.empty());
  EXPECT_THAT(warned.second, ::testing::StartsWith("{\"messages\":\"Warning (line: 2): waveform"));
  try {
    compileKorl(kUnknownName, "plxli", "", 0, "{}", inHome(home.path()));
    ADD_FAILURE() << "compiled";
  } catch (const Exception& e) {
    // With no image to return, the compiler's messages travel in the exception's text, behind
    // "Compilation failed: ".
    EXPECT_THAT(e.what(), ::testing::StartsWith("Compilation failed: Compiler Error (line: 1): "
                                                "tried to access unknown variable 'nothing'\n"));
    EXPECT_EQ(e.errorCode(), 0x8000);
  }
}

// A compile of the program against the wave files of the options; its
// failure text, empty when it compiled.
std::string failureOf(const std::string& program, const std::string& json,
                      const bfs::path& home) {
  try {
    compileKorl(program, "PLXLI", "", 0, json, inHome(home));
    return {};
  } catch (const Exception& e) {
    return e.what();
  }
}

TEST(CompileKorl, OnlyTheNamedWaveFilesAreLoaded) {
  test::TestFolder home;
  const bfs::path waves =
      home.path() / "Documents" / "Quorvane" / "Orvion" / "WebServer" / "awg" / "waves";
  bfs::create_directories(waves);
  std::string samples;
  for (int i = 0; i < 64; ++i) samples += "0.25\n";
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) {
    std::ofstream((waves / name).string()) << samples;
  }
  const std::string ab = "playWave(\"a\");\nplayWave(\"b\");\n";
  const std::string c = "playWave(\"c\");\n";
  // Three files lie in the folder, but a list loads just those it names: a and b compile here,
  // while c fails in the next check although c.csv exists.
  EXPECT_EQ(failureOf(ab, R"({"waveforms": "a.csv;b.csv"})", home.path()), "");
  EXPECT_THAT(failureOf(c, R"({"waveforms": "a.csv;b.csv"})", home.path()),
              ::testing::StartsWith("Compilation failed: "));
  // An empty list names the folder itself, so c is found again; leaving the key out has the same
  // effect.
  EXPECT_EQ(failureOf(c, R"({"waveforms": ""})", home.path()), "");
  EXPECT_EQ(failureOf(ab + c, "{}", home.path()), "");
}

TEST(CompileKorl, OnlyANamedMissingWaveFolderIsWarnedAbout) {
  test::TestFolder home;
  ::testing::internal::CaptureStderr();
  // The default wave folder does not exist in this fresh home, and that must pass silently.
  compileKorl(kPlay, "PLXLI", "", 0, "{}", inHome(home.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string missing = (home.path() / "nowhere").string();
  ::testing::internal::CaptureStderr();
  // kPlay uses no wave file, so the missing folder costs a warning on stderr but not the compile.
  compileKorl(kPlay, "PLXLI", "", 0, R"({"wavepath": ")" + missing + "\"}", inHome(home.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: waveform '" + missing + "' does not exist\n");
}

TEST(CompileKorl, TwoThreadsCompilingAtOnceGetWhatEachGetsAlone) {
  test::TestFolder home;
  // The two jobs differ in device, index, rate and wave length, and the one with 60 samples yields
  // a warning, so state leaking from one compile into the other would change an image or a
  // message.
  const auto compileOne = [&home](bool norax) {
    return norax ? compileKorl("wave w = zeros(128);\nplayWave(w);\nwait(3);\n", "NORAX8", "", 1,
                               R"({"samplerate": 2.0e9})", inHome(home.path()))
                 : compileKorl("wave w = zeros(60);\nplayWave(w);\n", "PLXLI", "", 0, "{}",
                               inHome(home.path()));
  };
  // Both reference results are made one after the other, before any thread starts.
  const std::pair<std::string, std::string> alone[] = {compileOne(false), compileOne(true)};
  std::vector<std::pair<std::string, std::string>> together[2];
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    // k is captured by value because the loop goes on changing it. Each thread appends to its own
    // vector, so no lock is needed.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 4; ++i) together[k].push_back(compileOne(k == 1));
    });
  }
  // The vectors are read after both joins, when nothing writes to them any more.
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < 2; ++k) {
    for (const auto& result : together[k]) EXPECT_EQ(result, alone[k]);
  }
}

}  // namespace
}  // namespace qvn
