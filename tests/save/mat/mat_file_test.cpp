/*
 * Saves small node maps into a temporary folder and checks what lands on disk: file names, bytes,
 * counters, warnings and errors. The fixture holds the folder and a helper that compares a saved
 * file with the same tree serialized in order into a string. That comparison carries the tests
 * with large columns, where expected bytes cannot be written out by hand. One failure case needs a
 * process-wide limit, so it runs in a forked child that reports through its exit status.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"
#include "save/mat/mat_file.hpp"
#include "save/mat/mat_file_header.hpp"
#include "save/mat/mat_matrices.hpp"
#include "save/mat/mat_test_support.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

std::shared_ptr<QvNode> doubleNode(double value, std::uint64_t timestamp = 1) {
  return std::make_shared<qvData<CoreDouble>>(true, CoreDouble(timestamp, value));
}

class MatFileTest : public ::testing::Test {
 protected:
  test::TestFolder folder_;
  std::string dir() const { return folder_.path().string(); }

  // Saves the data; the file must hold exactly what writing its tree in
  // order gives.
  void expectSavedAsInOrder(const MATFile::NodeMap& data) {
    // One object builds the expected tree and then saves, so the last check also shows that
    // building a tree adds nothing to the byte counter.
    MATFile file(dir(), "run", 0, 0);
    const MATElement root = file.buildRootElement(data);
    // Names are cleared before the byte counts are set, because a name takes up bytes in its
    // matrix. Counting first could leave tags that give more bytes than their content holds.
    MATFile::clearNestedNames(*root, 0);
    updateByteCounts(*root);
    std::ostringstream expected;
    writeMATHeader(expected);
    root->serializeTopLevel(expected);

    file.save(data);
    const std::string written = test::readFile(dir() + "/run_000/run_00000.mat");
    const std::string want = expected.str();
    // A difference in length ends the check here. The contents are compared as a bool, so a
    // mismatch does not print the whole binary file.
    ASSERT_EQ(written.size(), want.size());
    EXPECT_TRUE(written == want);
    EXPECT_EQ(file.bytesWritten(), written.size());
  }
};

TEST_F(MatFileTest, HeaderIsTextSpacesVersionAndEndianIndicator) {
  MATFile file(dir(), "run", 0, 0);
  // An empty map still makes a file: the 128-byte header alone, with the same return value 1 as a
  // save of one node.
  EXPECT_EQ(file.save({}), 1u);
  const std::string bytes = test::readFile(dir() + "/run_000/run_00000.mat");
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(bytes.substr(0, 38), "MATLAB 5.0 MAT-file, Created by doRUDI");
  EXPECT_EQ(bytes.substr(38, 86), std::string(86, ' '));
  // The length 4 is given because the first byte is NUL and would otherwise end the string. The
  // bytes are the version 0x0100 and the endian mark, both in little-endian order, so the mark
  // reads "IM".
  EXPECT_EQ(bytes.substr(124), std::string("\x00\x01\x49\x4D", 4));
}

TEST_F(MatFileTest, FoldersAndFilesAreNamedByIndexAndNumber) {
  struct Case {
    std::uint64_t directoryIndex;
    std::uint64_t fileNumber;
    std::string relative;
  };
  // The folder index is padded to three digits and the file number to five. Larger numbers widen
  // the name instead of being cut: 1234 gives run_1234 and 123456 gives run_123456.mat.
  const std::vector<Case> cases = {
      {2, 7, "run_002/run_00007.mat"},
      {1234, 0, "run_1234/run_00000.mat"},
      {0, 123456, "run_000/run_123456.mat"},
  };
  for (const Case& c : cases) {
    MATFile file(dir(), "run", c.directoryIndex, c.fileNumber);
    // Asked before saving, since filePath() follows the current file number and a successful save
    // moves that number on.
    EXPECT_EQ(file.filePath(), dir() + "/" + c.relative);
    file.save({{"/dev1/x", doubleNode(1.0)}});
    EXPECT_TRUE(fs::is_regular_file(dir() + "/" + c.relative)) << c.relative;
  }
}

TEST_F(MatFileTest, CountersAddUpAndRestartWithANewDirectoryIndex) {
  MATFile file(dir(), "run", 3, 5);
  std::uint64_t sum = 0;
  // The path is built with four fixed zeros, which fits only one-digit numbers; n runs from 5 to
  // 7.
  for (std::uint64_t n = 5; n < 8; ++n) {
    file.save({{"/dev1/x", doubleNode(static_cast<double>(n))}});
    sum += fs::file_size(dir() + "/run_003/run_0000" + std::to_string(n) + ".mat");
    EXPECT_EQ(file.bytesWritten(), sum);
    EXPECT_EQ(file.reportedBytes(), sum);
  }
  EXPECT_EQ(file.fileNumber(), 8u);

  // Setting the index it already has is no restart: number and byte count stay as they were.
  file.setDirectoryIndex(3);
  EXPECT_EQ(file.fileNumber(), 8u);
  EXPECT_EQ(file.bytesWritten(), sum);

  file.setDirectoryIndex(4);
  EXPECT_EQ(file.fileNumber(), 0u);
  EXPECT_EQ(file.bytesWritten(), 0u);
  // The reported bytes lag behind on purpose of the interface: after a change of index they keep
  // the old sum until the next save, and only then drop to the 128 bytes of the new file.
  EXPECT_EQ(file.reportedBytes(), sum);
  file.save({});
  EXPECT_EQ(file.reportedBytes(), 128u);
  EXPECT_TRUE(fs::is_regular_file(dir() + "/run_004/run_00000.mat"));
}

TEST_F(MatFileTest, ExistingFileIsOverwritten) {
  fs::create_directories(dir() + "/run_000");
  // The unnamed stream closes at the end of the statement, so all 10000 bytes are on disk before
  // the save. Being longer than the new file, they would show if the old content were not
  // truncated.
  std::ofstream(dir() + "/run_000/run_00000.mat") << std::string(10000, 'x');
  MATFile(dir(), "run", 0, 0).save({});
  EXPECT_EQ(fs::file_size(dir() + "/run_000/run_00000.mat"), 128u);
}

// Runs `body` in a child process and returns its exit status.
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it neither returns into the test runner to go on with other
  // tests nor runs the exit handlers copied from the parent.
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 100, apart from the 0, 1 and 2 its body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(MatFileTest, FailuresRaiseNamingThePathAndLeaveNoFileAndNoCount) {
  const MATFile::NodeMap data{{"/dev1/x", doubleNode(1.0)}};
  {
    // A file where the folder goes.
    std::ofstream(dir() + "/a_000") << "x";
    // The save needs the folder a_000, and a plain file holds that name. The file number must stay
    // 0, so a later try would use the same name.
    MATFile file(dir(), "a", 0, 0);
    const std::string error = test::errorOf([&] { file.save(data); });
    EXPECT_NE(error.find(dir() + "/a_000"), std::string::npos) << error;
    EXPECT_EQ(file.fileNumber(), 0u);
  }
  {
    // A folder where the file goes.
    fs::create_directories(dir() + "/b_000/b_00000.mat");
    MATFile file(dir(), "b", 0, 0);
    EXPECT_EQ(test::errorOf([&] { file.save(data); }),
              "Cannot create MAT file '" + dir() + "/b_000/b_00000.mat': Is a directory");
    EXPECT_EQ(file.fileNumber(), 0u);
    EXPECT_EQ(file.bytesWritten(), 0u);
  }
  {
    // A write cut by the file size limit.
    const std::string path = dir() + "/c_000/c_00000.mat";
    // The limit holds for a whole process and a lowered hard limit cannot normally be raised
    // again, hence the child. SIGXFSZ would kill it by default; when ignored, the write fails with
    // an error the saver can report.
    const int status = inChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1000, 1000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      MATFile file(dir(), "c", 0, 0);
      // Even at one byte per sample, 1000 samples and the 128-byte header pass the limit of 1000
      // bytes, so the write is cut partway.
      std::vector<CoreDouble> samples(1000, CoreDouble(1, 0.5));
      qvDataChunk<CoreDouble> chunk;
      chunk.samples = samples;
      const std::string error = test::errorOf(
          [&] { file.save({{"/dev1/x", std::make_shared<qvData<CoreDouble>>(true, chunk)}}); });
      if (error != "Cannot write MAT file '" + path + "': File too large") {
        return 1;
      }
      // Checks made in the child would not reach the parent's test result, so the status tells
      // what went wrong: 1 is another message, 2 is a counter that moved.
      return file.fileNumber() == 0 && file.bytesWritten() == 0 && file.reportedBytes() == 0 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(MatFileTest, TooLongPathAndTooLargeIndexAreRefused) {
  // The name stands in the path twice, in a folder name of 254 characters and a file name of 260,
  // so the path is far beyond the bound.
  MATFile longName(dir(), std::string(250, 'n'), 0, 0);
  EXPECT_EQ(test::errorOf([&] { longName.save({}); }),
            "Too long path string '" + longName.filePath() + "'.");

  MATFile file(dir(), "run", 0, 0);
  EXPECT_EQ(test::errorOf([&] { file.save({{"/dev1/x/65536/y", doubleNode(1.0)}}); }),
            "Index '65536' of path '/dev1/x/65536/y' is above the largest cell index of a MAT "
            "save (65535).");
  // An index that is too large is found before anything is created on disk, unlike a path that is
  // too long, which is refused after its folder is made.
  EXPECT_FALSE(fs::exists(dir() + "/run_000"));
}

TEST_F(MatFileTest, AFullPathOfUpTo260Utf16UnitsIsWrittenAndALongerOneRefused) {
  // Each path is dir/<padding>/<name>_000/<name>_00000.mat with a name of 20
  // UTF-16 units; the padding makes up the rest.
  struct Case {
    std::string name;
    std::size_t units;
    bool written;
  };
  const auto repeat = [](const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
  };
  const std::string e = "\xC3\xA9";            // 2 bytes, 1 unit
  // Two units but one code point. The name occurs twice in the path, so counting code points would
  // give 259 for the 261-unit case and let it pass.
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes, 2 units
  const std::vector<Case> cases = {
      {std::string(20, 'a'), 260, true},
      {std::string(20, 'b'), 261, false},
      // Counted in units, not bytes: 280 bytes are 260 units.
      {std::string(10, 'c') + repeat(e, 10), 260, true},
      {std::string(18, 'd') + clef, 261, false},
  };
  const MATFile::NodeMap data{{"/dev1/x", doubleNode(1.0)}};
  for (const Case& c : cases) {
    // The 57 are three slashes, a folder name of 20 + 4 units and a file name of 20 + 10. dir() is
    // counted in bytes, so the sum is exact only for a temporary path in ASCII.
    const std::size_t fixed = dir().size() + 57;
    // Without this, a long temporary path would make the unsigned subtraction below wrap to a huge
    // padding length.
    ASSERT_LT(fixed, c.units);
    MATFile file(dir() + "/" + std::string(c.units - fixed, 'p'), c.name, 0, 0);
    const std::string path = file.filePath();
    if (c.written) {
      EXPECT_EQ(file.save(data), 1u) << path;
      EXPECT_TRUE(fs::exists(path)) << path;
      EXPECT_EQ(file.fileNumber(), 1u);
      continue;
    }
    EXPECT_EQ(test::errorOf([&] { file.save(data); }), "Too long path string '" + path + "'.");
    // The folder is made first; no file, no count.
    EXPECT_TRUE(fs::is_directory(file.folderPath())) << path;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(file.fileNumber(), 0u);
    EXPECT_EQ(file.bytesWritten(), 0u);
  }
}

TEST_F(MatFileTest, NodesThatCannotBeWrittenAsTheyAreAreNamedInWarnings) {
  auto wmb = std::make_shared<qvData<WmbScopeVectorData>>(true);
  wmb->chunks().push_back(std::make_shared<qvDataChunk<WmbScopeVectorData>>());
  auto never = std::make_shared<qvData<CoreDouble>>(true);
  // A chunk without samples counts as never received. The vector node above also has just a
  // default-made chunk, yet its warning is about its type.
  never->chunks().push_back(std::make_shared<qvDataChunk<CoreDouble>>());
  MATFile file(dir(), "run", 0, 0);
  file.save({
      {"/dev1/a.b", doubleNode(1.0)},
      {"/dev1/a_b", doubleNode(2.0)},
      {"/dev1/never", never},
      {"/dev1/v", doubleNode(3.0)},
      {"/dev1/v/value", doubleNode(4.0)},
      {"/dev1/wmb", wmb},
      {"/dev1/x01", doubleNode(5.0)},
      {"/dev1/x1", doubleNode(6.0)},
  });
  // The order is part of the check. Of two nodes with one MAT name the later path is kept, and the
  // clash of '/dev1/v' with the field 'value' comes after all the other warnings.
  EXPECT_EQ(file.warnings(),
            (std::vector<std::string>{
                "Node '/dev1/a.b' is not saved: node '/dev1/a_b' has the same MAT name.",
                "Node '/dev1/never' is not saved: it never received a sample.",
                "Node '/dev1/wmb' is saved as an empty matrix: its vector type has no MAT layout.",
                "Node '/dev1/x01' is not saved: node '/dev1/x1' has the same MAT name.",
                "Node '/dev1/v' is not saved: the paths below it have a field 'value' already.",
            }));
}

TEST_F(MatFileTest, OnlyTopLevelVariablesKeepTheirNames) {
  MATFile file(dir(), "run", 0, 0);
  const MATElement root = file.buildRootElement(
      {{"/dev1/demods/0/sample", doubleNode(1.0)}, {"/dev1/x", std::make_shared<QvNodeNone>()}});
  MATFile::clearNestedNames(*root, 0);
  std::vector<std::string> names;
  const std::function<void(const MATBase&, int)> collect = [&](const MATBase& e, int depth) {
    // Cleared names stay in the tree as empty name elements, so they are skipped here. The root is
    // depth 0 and a variable's matrix depth 1, which puts the variable's name at depth 2.
    if (const auto* name = dynamic_cast<const MATName*>(&e); name != nullptr && !name->name.empty()) {
      names.push_back(std::to_string(depth) + ":" + name->name);
    }
    for (const MATElement& child : e.children) {
      collect(*child, depth + 1);
    }
  };
  collect(*root, 0);
  EXPECT_EQ(names, std::vector<std::string>{"2:dev1"});
}


// Long columns are filled after the rest of the file, in blocks across all
// columns; the file must hold exactly what writing them in order gives:
// grid order, complex parts, all-zero parts and chunks of unequal length.
TEST_F(MatFileTest, LongColumnsAreWrittenAsInOrder) {
  qvDataChunk<CoreDemodSample> grid;
  grid.header->gridrows = 7;
  grid.header->gridcols = 19001;
  // The sample count must fill the grid: 7 x 19001 = 133007 records.
  grid.samples.resize(7 * 19001);
  for (std::size_t i = 0; i < grid.samples.size(); ++i) {
    // Values change from record to record and differ between columns, so a block put at the wrong
    // place changes the bytes.
    CoreDemodSample& s = grid.samples[i];
    s.timestamp = 3 * i + 1;
    s.x = static_cast<double>(i);
    s.y = -0.5 * static_cast<double>(i);
    s.dio = static_cast<std::uint32_t>(i * 7);
  }
  qvDataChunk<CoreImpedanceSample> impedance;
  impedance.samples.resize(150001);
  for (std::size_t i = 0; i < impedance.samples.size(); ++i) {
    impedance.samples[i].timestamp = i + 1;
    impedance.samples[i].z = {static_cast<double>(i), 1.0 / static_cast<double>(i + 1)};
  }
  auto chunks = std::make_shared<qvData<CoreAuxInSample>>(true);
  chunks->setMultiChunk(true);
  for (const std::size_t n : {5000u, 140000u}) {
    auto chunk = std::make_shared<qvDataChunk<CoreAuxInSample>>();
    chunk->samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      chunk->samples[i] = {};
      chunk->samples[i].timestamp = i + 1;
      chunk->samples[i].ch0 = 0.0;
      // ch1 counts down from n to 1 and is never zero, while ch0 is zero throughout: an all-zero
      // column next to one that is not.
      chunk->samples[i].ch1 = static_cast<double>(n - i);
    }
    chunks->chunks().push_back(chunk);
  }
  const MATFile::NodeMap data{
      {"/dev1/demods/0/sample", std::make_shared<qvData<CoreDemodSample>>(true, grid)},
      {"/dev1/imps/0/sample", std::make_shared<qvData<CoreImpedanceSample>>(true, impedance)},
      {"/dev1/auxins/0/sample", chunks}};

  expectSavedAsInOrder(data);
}

// Columns shorter than one write block whose byte lengths are no multiple of
// a cache line, 4-byte columns next to 8-byte ones, and one node saved under
// two paths (two matrices reading the same records).
TEST_F(MatFileTest, ShortLongColumnsOfOddLengthsKeepTheirPlaces) {
  qvDataChunk<CoreDemodSample> demod;
  // 20001 values of 8 bytes make 160008 bytes, 8 more than a multiple of 64; at 4 bytes each they
  // make 80004, 4 more than one.
  demod.samples.resize(20001);
  for (std::size_t i = 0; i < demod.samples.size(); ++i) {
    CoreDemodSample& s = demod.samples[i];
    s.timestamp = 5 * i + 2;
    s.x = static_cast<double>(i) + 0.25;
    s.dio = static_cast<std::uint32_t>(3 * i + 1);
    s.auxin0 = -static_cast<double>(i);
  }
  qvDataChunk<CoreTriggerSample> triggers;
  triggers.samples.resize(30001);
  for (std::size_t i = 0; i < triggers.samples.size(); ++i) {
    // The five 32-bit fields of a record are consecutive numbers, 1 to 5 in the first one, so
    // swapped neighbouring columns would be noticed.
    CoreTriggerSample& s = triggers.samples[i];
    s.timestamp = i + 9;
    s.sampletick = 2 * i;
    s.trigger = static_cast<std::uint32_t>(i + 1);
    s.missedtriggers = static_cast<std::uint32_t>(i + 2);
    s.awgtrigger = static_cast<std::uint32_t>(i + 3);
    s.dio = static_cast<std::uint32_t>(i + 4);
    s.sequenceindex = static_cast<std::uint32_t>(i + 5);
  }
  const auto demodNode = std::make_shared<qvData<CoreDemodSample>>(true, demod);
  expectSavedAsInOrder({{"/dev1/demods/0/sample", demodNode},
                        {"/dev1/triggers/0/sample",
                         std::make_shared<qvData<CoreTriggerSample>>(true, triggers)},
                        {"/dev2/demods/0/sample", demodNode}});
}

}  // namespace
}  // namespace qvn
