#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "save/core/save_interface.hpp"
#include "support/test_folder.hpp"

#include "csv_nodes.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;

SaveSettings csvSettings(std::int32_t kind = 0, std::int32_t format = 1) {
  SaveSettings settings;
  settings.fileFormat = format;
  settings.kind = kind;
  return settings;
}

SaveNodeMap demodNodes(std::size_t chunks) {
  SaveNodeMap nodes;
  auto node = test::makeNode<CoreDemodSample>("/dev8/demods/0/sample", {});
  for (std::size_t i = 0; i < chunks; ++i) {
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
    chunks.push_back(line.substr(0, line.find(';')));
  }
  return chunks;
}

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
  EXPECT_EQ(entry.chunkOffset(), 6u);
  const auto series = fs::path(directory) / "rec_autosave_000";
  EXPECT_EQ(chunkColumn(series / "dev8_demods_0_sample_00000.csv"),
            (std::vector<std::string>{"chunk", "0", "0", "1", "1", "chunk", "2", "2", "chunk", "3",
                                      "3", "4", "4", "5", "5"}));
  entry.save(demodNodes(1), directory, "rec", csvSettings(3), "daq", DeviceType());
  EXPECT_EQ(entry.autosaveFolderIndex(), 1u);
  EXPECT_EQ(entry.chunkOffset(), 1u);
  EXPECT_EQ(chunkColumn(fs::path(directory) / "rec_autosave_001" / "dev8_demods_0_sample_00000.csv"),
            (std::vector<std::string>{"chunk", "0", "0"}));

  entry.save(demodNodes(1), directory, "a/../b", csvSettings(), "daq", DeviceType());
  EXPECT_TRUE(fs::is_directory(fs::path(directory) / "ab_000"));
}

TEST(SaveInterface, UnknownFormatsFailByName) {
  test::TestFolder folder;
  SaveInterface entry("");
  const std::string directory = folder.path().string();
  const struct {
    std::int32_t format;
    std::string message;
  } cases[] = {{5, "Invalid file format: 5."},
               {-1, "Invalid file format: 4294967295."},
               {7, "Invalid file format: 7."}};
  for (const auto& c : cases) {
    EXPECT_EQ(saveFailure(entry, demodNodes(1), directory, "f", csvSettings(0, c.format)), c.message);
  }
  EXPECT_TRUE(fs::is_empty(directory));
  // A directory that cannot be made leaves the entry's directory unchanged.
  folder.write("file", "");
  EXPECT_NE(saveFailure(entry, demodNodes(1), (folder.path() / "file" / "x").string(), "f",
                    csvSettings()),
            "");
  EXPECT_EQ(saveFailure(entry, demodNodes(1), directory, "f", csvSettings()), "");
}

TEST(SaveInterface, MatFormatWritesOneFilePerSaveNumberedOnThroughAnAutosaveSeries) {
  test::TestFolder folder;
  const std::string directory = folder.path().string();
  SaveInterface entry("");
  entry.save(demodNodes(2), directory, "daq", csvSettings(0, 0), "daq", DeviceType());
  const fs::path single = folder.path() / "daq_000" / "daq_00000.mat";
  EXPECT_EQ(test::readFile(single).substr(0, 10), "MATLAB 5.0");
  EXPECT_EQ(entry.chunkOffset(), 1u);

  // An automatic save series writes a file per chunk.
  entry.save(demodNodes(2), directory, "rec", csvSettings(3, 0), "daq", DeviceType());
  EXPECT_EQ(entry.chunkOffset(), 2u);
  entry.save(demodNodes(1), directory, "rec", csvSettings(2, 0), "daq", DeviceType());
  for (const char* name : {"rec_autosave_00000.mat", "rec_autosave_00001.mat", "rec_autosave_00002.mat"}) {
    EXPECT_TRUE(fs::is_regular_file(folder.path() / "rec_autosave_000" / name)) << name;
  }
  EXPECT_EQ(entry.chunkOffset(), 3u);
}

// ZView files are emptied by a save that starts a folder and appended to
// through an automatic save series; SXM files are numbered on through it.
TEST(SaveInterface, ZViewAndSxmFormatsWriteTheirFiles) {
  test::TestFolder folder;
  const std::string directory = folder.path().string();
  SaveInterface entry("");
  entry.setTemplateFolder(folder.path() / "settings");
  fs::create_directories(folder.path() / "settings");
  folder.write("settings/savefile_template.txt", "h\n${counter}\n");
  const auto impedances = [] {
    auto node = test::makeNode<CoreImpedanceSample>("/dev8/imps/0/sample",
                                                    {{CoreImpedanceSample{}}, {CoreImpedanceSample{}}});
    return SaveNodeMap{{node->path(), node}};
  };
  entry.save(impedances(), directory, "z", csvSettings(3, 2), "imp", DeviceType());
  entry.save(impedances(), directory, "z", csvSettings(2, 2), "imp", DeviceType());
  EXPECT_EQ(test::readFile(folder.path() / "z_autosave_000" / "dev8_imps_0_sample_00000.txt"),
            "h\n0\n1\nh\n0\n1\n");
  entry.save(impedances(), directory, "z", csvSettings(0, 2), "imp", DeviceType());
  EXPECT_EQ(test::readFile(folder.path() / "z_000" / "dev8_imps_0_sample_00000.txt"), "h\n0\n1\n");

  const auto grid = [] {
    auto node = test::makeNode<CoreDouble>("/dev8/value", {{CoreDouble(1, 1.0)}}, false);
    node->chunks().front()->header->gridcols = 1;
    node->chunks().front()->header->gridrows = 1;
    return SaveNodeMap{{node->path(), node}};
  };
  entry.save(grid(), directory, "g", csvSettings(3, 3), "daq", DeviceType());
  entry.save(grid(), directory, "g", csvSettings(2, 3), "daq", DeviceType());
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "g_autosave_000" / "dev8_value_00000.sxm"));
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "g_autosave_000" / "dev8_value_00001.sxm"));
  EXPECT_EQ(entry.chunkOffset(), 2u);
}

TEST(SaveInterface, Hdf5FormatCountsPassesAndTakesTheModeWord) {
  test::TestFolder folder;
  const std::string directory = folder.path().string();
  SaveInterface entry("");
  entry.save(demodNodes(2), directory, "daq", csvSettings(0, 4), "daq", DeviceType());
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "daq_000" / "daq_00000.h5"));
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
  entry.save({}, directory, "x", csvSettings(), "daq", DeviceType());
  for (const char* name : {"sweep_000", "sweep_003", "mysweep_007", "sweep_001_old",
                           "sweep_99999999999", "run(1)_004", "a+b_002", "[x_005", "aab_009"}) {
    fs::create_directories(folder.path() / name);
  }
  folder.write("sweep_009", "");
  folder.write("plain_001", "");
  const struct {
    const char* baseName;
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
  EXPECT_TRUE(nodes["/dev8/demods/0/sample"]->empty());
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace qvn
