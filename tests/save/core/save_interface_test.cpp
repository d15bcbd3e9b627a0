/*
 * Tests the save entry, which picks the numbered folder, runs the writer of the chosen format and
 * keeps a running offset through an automatic save series. One entry is used for several saves in
 * a row, because folder number and offset are state that the next save builds on. Kind 3 begins a
 * series in a new folder and kind 2 continues it there. Errors of the writing steps are logged and
 * handed to a sink, while errors in making folders reach the caller as exceptions.
 */
#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "save/core/save_interface.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

#include "csv_nodes.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

// The defaults give a plain CSV save: kind 0, format 1. The other formats used here are 0 for MAT,
// 2 for ZView, 3 for SXM and 4 for HDF5.
SaveSettings csvSettings(std::int32_t kind = 0, std::int32_t format = 1) {
  SaveSettings settings;
  settings.fileFormat = format;
  settings.kind = kind;
  return settings;
}

// Chunk k holds two samples from time stamp 10 * (firstChunk + k) on.
SaveNodeMap demodNodes(std::size_t chunks, std::size_t firstChunk = 0) {
  SaveNodeMap nodes;
  auto node = test::makeNode<CoreDemodSample>("/dev8/demods/0/sample", {});
  for (std::size_t i = firstChunk; i < firstChunk + chunks; ++i) {
    auto chunk = std::make_shared<qvDataChunk<CoreDemodSample>>();
    chunk->samples = test::demods(i * 10, 2);
    node->chunks().push_back(chunk);
  }
  nodes[node->path()] = node;
  return nodes;
}

// The chunk column of a data file.
std::vector<std::string> chunkColumn(const fs::path& file) {
  std::ifstream in(file.string());
  std::vector<std::string> chunks;
  for (std::string line; std::getline(in, line);) {
    // The header line yields the word "chunk", so the result also shows where each save began.
    chunks.push_back(line.substr(0, line.find(';')));
  }
  return chunks;
}

// Returns the text of the exception, or an empty string when save() returns normally. A failure
// that the entry only logs and hands to its sink therefore also gives an empty string.
std::string saveFailure(SaveInterface& entry, const SaveNodeMap& nodes, const std::string& directory,
                    const std::string& fileName, const SaveSettings& settings) {
  try {
    entry.save(nodes, directory, fileName, settings, "daq", DeviceType());
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(SaveInterface, NumbersFoldersAndContinuesAutosaves) {
  test::TestFolder folder;
  const std::string directory = (folder.path() / "new" / "dir").string();
  SaveInterface entry("");
  // A save without nodes still creates the directory and its parents, but no numbered folder in
  // it.
  entry.save({}, directory, "daq", csvSettings(), "daq", DeviceType());
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::is_empty(directory));

  entry.save(demodNodes(1), directory, "daq", csvSettings(), "daq", DeviceType());
  entry.save(demodNodes(1), directory, "daq", csvSettings(), "daq", DeviceType());
  EXPECT_TRUE(fs::is_directory(fs::path(directory) / "daq_000"));
  EXPECT_TRUE(fs::is_directory(fs::path(directory) / "daq_001"));
  EXPECT_EQ(entry.folderIndex(), 1u);

  entry.save(demodNodes(2), directory, "rec", csvSettings(3), "daq", DeviceType());
  entry.save(demodNodes(1), directory, "rec", csvSettings(2), "daq", DeviceType());
  entry.save(demodNodes(3), directory, "rec", csvSettings(2), "daq", DeviceType());
  // The offset counts the chunks of the whole series: 2 + 1 + 3 = 6.
  EXPECT_EQ(entry.chunkOffset(), 6u);
  const auto series = fs::path(directory) / "rec_autosave_000";
  // Each save adds a header line and then two rows per chunk, numbered on from the offset: 0 and
  // 1, then 2, then 3 to 5.
  EXPECT_EQ(chunkColumn(series / "dev8_demods_0_sample_00000.csv"),
            (std::vector<std::string>{"chunk", "0", "0", "1", "1", "chunk", "2", "2", "chunk", "3",
                                      "3", "4", "4", "5", "5"}));
  // Starting a new series takes the next folder and begins the offset again, so one chunk leaves
  // it at 1.
  entry.save(demodNodes(1), directory, "rec", csvSettings(3), "daq", DeviceType());
  EXPECT_EQ(entry.autosaveFolderIndex(), 1u);
  EXPECT_EQ(entry.chunkOffset(), 1u);
  EXPECT_EQ(chunkColumn(fs::path(directory) / "rec_autosave_001" / "dev8_demods_0_sample_00000.csv"),
            (std::vector<std::string>{"chunk", "0", "0"}));

  // Slashes and ".." are removed from the name, leaving "ab", so the folder stays directly below
  // the save directory.
  entry.save(demodNodes(1), directory, "a/../b", csvSettings(), "daq", DeviceType());
  EXPECT_TRUE(fs::is_directory(fs::path(directory) / "ab_000"));
}

SaveNodeMap impedanceNodes() {
  // Two chunks with one sample each, so a counter that restarted with every chunk would show in
  // the output.
  auto node = test::makeNode<CoreImpedanceSample>(
      "/dev8/imps/0/sample", {{CoreImpedanceSample{}}, {CoreImpedanceSample{}}});
  return SaveNodeMap{{node->path(), node}};
}

SaveNodeMap gridNodes() {
  auto node = test::makeNode<CoreDouble>("/dev8/value", {{CoreDouble(1, 1.0)}}, false);
  // The header describes the single sample as a grid of one column and one row, the form in which
  // the SXM saves here get their data.
  node->chunks().front()->header->gridcols = 1;
  node->chunks().front()->header->gridrows = 1;
  return SaveNodeMap{{node->path(), node}};
}

TEST(SaveInterface, WriteErrorsAreLoggedAndHandedOnAndFolderErrorsPassThrough) {
  test::TestFolder folder;
  SaveInterface entry("");
  // Keeps the template used by the ZView format inside the test folder.
  entry.setTemplateFolder(folder.path() / "settings");
  std::vector<std::string> handed;
  entry.setFailureSink([&handed](const std::exception_ptr& failure) {
    try {
      // Only the library's own Exception is collected; an error of another type would leave the
      // sink and show up in the test.
      std::rethrow_exception(failure);
    } catch (const Exception& e) {
      handed.push_back(e.what());
    }
  });
  const std::string directory = folder.path().string();
  // An unknown format ends the save with one error record and returns.
  const struct {
    std::int32_t format;
    std::string message;
  } unknown[] = {{5, "Invalid file format: 5."},
                 {-1, "Invalid file format: 4294967295."},
                 {7, "Invalid file format: 7."}};
  for (const auto& c : unknown) {
    test::LogCapture log(logging::Severity::trace);
    handed.clear();
    // The empty string shows that save() returned normally; the failure is visible only in the log
    // and the sink.
    EXPECT_EQ(saveFailure(entry, demodNodes(1), directory, "f", csvSettings(0, c.format)), "");
    const auto records = log.messages();
    ASSERT_GE(records.size(), 2u) << log.text();
    EXPECT_EQ(records[0], "Error: Exception: " + c.message);
    EXPECT_EQ(records[1].rfind("Source: ", 0), 0u) << records[1];
    EXPECT_NE(records[1].find("save_interface.cpp:"), std::string::npos) << records[1];
    EXPECT_EQ(handed, std::vector<std::string>{c.message});
  }
  // An unknown format is refused before any save folder is made.
  EXPECT_TRUE(fs::is_empty(directory));

  // A writer whose save folder cannot be made raises the file system's error
  // as it is (operation, reason, path); the entry logs nothing of it.
  const struct {
    std::int32_t format;
    // Each format gets nodes that its writer takes, so that the save gets as far as making its
    // folder.
    SaveNodeMap nodes;
  } writers[] = {{0, demodNodes(1)}, {1, demodNodes(1)}, {2, impedanceNodes()},
                 {3, gridNodes()},   {4, demodNodes(1)}};
  for (const auto& c : writers) {
    const std::string base = "w" + std::to_string(c.format);
    const fs::path blocked = folder.path() / (base + "_000");
    // The dangling link does not count as an existing folder, so the entry picks number 000, and
    // creating the folder then fails because the name is taken.
    fs::create_symlink(folder.path() / "nowhere" / "x", blocked);
    test::LogCapture log(logging::Severity::trace);
    handed.clear();
    try {
      entry.save(c.nodes, directory, base, csvSettings(0, c.format), "daq", DeviceType());
      ADD_FAILURE() << "no error for format " << c.format;
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), boost::system::errc::file_exists) << c.format;
      EXPECT_EQ(e.path1(), blocked) << c.format;
      // The shortened word matches both create_directory and create_directories, since either may
      // be the call that fails.
      EXPECT_NE(std::string(e.what()).find("create_director"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(handed.empty()) << c.format;
    EXPECT_FALSE(log.contains("Error: ")) << log.text();
  }

  // A directory that cannot be made raises before anything else and leaves
  // the entry's directory unchanged.
  folder.write("file", "");
  EXPECT_EQ(saveFailure(entry, demodNodes(1), (folder.path() / "file" / "x").string(), "f",
                        csvSettings())
                .rfind("Could not create directory '", 0),
            0u);
  // The same entry saves normally again after the failure.
  EXPECT_EQ(saveFailure(entry, demodNodes(1), directory, "f", csvSettings()), "");
  EXPECT_TRUE(fs::is_directory(folder.path() / "f_000"));
}

TEST(SaveInterface, MatFormatWritesOneFilePerSaveNumberedOnThroughAnAutosaveSeries) {
  test::TestFolder folder;
  const std::string directory = folder.path().string();
  SaveInterface entry("");
  entry.save(demodNodes(2), directory, "daq", csvSettings(0, 0), "daq", DeviceType());
  const fs::path single = folder.path() / "daq_000" / "daq_00000.mat";
  EXPECT_EQ(test::readFile(single).substr(0, 10), "MATLAB 5.0");
  // A single save puts both chunks into one file, and for MAT the offset counts files, not chunks.
  EXPECT_EQ(entry.chunkOffset(), 1u);

  // An automatic save series writes a file per chunk.
  entry.save(demodNodes(2), directory, "rec", csvSettings(3, 0), "daq", DeviceType());
  EXPECT_EQ(entry.chunkOffset(), 2u);
  entry.save(demodNodes(1), directory, "rec", csvSettings(2, 0), "daq", DeviceType());
  for (const char* name : {"rec_autosave_00000.mat", "rec_autosave_00001.mat", "rec_autosave_00002.mat"}) {
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "rec_autosave_000" / name)) << name;
  }
  // Two files from the first save of the series and one from the second.
  EXPECT_EQ(entry.chunkOffset(), 3u);
}

// Guards against a continued series writing over the files of a save that
// failed part-way: every file written counts, not only whole saves.
TEST(SaveInterface, MatAutosaveFailingPartWayKeepsTheFilesItWrote) {
  test::TestFolder folder;
  const std::string directory = folder.path().string();
  const fs::path series = folder.path() / "rec_autosave_000";
  const auto file = [&series](int number) {
    return series / ("rec_autosave_0000" + std::to_string(number) + ".mat");
  };
  SaveInterface entry("");
  entry.save(demodNodes(2, 0), directory, "rec", csvSettings(3, 0), "daq", DeviceType());
  // A directory in the place of file 3 makes creating that file fail, while files 0 to 2 are
  // unaffected.
  fs::create_directories(file(3));
  {
    test::LogCapture log(logging::Severity::error);
    // The three chunks are due for files 2, 3 and 4. File 2 is written, file 3 fails and file 4 is
    // never reached, so the offset ends at 3.
    entry.save(demodNodes(3, 2), directory, "rec", csvSettings(2, 0), "daq", DeviceType());
    EXPECT_TRUE(log.contains("Cannot create MAT file '" + file(3).string())) << log.text();
  }
  EXPECT_EQ(entry.chunkOffset(), 3u);
  const std::string written = test::readFile(file(2));
  fs::remove(file(3));

  // With the obstacle gone, the single chunk goes into file 3. Had the offset stayed at 2 after
  // the failed save, this would replace file 2.
  entry.save(demodNodes(1, 5), directory, "rec", csvSettings(2, 0), "daq", DeviceType());
  // Comparing inside EXPECT_TRUE keeps the binary content of the files out of a failure message.
  EXPECT_TRUE(test::readFile(file(2)) == written) << "the continued save wrote over " << file(2);
  EXPECT_TRUE(fs::is_regular_file(file(3)));
  EXPECT_FALSE(fs::exists(file(4)));
  EXPECT_EQ(entry.chunkOffset(), 4u);
}

// ZView files are emptied by a save that starts a folder and appended to
// through an automatic save series; SXM files are numbered on through it.
TEST(SaveInterface, ZViewAndSxmFormatsWriteTheirFiles) {
  test::TestFolder folder;
  const std::string directory = folder.path().string();
  SaveInterface entry("");
  entry.setTemplateFolder(folder.path() / "settings");
  fs::create_directories(folder.path() / "settings");
  // The last line, "${counter}", is the row written per sample, and "h" is the header written once
  // per save.
  folder.write("settings/savefile_template.txt", "h\n${counter}\n");
  entry.save(impedanceNodes(), directory, "z", csvSettings(3, 2), "imp", DeviceType());
  entry.save(impedanceNodes(), directory, "z", csvSettings(2, 2), "imp", DeviceType());
  // The counter runs across both chunks of a save, 0 and 1, and begins again at 0 with the next
  // save, which appends its own header.
  EXPECT_EQ(test::readFile(folder.path() / "z_autosave_000" / "dev8_imps_0_sample_00000.txt"),
            "h\n0\n1\nh\n0\n1\n");
  entry.save(impedanceNodes(), directory, "z", csvSettings(0, 2), "imp", DeviceType());
  EXPECT_EQ(test::readFile(folder.path() / "z_000" / "dev8_imps_0_sample_00000.txt"), "h\n0\n1\n");

  entry.save(gridNodes(), directory, "g", csvSettings(3, 3), "daq", DeviceType());
  entry.save(gridNodes(), directory, "g", csvSettings(2, 3), "daq", DeviceType());
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "g_autosave_000" / "dev8_value_00000.sxm"));
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "g_autosave_000" / "dev8_value_00001.sxm"));
  // One file for each of the two saves in the series.
  EXPECT_EQ(entry.chunkOffset(), 2u);
}

TEST(SaveInterface, Hdf5FormatCountsPassesAndTakesTheModeWord) {
  test::TestFolder folder;
  const std::string directory = folder.path().string();
  SaveInterface entry("");
  entry.save(demodNodes(2), directory, "daq", csvSettings(0, 4), "daq", DeviceType());
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "daq_000" / "daq_00000.h5"));
  // Here the offset is 2 although there is a single file, because it counts the passes over the
  // chunks; the same two chunks in MAT format give 1.
  EXPECT_EQ(entry.chunkOffset(), 2u);

  // Mode 1 in an automatic-save series: a file per pass, numbered on.
  SaveSettings settings = csvSettings(3, 4);
  settings.flags = 1;
  entry.save(demodNodes(1), directory, "rec", settings, "daq", DeviceType());
  settings.kind = 2;
  entry.save(demodNodes(1), directory, "rec", settings, "daq", DeviceType());
  for (const char* name : {"rec_autosave_00000.h5", "rec_autosave_00001.h5"}) {
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "rec_autosave_000" / name)) << name;
  }
  EXPECT_EQ(entry.chunkOffset(), 2u);
}

TEST(SaveInterface, FolderNumbersTakeTheBaseNameLiterally) {
  test::TestFolder folder;
  SaveInterface entry("");
  const std::string directory = folder.path().string();
  // Saving nothing sets the directory that the entry searches, without adding a numbered folder to
  // it.
  entry.save({}, directory, "x", csvSettings(), "daq", DeviceType());
  for (const char* name : {"sweep_000", "sweep_003", "mysweep_007", "sweep_001_old",
                           "sweep_99999999999", "run(1)_004", "a+b_002", "[x_005", "aab_009"}) {
    fs::create_directories(folder.path() / name);
  }
  // Regular files do not count: otherwise "sweep" would give 10 and "plain" would give 2.
  folder.write("sweep_009", "");
  folder.write("plain_001", "");
  const struct {
    const char* baseName;
    // A folder counts if its name ends in the base name and a number, so "mysweep_007" makes 8 the
    // next for "sweep". The overlong 99999999999 is passed over. The special characters stand for
    // themselves: read as a pattern, "a+b" would also match "aab_009" and give 10 instead of 3.
    std::uint64_t next;
  } cases[] = {{"sweep", 8}, {"run(1)", 5}, {"a+b", 3}, {"[x", 6}, {"plain", 0}, {"none", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(entry.nextFolderIndex(c.baseName), c.next) << c.baseName;
  }
}

TEST(SaveInterface, SplitByChunkGivesOneMapPerChunkIndex) {
  SaveNodeMap nodes = demodNodes(3);
  auto other = test::makeNode<CoreDouble>("/dev8/double", {{CoreDouble(1, 1.0)}}, false);
  nodes["/dev8/double"] = other;
  // Map k takes chunk k of every node that has one. The demodulator node has three chunks and the
  // other node one, hence the sizes 2, 1 and 1.
  const auto maps = splitByChunk(nodes);
  ASSERT_EQ(maps.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& map : maps) {
    sizes.push_back(map.size());
    for (const auto& [path, node] : map) {
      EXPECT_EQ(node->chunkCount(), 1u) << path;
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
  // The chunks are moved into the new maps, not copied, so the nodes passed in end up empty.
  EXPECT_TRUE(nodes["/dev8/demods/0/sample"]->empty());
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace qvn
