/*
 * Runs the ZView and SXM savers on small node maps in a temporary folder and checks the files,
 * error texts, byte counts and log messages that result. A saver writes to a subfolder made of its
 * name and a three-digit number, so tests that save more than once change the number to keep the
 * results apart. The ZView saver takes its template from the settings folder and puts the default
 * there if none exists, so a test with its own template writes it before the first save.
 */
#include <ctime>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "save/sxm/sxm_saver.hpp"
#include "save/zview/zview_saver.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"
#include "zview_sxm_nodes.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;
using NodeMap = ZViewSaver::NodeMap;

// Returns the message of the exception, or an empty string when nothing is thrown, so a comparison
// with an expected text also fails if the call succeeds.
template <class Call>
std::string failure(Call call) {
  try {
    call();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Five samples in two chunks that end up in one file, so a row counter runs from 0 to 4 without a
// restart.
NodeMap impedanceNodes() {
  auto node = test::impedanceNode("/dev8/imps/0/sample", {3, 2});
  return {{node->path(), node}};
}

// The node path becomes the file name with its slashes turned into underscores, here
// "dev8_value_00000.sxm".
NodeMap gridNodes(std::vector<CoreDouble> values, std::uint32_t columns, std::uint32_t rows,
                  std::uint32_t direction = 0) {
  auto node = test::makeNode<CoreDouble>("/dev8/value", {});
  node->chunks().push_back(test::gridChunk(std::move(values), columns, rows, direction));
  return {{node->path(), node}};
}

// A data file that cannot be opened, or whose writes fail, fails the save
// naming the file; the writers are left usable.
TEST(ZViewSxmFiles, UnwritableDataFilesFailTheSaveByName) {
  test::TestFolder folder;
  const auto settings = folder.path() / "settings";
  const struct {
    const char* name;
    // Makes the target path unusable before the save. A directory in its place already fails the
    // opening, while a link to /dev/full opens normally and fails only when data is written, so
    // the two cases reach different messages.
    std::function<void(const fs::path& file)> block;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {"directory", [](const fs::path& file) { fs::create_directories(file); },
       "Could not open file '", "' for writing."},
      {"full disk", [](const fs::path& file) { fs::create_symlink("/dev/full", file); },
       "Could not write file '", "'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = folder.path() / c.name;
    const auto zviewFile = base / "imp_000" / "dev8_imps_0_sample_00000.txt";
    const auto sxmFile = base / "grid_000" / "dev8_value_00000.sxm";
    // The parents must exist beforehand because the blocker takes the place of the data file
    // itself.
    fs::create_directories(zviewFile.parent_path());
    fs::create_directories(sxmFile.parent_path());
    c.block(zviewFile);
    c.block(sxmFile);

    ZViewSaver zview(base.string(), "imp", 0, true, settings);
    EXPECT_EQ(failure([&] { zview.write(impedanceNodes()); }),
              c.prefix + zviewFile.string() + c.suffix);
    SxmSaver sxm(base.string(), "grid", 0, 0);
    EXPECT_EQ(failure([&] { sxm.save(gridNodes(test::doubles({1, 2}), 2, 1)); }),
              c.prefix + sxmFile.string() + c.suffix);
  }
}

TEST(ZViewSxmFiles, TheTemplateIsWrittenOnceAndNeverRewritten) {
  test::TestFolder folder;
  const auto settings = folder.path() / "settings";
  const auto templateFile = settings / "savefile_template.txt";
  ZViewSaver(folder.path().string(), "imp", 0, true, settings).write(impedanceNodes());
  EXPECT_EQ(test::readFile(templateFile), zviewDefaultTemplate());
  // The comparison above has the same function on both sides and would follow any change of the
  // text; the fixed size does not.
  EXPECT_EQ(zviewDefaultTemplate().size(), 1000u);

  folder.write("settings/savefile_template.txt", "edited\n${counter}\n");
  ZViewSaver saver(folder.path().string(), "imp", 1, true, settings);
  saver.write(impedanceNodes());
  EXPECT_EQ(test::readFile(templateFile), "edited\n${counter}\n");
  // The first template line is written once and the last one is repeated for each sample.
  EXPECT_EQ(test::readFile(folder.path() / "imp_001" / "dev8_imps_0_sample_00000.txt"),
            "edited\n0\n1\n2\n3\n4\n");
  // "edited\n" is 7 bytes and the five counter lines are 2 bytes each, which makes 17.
  EXPECT_EQ(saver.savedBytes(), 17u);

  // A default that cannot be written fails the save; once it can, the save
  // works.
  const auto blocked = folder.write("blocked", "");
  // `blocked` is a plain file, so no settings folder can be created below it.
  ZViewSaver failing(folder.path().string(), "imp", 2, true, blocked / "settings");
  EXPECT_THAT(failure([&] { failing.write(impedanceNodes()); }),
              testing::HasSubstr((blocked / "settings").string()));
  EXPECT_EQ(failing.savedBytes(), 0u);
  fs::remove(blocked);
  // The same saver object is used again, so a failed write must not leave it in a state that stops
  // the next one.
  failing.write(impedanceNodes());
  EXPECT_EQ(test::readFile(blocked / "settings" / "savefile_template.txt"), zviewDefaultTemplate());
}

// Uses local time, because the date placeholders are expected to give the local day and not the
// UTC one.
std::string localDateToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// A chunk stamped by its module now is dated today (guards against reading
// the header's whole seconds as microseconds, which dated every file 1970).
TEST(ZViewSxmFiles, AHeaderStampedNowDatesTheFileToday) {
  test::TestFolder folder;
  fs::create_directories(folder.path() / "settings");
  folder.write("settings/savefile_template.txt", "${year}-${month}-${day}\n${counter}\n");
  auto node = test::impedanceNode("/dev8/imps/0/sample", {1});
  // The day is read before the header is stamped and again after the save, so a run that crosses
  // midnight matches one of the two.
  const std::string before = localDateToday();
  // Replaces the header that carries the fixed kSystemTime.
  node->chunks().front()->header = std::make_shared<ChunkHeader>(1, "stamped");
  ZViewSaver(folder.path().string(), "imp", 0, true, folder.path() / "settings")
      .write({{node->path(), node}});
  const std::string after = localDateToday();
  const std::string text =
      test::readFile(folder.path() / "imp_000" / "dev8_imps_0_sample_00000.txt");
  EXPECT_TRUE(text == before + "\n0\n" || text == after + "\n0\n") << text;
}

// Signals shorter than the frequency signal are read as NaN past their end.
TEST(ZViewSxmFiles, ShortSweeperSignalsGiveNaN) {
  test::TestFolder folder;
  fs::create_directories(folder.path() / "settings");
  folder.write("settings/savefile_template.txt", "h\n${counter} ${realz} ${flags}\n");
  CoreSweeperWave wave;
  wave.samplecount = 2;
  wave.signalMap["frequency"] = {1.0, 2.0};
  // One value for two frequencies: row 0 prints 7 and row 1 prints nan. The flags signal is
  // missing altogether and prints 0 in both rows, as an integer has no NaN.
  wave.signalMap["realz"] = {7.0};
  auto node = test::makeNode<CoreSweeperWave>("/dev8/sweep", {{wave}});
  ZViewSaver(folder.path().string(), "s", 0, true, folder.path() / "settings")
      .write({{node->path(), node}});
  EXPECT_EQ(test::readFile(folder.path() / "s_000" / "dev8_sweep_00000.txt"),
            "h\n0 7.000000e+00 0\n1 nan 0\n");
}

// The empty part before the leading slash counts as the first, so "demods" is the third. Repeated
// slashes count as one, and the number must be followed by a further part: "/dev8/demods/3" gives
// 0, as does a part that is not a number.
TEST(ZViewSxmFiles, SxmChannelNumberComesFromTheFourthPathPart) {
  const struct {
    const char* key;
    std::int64_t number;
  } cases[] = {{"/dev8/demods/3/sample", 3},
               {"//dev8//demods/12/sample", 12},
               {"/dev8/demods/x/sample", 0},
               {"/dev8/demods/3", 0},
               {"/dev8/x", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(SxmFile(c.key, "d", "f").channelNumber, c.number) << c.key;
  }
}

// Short chunks are padded and long ones cut, with a warning naming the
// counts; a grid too large to pad is refused by name.
TEST(ZViewSxmFiles, SxmChunksThatDoNotFitTheGridAreNamed) {
  test::TestFolder folder;
  {
    // Each block has its own capture, so a message from one save cannot satisfy the check of the
    // other.
    test::LogCapture log;
    SxmSaver(folder.path().string(), "g", 0, 0).save(gridNodes(test::doubles({1, 2, 3, 4}), 3, 2));
    EXPECT_TRUE(log.contains("the chunk holds '4' values per channel where its grid of 3 x 2 "
                             "takes 6; the missing values are written as NaN."))
        << log.text();
  }
  {
    test::LogCapture log;
    // In direction 2 this grid takes 6 values and not 9, so one of the seven is surplus.
    SxmSaver(folder.path().string(), "g", 1, 0)
        .save(gridNodes(test::doubles({1, 2, 3, 4, 5, 6, 7}), 3, 3, 2));
    EXPECT_TRUE(log.contains("the chunk holds '7' values per channel where its grid of 3 x 3 "
                             "takes 6; the surplus values are left out."))
        << log.text();
  }
  EXPECT_EQ(failure([&] {
              // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits; a size check on such a product
              // would let this grid pass.
              SxmSaver(folder.path().string(), "g", 2, 0)
                  .save(gridNodes(test::doubles({1}), 65536, 65536));
            }),
            "Grid of '65536' x '65536' is too large for an SXM file (at most 67108864 values per "
            "image).");
}

}  // namespace
}  // namespace qvn
