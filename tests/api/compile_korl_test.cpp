#include <cmath>

#include <boost/filesystem/operations.hpp>

#include "api/compile_korl.hpp"
#include "foundation/exception.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace bfs = boost::filesystem;
namespace kind = korl::awg_device_type;

struct RefusedRequest {
  const char* device;
  const char* json;
  const char* message;
};

TEST(KorlCompileRequest, BadOptionsAndDevicesAreRefusedNamingTheOption) {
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
      EXPECT_EQ(e.errorCode(), 0x801F);
    }
  }
}

TEST(KorlCompileRequest, TheCoreKindAndOptionsFillTheConfiguration) {
  test::TestFolder home;
  const KorlCompileRequest li = makeKorlCompileRequest("plxli", "", 0, R"({"samplerate": null,
      "unknown": [1]})", home.path());
  EXPECT_EQ(li.config.deviceType, kind::plxli);
  EXPECT_EQ(li.config.sampleFormat, 0);
  EXPECT_EQ(li.config.baseAddress, 0xD0000000u);
  EXPECT_FALSE(li.config.unmanagedCache);
  EXPECT_FALSE(li.config.fifoPlay);
  EXPECT_TRUE(std::isnan(li.config.sampleRate));
  EXPECT_EQ(li.fileName, "output");
  EXPECT_EQ(li.maxElfSize, 0x10000000u);
  EXPECT_TRUE(li.config.deviceOptions.empty());

  const KorlCompileRequest qa =
      makeKorlCompileRequest("WmbQc", "", 1, R"({"sequencer": "Qa", "filename": "x.elf"})",
                             home.path());
  EXPECT_EQ(qa.config.deviceType, kind::wmbqa);
  EXPECT_EQ(qa.config.sampleFormat, 2);
  EXPECT_EQ(qa.config.awgIndex, 1u);
  EXPECT_EQ(qa.fileName, "x.elf");
  EXPECT_EQ(qa.maxElfSize, 0x80000000u);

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
  const std::string at = ",\"wavepath\": \"" + waves.string() + "\"}";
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
  bfs::create_directories(waves);
  EXPECT_EQ(makeKorlCompileRequest("PLXLI", "", 0, "{}", home.path()).waveFiles,
            std::vector<std::string>{waves.string()});
  EXPECT_EQ(makeKorlCompileRequest("PLXLI", "", 0, R"({"waveforms": "w.csv"})", home.path())
                .waveFiles,
            std::vector<std::string>{(waves / "w.csv").string()});
}

}  // namespace
}  // namespace qvn
