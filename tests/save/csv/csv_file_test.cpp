#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "save/csv/csv_line.hpp"
#include "save/csv/csv_saver.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

#include "csv_nodes.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

// In the "C" locale the fast formatting must give the stream's text exactly.
TEST(CsvLine, ClassicNumbersMatchTheStream) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0, -0.0, 1e-5, 1e16, 0.000123456789, 1234567.891234, -2.5,
                           1e-300, 123456.5, 1.0 / 3.0, std::nan(""), inf, -inf};
  for (const double value : values) {
    for (const int precision : {6, 14, 16}) {
      std::ostringstream written;
      CsvLine line(written);
      line.realField(value, precision);
      line.endLine();
      std::ostringstream expected;
      expected << std::setprecision(precision) << value << '\n';
      EXPECT_EQ(written.str(), expected.str()) << value << " at " << precision;
    }
  }
  std::ostringstream written;
  CsvLine line(written);
  line.setSeparator(",");
  line.unsignedField(18446744073709551615ull);
  line.signedField(-9223372036854775807ll - 1);
  line.textField("plain");
  line.textField("a,b");
  line.textField("say \"hi\"");
  line.textField("two\r\nlines");
  line.complexField(1.5, 2.0);
  line.emptyFields(2);
  const std::size_t lineBytes = line.endLine();
  EXPECT_EQ(lineBytes, written.str().size());
  EXPECT_EQ(written.str(),
            "18446744073709551615,-9223372036854775808,plain,\"a,b\",\"say \"\"hi\"\"\","
            "\"two\r\nlines\",(1.5,2),,\n");
}

// Counts the pieces that reach the stream and the largest one; takes
// `room` bytes at most, as a full disk would.
class PieceCounter : public std::stringbuf {
 public:
  std::streamsize largest = 0;
  std::size_t pieces = 0;
  std::size_t room = std::numeric_limits<std::size_t>::max();

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    ++pieces;
    largest = std::max(largest, size);
    const std::size_t taken = std::min(static_cast<std::size_t>(size), room - taken_);
    taken_ += taken;
    return std::stringbuf::xsputn(data, static_cast<std::streamsize>(taken));
  }

 private:
  std::size_t taken_ = 0;
};

// A line of a long wave is never held in memory: its fields reach the stream
// as they are written, a field at a time.
TEST(CsvLine, FieldsReachTheStreamAsTheyAreWritten) {
  PieceCounter pieces;
  std::ostream out(&pieces);
  CsvLine line(out);
  line.setSeparator(";");
  for (std::uint64_t sample = 0; sample < 1000; ++sample) {
    line.unsignedField(sample);
  }
  line.textField("a;\"b\"");
  const std::string before = pieces.str();
  ASSERT_GE(before.size(), 13u);
  EXPECT_EQ(before.substr(before.size() - 13), "999;\"a;\"\"b\"\"\"");
  EXPECT_LE(pieces.largest, 8);
  const std::size_t lineBytes = line.endLine();
  EXPECT_EQ(lineBytes, before.size() + 1);
  EXPECT_EQ(pieces.str(), before + "\n");
}

// Once the stream has failed, a line tries no more writes: on a full disk each
// would be a failed system call, and a long save would crawl.
TEST(CsvLine, AFailedStreamTakesNoFurtherWrites) {
  PieceCounter full;
  full.room = 10;
  std::ostream out(&full);
  CsvLine line(out);
  for (std::uint64_t sample = 0; sample < 1000; ++sample) {
    line.unsignedField(sample);
  }
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(full.str(), "0; 1; 2; 3");
  EXPECT_LT(full.pieces, 10u);
}

TEST(CsvLine, UnknownLocaleKeepsTheOldOne) {
  std::ostringstream written;
  CsvLine line(written);
  try {
    line.setLocale("xx_NOWHERE.UTF-8");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad locale name");
  }
  EXPECT_EQ(line.localeName(), "C");
  line.realField(0.5);
  line.endLine();
  EXPECT_EQ(written.str(), "0.5\n");
}

TEST(CSVSaver, EmptyMapWritesNothingAndFinishNamesTheMissingFolder) {
  test::TestFolder folder;
  CSVSaver saver(folder.path().string(), "empty", 0, 0, ";", false);
  EXPECT_EQ(saver.write({}, "C"), 0u);
  test::LogCapture log(logging::Severity::trace);
  saver.finish();
  const auto expected = "Directory to write structure.xml does not exist: " +
                        (folder.path() / "empty_000").string();
  EXPECT_TRUE(log.contains(expected)) << log.text();
  EXPECT_FALSE(fs::exists(folder.path() / "empty_000"));
}

// Errors leave the write at once, naming what failed, and no rows are lost silently.
TEST(CSVSaver, FailuresReachTheCaller) {
  test::TestFolder folder;
  CSVSaver::NodeMap nodes;
  nodes["/dev8/demods/0/sample"] =
      test::makeNode<CoreDemodSample>("/dev8/demods/0/sample", {test::demods(0, 2)});
  {
    CSVSaver saver(folder.path().string(), "locale", 0, 0, ";", false);
    EXPECT_THROW(saver.write(nodes, "bad name"), std::runtime_error);
  }
  {
    CSVSaver saver(folder.path().string(), "header", 0, 0, ";", false);
    const auto headerFile = folder.path() / "header_000" / "dev8_demods_0_sample_header_00000.csv";
    fs::create_directories(headerFile);
    try {
      saver.write(nodes, "C");
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("'" + headerFile.string() + "'"), std::string::npos);
    }
  }
  {
    CSVSaver saver(folder.path().string(), "full", 0, 0, ";", false);
    fs::create_directories(folder.path() / "full_000");
    fs::create_symlink("/dev/full", folder.path() / "full_000" / "dev8_demods_0_sample_00000.csv");
    try {
      saver.write(nodes, "C");
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("dev8_demods_0_sample_00000.csv'"), std::string::npos);
    }
  }
}

// A stream saved into again after a full disk: the failed save left rows cut
// short in the data and chunk header files, and the next save's first row ran
// into them; the description, rewritten in place, was left cut short.
TEST(CSVSaver, ASaveThatRunsOutOfRoomLeavesTheEarlierRowsAndDescriptionWhole) {
  test::TestFolder folder;
  CSVSaver saver(folder.path().string(), "stream", 0, 0, ";", false);
  const std::string path = "/dev8/demods/0/sample";
  const auto save = [&](std::uint64_t first, std::size_t count) {
    CSVSaver::NodeMap nodes;
    nodes[path] = test::makeNode<CoreDemodSample>(path, {test::demods(first, count)});
    saver.write(nodes, "C");
  };
  save(10, 2);
  saver.writeStructure();
  const fs::path data = folder.path() / "stream_000" / "dev8_demods_0_sample_00000.csv";
  const fs::path header = folder.path() / "stream_000" / "dev8_demods_0_sample_header_00000.csv";
  const fs::path structure = folder.path() / "stream_000" / "structure.xml";
  const std::string description = test::readFile(structure);
  {
    const test::FileSizeLimit full(std::max(fs::file_size(data), fs::file_size(header)) + 40);
    ASSERT_GT(description.size(), std::max(fs::file_size(data), fs::file_size(header)) + 40);
    EXPECT_THROW(save(100, 500), Exception);
    EXPECT_THROW(saver.writeStructure(), Exception);
  }
  EXPECT_EQ(test::readFile(structure), description);
  EXPECT_EQ(std::distance(fs::directory_iterator(structure.parent_path()), fs::directory_iterator()),
            3);
  save(30, 2);
  // Each line's second field and its count of separators.
  const auto rows = [](const fs::path& file) {
    std::vector<std::pair<std::string, std::size_t>> found;
    std::istringstream text(test::readFile(file));
    for (std::string line; std::getline(text, line);) {
      const std::size_t second = line.find(';') + 1;
      found.emplace_back(line.substr(second, line.find(';', second) - second),
                         std::count(line.begin(), line.end(), ';'));
    }
    return found;
  };
  const auto dataRows = rows(data);
  std::vector<std::string> stamps;
  for (const auto& [stamp, separators] : dataRows) {
    stamps.push_back(stamp);
    EXPECT_EQ(separators, dataRows.front().second) << stamp;
  }
  EXPECT_EQ(stamps, (std::vector<std::string>{"timestamp", "10", "11", "30", "31"}));
  const auto headerRows = rows(header);
  EXPECT_EQ(headerRows.size(), 3u);
  for (const auto& [size, separators] : headerRows) {
    EXPECT_EQ(separators, headerRows.front().second) << size;
  }
}

// A saver that lives on (as the save engine's) and changes its file index
// describes each folder with that folder's files only.
TEST(CSVSaver, NewFileIndexRestartsTheFileLists) {
  test::TestFolder folder;
  CSVSaver saver(folder.path().string(), "engine", 0, 0, ";", false);
  saver.setFileLimits(3, CSVFile::kMaxBytes);
  CSVSaver::NodeMap nodes;
  nodes["/dev8/demods/0/sample"] =
      test::makeNode<CoreDemodSample>("/dev8/demods/0/sample", {test::demods(0, 4)});
  saver.write(nodes, "C");
  const auto& first = saver.structureTree().get_child("root.engine_000.node");
  EXPECT_EQ(first.get<std::string>("files"),
            "dev8_demods_0_sample_00000.csv dev8_demods_0_sample_00001.csv");
  saver.finish();
  saver.fileIndex = 1;
  saver.write(nodes, "C");
  const auto& second = saver.structureTree().get_child("root.engine_001.node");
  EXPECT_EQ(second.get<std::string>("files"),
            "dev8_demods_0_sample_00000.csv dev8_demods_0_sample_00001.csv");
  // The chunk ends in the second data file, so its row is in the second header file.
  EXPECT_EQ(second.get<std::string>("header_files"), "dev8_demods_0_sample_header_00001.csv");
  EXPECT_TRUE(fs::exists(folder.path() / "engine_001" / "dev8_demods_0_sample_header_00001.csv"));
}

TEST(StructureTree, ReplacesByKeyOrAppends) {
  StructureTree tree;
  StructureTree first;
  first.put("<xmlattr>.key", "/a");
  first.put("files", "1");
  StructureTree other;
  other.put("<xmlattr>.key", "/b");
  insertNodeDescription(folderElement(tree, "f_000"), first, "/a");
  insertNodeDescription(folderElement(tree, "f_000"), other, "/b");
  first.put("files", "2");
  insertNodeDescription(folderElement(tree, "f_000"), first, "/a");
  appendNodeDescription(folderElement(tree, "f_000"), first);
  std::vector<std::string> order;
  for (const auto& [name, child] : tree.get_child("root.f_000")) {
    order.push_back(name + child.get<std::string>("<xmlattr>.key") + child.get("files", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"node/b", "node/a2", "node/a2"}));
}

}  // namespace
}  // namespace qvn
