/*
 * Tests the thread that writes queued save requests to disk. A request goes from enqueue() into
 * the queue, and the thread, once started, takes it from there and saves it; an error is logged
 * and also handed to the exception carrier. Tests that look at the queue itself fill it before
 * start(), when nothing can leave it, and the others wait for it to drain before they look at
 * files, log or carrier.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "save/core/save_background.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

#include "csv_nodes.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

class SaveBackgroundTest : public ::testing::Test {
 protected:
  // Joins while the folder and the carrier still exist, since the thread writes into the one and
  // reports to the other.
  ~SaveBackgroundTest() override {
    background->join();
  }

  // Kind 0 is a full save, 3 starts an automatic save series and 2 continues it. Format 1 is CSV.
  SaveSettings settings(std::int32_t kind, std::int32_t format = 1) const {
    SaveSettings s;
    s.fileFormat = format;
    s.kind = kind;
    s.directory = folder.path().string();
    return s;
  }
  // Waits (at most 20 s) until every queued request is written.
  bool drained() const {
    for (int i = 0; i < 20000 && background->pendingCount() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // False after the time limit, so a stuck thread fails the test instead of hanging it.
    return background->pendingCount() == 0;
  }
  bool saved(const std::string& saveFolder, const std::string& file) const {
    return fs::exists(folder.path() / saveFolder / file);
  }

  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<SaveBackground> background =
      SaveBackground::create("SaveBackgroundTest", carrier, "");
};

// One node with a single chunk of two samples, at time stamps 0 and 1.
SaveNodeMap oneDemodNode() {
  SaveNodeMap nodes;
  nodes["/dev8/demods/0/sample"] =
      test::makeNode<CoreDemodSample>("/dev8/demods/0/sample", {test::demods(0, 2)});
  return nodes;
}

TEST_F(SaveBackgroundTest, DropsOnlyTheOldestAutomaticSave) {
  const SaveNodeMap none;
  // The thread is not running yet, so requests pile up and enqueue() returns how many are pending,
  // the new one included.
  EXPECT_EQ(background->enqueue(oneDemodNode(), "full", settings(0), "daq", DeviceType()), 1);
  for (int i = 0; i < 199; ++i) {
    background->enqueue(none, "auto", settings(2), "daq", DeviceType());
  }
  // One full save, 199 automatic ones and this one make 201, still without a drop.
  EXPECT_EQ(background->enqueue(none, "auto", settings(2), "daq", DeviceType()), 201);
  {
    test::LogCapture log(logging::Severity::trace);
    // The count stays at 201 because one older automatic request was dropped to make room for this
    // one.
    EXPECT_EQ(background->enqueue(none, "auto", settings(2), "daq", DeviceType()), 201);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Saving cannot keep up with the volume of data. "
                                  "Dropping oldest save request"}));
  }
  for (int i = 0; i < 300; ++i) {
    background->enqueue(none, "full", settings(0), "daq", DeviceType());
  }
  // Full saves, and the request that starts a series, are queued without any drop: 201 + 300 + 1 =
  // 502.
  EXPECT_EQ(background->enqueue(none, "full", settings(3), "daq", DeviceType()), 502);
  background->start();
  EXPECT_TRUE(drained());
  // The full save queued first was never dropped.
  EXPECT_TRUE(saved("full_000", "dev8_demods_0_sample_00000.csv"));
}

TEST_F(SaveBackgroundTest, AutomaticSavesWriteOnlyNewChunks) {
  auto nodes = oneDemodNode();
  // A reference to the node that the map shares, so a chunk added through it is seen by the later
  // enqueue() calls.
  auto& node = static_cast<qvData<CoreDemodSample>&>(*nodes.begin()->second);
  background->start();
  background->enqueue(nodes, "rec", settings(3), "daq", DeviceType());
  background->enqueue(nodes, "rec", settings(2), "daq", DeviceType());  // nothing new
  auto chunk = std::make_shared<qvDataChunk<CoreDemodSample>>();
  chunk->samples = test::demods(50, 1);
  chunk->header->createdtimestamp = 500;
  node.chunks().push_back(chunk);
  background->enqueue(nodes, "rec", settings(2), "daq", DeviceType());
  background->enqueue(nodes, "rec", settings(2), "daq", DeviceType());  // nothing new
  ASSERT_TRUE(drained());
  std::ifstream in((folder.path() / "rec_autosave_000" / "dev8_demods_0_sample_00000.csv").string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Cuts each line before its second semicolon, which leaves the chunk number and the time
    // stamp.
    lines.push_back(line.substr(0, line.find(';', line.find(';') + 1)));
  }
  // Of the four requests only the first and the third write, each with its own header line. The
  // chunk number runs on through the series, so the added chunk is number 1.
  EXPECT_EQ(lines, (std::vector<std::string>{"chunk;timestamp", "0;0", "0;1", "chunk;timestamp",
                                             "1;50"}));
  // A new series records the last chunks again.
  background->enqueue(nodes, "rec", settings(3), "daq", DeviceType());
  // The new series has already recorded these chunks, so this request finds nothing new.
  background->enqueue(nodes, "rec", settings(2), "daq", DeviceType());
  ASSERT_TRUE(drained());
  EXPECT_TRUE(saved("rec_autosave_001", "dev8_demods_0_sample_00000.csv"));
  // Nodes without chunks are left out of copies of every kind.
  SaveNodeMap empty;
  empty["/dev8/demods/1/sample"] = test::makeNode<CoreDemodSample>("/dev8/demods/1/sample", {});
  EXPECT_NO_THROW(background->enqueue(empty, "e", settings(0), "daq", DeviceType()));
  ASSERT_TRUE(drained());
  EXPECT_FALSE(fs::exists(folder.path() / "e_000"));
}

TEST_F(SaveBackgroundTest, SavesDeviceNodesOnly) {
  SaveNodeMap nodes;
  // Only the first two paths name a device: "dev" in either case followed by a number. "/dev/x"
  // has no number, "/devA/x" has a letter in its place, and "/daq" is no device at all.
  for (const char* path : {"/dev8/demods/0/sample", "/DEV8/demods/1/sample", "/dev/x", "/devA/x",
                           "/daq/grid/mode"}) {
    nodes[path] = test::makeNode<CoreDouble>(path, {{CoreDouble(1, 2.0)}}, false);
  }
  background->start();
  background->enqueueTransfer(nodes, "filter", settings(0), "daq", DeviceType());
  ASSERT_TRUE(drained());
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder.path() / "filter_000")) {
    files.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order. Sorting by character code puts the upper-case "DEV8"
  // first.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"DEV8_demods_1_sample_00000.csv",
                                             "dev8_demods_0_sample_00000.csv", "structure.xml"}));
  // This node was not written, yet it is emptied as well: the transfer takes the chunks before it
  // matters which nodes are saved.
  EXPECT_TRUE(nodes["/dev/x"]->empty());  // transferred: the caller's nodes lose their chunks
}

// The first line of every error record.
std::vector<std::string> errorRecords(const test::LogCapture& log) {
  std::vector<std::string> records;
  for (const std::string& line : log.lines()) {
    const auto at = line.find("[error] ");
    if (at != std::string::npos) {
      // Skips the 8 characters of "[error] ", so that records can be compared from their first
      // word.
      records.push_back(line.substr(at + 8));
    }
  }
  return records;
}

TEST_F(SaveBackgroundTest, EachFailedSaveIsLoggedOnceAndReported) {
  background->start();
  // A regular file named "file" makes it impossible to create the directory "file/sub" below it.
  folder.write("file", "");
  // A link to a missing target is not counted as a save folder, so the save still picks number 000
  // and then fails to create it.
  fs::create_symlink(folder.path() / "nowhere" / "x", folder.path() / "link_000");
  const struct {
    const char* what;
    std::string directory;
    std::string fileName;
    std::int32_t format;
    std::string record;  // the start of the one error record
    std::string error;   // the start of the carried error's text
  } cases[] = {
      // The save thread's own record: the exception described, nothing before it.
      {"no save directory", (folder.path() / "file" / "sub").string(), "a", 1,
       "Exception: Could not create directory '", "Could not create directory '"},
      // A file system error passes through the save entry as it is.
      {"no save folder", folder.path().string(), "link", 1,
       "std::exception: Dynamic exception type: boost::filesystem::filesystem_error",
       "boost::filesystem::create_director"},
      // The save entry's record for an error of its writing steps.
      {"unknown format", folder.path().string(), "bad", 5,
       "Error: Exception: Invalid file format: 5.", "Invalid file format: 5."},
  };
  for (const auto& c : cases) {
    test::LogCapture log(logging::Severity::trace);
    SaveSettings s = settings(0, c.format);
    s.directory = c.directory;
    background->enqueue(oneDemodNode(), c.fileName, s, "daq", DeviceType());
    // Log and carrier are read right after this without further waiting, so a request has to count
    // as pending until its failure is logged and carried.
    ASSERT_TRUE(drained());
    const auto records = errorRecords(log);
    ASSERT_EQ(records.size(), 1u) << c.what << "\n" << log.text();
    // rfind() with start position 0 finds a match only at the very beginning, which makes this a
    // test for a prefix.
    EXPECT_EQ(records[0].rfind(c.record, 0), 0u) << c.what << ": " << records[0];
    const auto pending = carrier.takePending();
    ASSERT_TRUE(pending) << c.what;
    try {
      std::rethrow_exception(pending);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.what << ": " << e.what();
    }
    // Taking the error empties the carrier, and a second one would mean that the same failure was
    // reported twice.
    EXPECT_FALSE(carrier.takePending()) << c.what;
  }
  // The thread goes on with the next request.
  background->enqueue(oneDemodNode(), "good", settings(0), "daq", DeviceType());
  ASSERT_TRUE(drained());
  EXPECT_TRUE(saved("good_000", "dev8_demods_0_sample_00000.csv"));
}

TEST_F(SaveBackgroundTest, StopWritesWhatIsQueuedAndRestarts) {
  // Queued before the thread runs, so join() is called with up to five saves still to be written.
  for (int i = 0; i < 5; ++i) {
    background->enqueue(oneDemodNode(), "stop", settings(0), "daq", DeviceType());
  }
  background->start();
  background->join();
  EXPECT_EQ(background->pendingCount(), 0);
  for (const char* name : {"stop_000", "stop_001", "stop_002", "stop_003", "stop_004"}) {
    EXPECT_TRUE(saved(name, "dev8_demods_0_sample_00000.csv")) << name;
  }
  // A joined saver can be started again and serves new requests.
  background->start();
  background->enqueue(oneDemodNode(), "again", settings(0), "daq", DeviceType());
  ASSERT_TRUE(drained());
  EXPECT_TRUE(saved("again_000", "dev8_demods_0_sample_00000.csv"));
}

}  // namespace
}  // namespace qvn
