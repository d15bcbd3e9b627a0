/*
 * Drives HDF5FileCreator against real files in temporary folders and checks paths, appended data
 * and what a failure leaves behind. The usual order is to make the folder, open the file, write
 * columns and attributes, then close; opening an existing file again appends to it. After a failed
 * save the tests call dropFile before they use the creator again. The last test looks at path
 * lookup inside an open file.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/filesystem/operations.hpp>

#include "foundation/filesystem/directories.hpp"
#include "save/hdf5/hdf5_file_creator.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

// Works for one-dimensional datasets only: the library writes one size per dimension, and there is
// room for one here.
std::uint64_t extent(hid_t file, const std::string& path) {
  const hdf5::DataSet dataSet(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
  const hdf5::DataSpace space(H5Dget_space(dataSet.id()));
  hsize_t size = 0;
  H5Sget_simple_extent_dims(space.id(), &size, nullptr);
  return size;
}

// Saves of different modules run on their own threads at once.
TEST(HDF5FileCreator, TwoThreadsWriteTwoFilesAtOnce) {
  test::TestFolder folder;
  // Each thread has its own creator and base name, so the two share the parent folder and the HDF5
  // library but no file.
  const auto write = [&](const std::string& base) {
    HDF5FileCreator creator(folder.path().string(), base, 0, base, 0, false, "m", DeviceType());
    // Needed before openFile, which fails when the folder is missing.
    makeDirectories(creator.folderPath());
    creator.singleChunk = true;
    for (int pass = 0; pass < 20; ++pass) {
      creator.openFile();
      creator.writeColumns("/000/dev/x", ColumnMap<double>{{"v", std::vector<double>(50, pass)}}, 1);
      creator.writeFileAttributes();
      creator.closeFile();
    }
  };
  std::thread first(write, "a");
  std::thread second(write, "b");
  first.join();
  second.join();
  for (const std::string base : {"a", "b"}) {
    HDF5FileCreator reader(folder.path().string(), base, 0, base, 0, false, "m", DeviceType());
    reader.openFile();
    // Each of the 20 passes reopens the file and appends 50 values to the same dataset, so 1000
    // shows that no pass was lost or overwrote another.
    EXPECT_EQ(extent(reader.file(), "/000/dev/x/v"), 1000U) << base;
    reader.closeFile();
  }
}

// The index is padded to three digits and the file number to five. Longer numbers are written in
// full: index 1234 gives "_1234" and number 123456 gives "_123456". The last case expects a
// numeric character reference in the base name to appear in its named form.
TEST(HDF5FileCreator, NamesFoldersAndFilesByIndexAndNumber) {
  const struct {
    std::string base;
    std::uint64_t index;
    std::uint64_t number;
    std::string path;
  } cases[] = {
      {"stream", 0, 0, "/d/stream_000/stream_00000.h5"},
      {"sweep", 7, 42, "/d/sweep_007/sweep_00042.h5"},
      {"sweep", 1234, 123456, "/d/sweep_1234/sweep_123456.h5"},
      {"a&#x26;b", 1, 1, "/d/a&amp;b_001/a&amp;b_00001.h5"},
  };
  for (const auto& c : cases) {
    HDF5FileCreator creator("/d", c.base, c.index, c.base, c.number, false, "m", DeviceType());
    EXPECT_EQ(creator.filePath(), c.path);
  }
  // The folder follows the index; the file number carries over.
  HDF5FileCreator creator("/d", "s", 0, "s", 3, false, "m", DeviceType());
  creator.setFileIndex(2);
  EXPECT_EQ(creator.filePath(), "/d/s_002/s_00003.h5");
}

TEST(HDF5FileCreator, FailuresNameTheFileAndReleaseIt) {
  test::TestFolder folder;
  HDF5FileCreator creator(folder.path().string(), "f", 0, "f", 0, false, "m", DeviceType());
  // Asking for the handle before openFile raises instead of returning an invalid id.
  EXPECT_THROW(creator.file(), hdf5::FileException);
  // No folder: the create fails, naming the path, and holds nothing.
  try {
    creator.openFile();
    FAIL() << "opened a file in a missing folder";
  } catch (const hdf5::FileException& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to create file '" + creator.filePath() + "': ("),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(creator.hasFile());
  makeDirectories(creator.folderPath());
  // The path now exists but its content is not HDF5, so this open fails for another reason than
  // the missing folder.
  folder.write("f_000/f_00000.h5", "not an HDF5 file");
  EXPECT_THROW(creator.openFile(), hdf5::FileException);
  // Moves on to f_00001.h5, which does not exist yet. That the open succeeds shows the creator is
  // usable after two failures.
  ++creator.fileNumber;
  creator.openFile();
  EXPECT_TRUE(creator.hasFile());
  creator.closeFile();
  EXPECT_FALSE(creator.hasFile());
}

// The library rewrites an earlier file's metadata in place as it appends: a
// save that ran out of room left the file damaged, losing the earlier saves,
// and a new file cut short.
TEST(HDF5FileCreator, AnAppendThatRunsOutOfRoomLeavesTheEarlierFileWhole) {
  test::TestFolder folder;
  HDF5FileCreator creator(folder.path().string(), "f", 0, "f", 0, false, "m", DeviceType());
  makeDirectories(creator.folderPath());
  creator.singleChunk = true;
  const auto save = [&](const std::string& group, std::size_t count, double value) {
    creator.openFile();
    creator.writeColumns(group, ColumnMap<double>{{"v", std::vector<double>(count, value)}}, 1);
    creator.writeFileAttributes();
    creator.closeFile();
  };
  save("/000/dev/x", 50, 1.0);
  const std::string earlier = test::readFile(creator.filePath());
  // Bytes allowed beyond the earlier file's size. The save needs 100000 doubles, 800000 bytes, so
  // all three limits stop it, but after different amounts have been written.
  for (const std::size_t room : {0, 2000, 20000}) {
    // The first group appends to the existing dataset; the second has to add new groups and a new
    // dataset to the same file.
    for (const std::string group : {"/000/dev/x", "/001/dev/x"}) {
      {
        // The limit lives in its own block, so it has ended before the file is read back and
        // before later saves.
        const test::FileSizeLimit full(earlier.size() + room);
        EXPECT_THROW(save(group, 100000, 2.0), hdf5::HDF5Exception) << room << group;
        creator.dropFile();
        // With the next number the same save starts a new file. When that fails, dropFile must
        // leave no partial file at the path.
        ++creator.fileNumber;
        EXPECT_THROW(save(group, 100000, 2.0), hdf5::HDF5Exception) << room << group;
        creator.dropFile();
        EXPECT_FALSE(boost::filesystem::exists(creator.filePath())) << room << group;
        // Back to the earlier file, which the comparison below and the next round use.
        --creator.fileNumber;
      }
      // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
      EXPECT_TRUE(test::readFile(creator.filePath()) == earlier) << room << group;
    }
  }
  // The file takes the next save as if none had failed.
  save("/000/dev/x", 50, 3.0);
  creator.openFile();
  // 50 values from the first save and 50 from the last; the failed saves between them added none.
  EXPECT_EQ(extent(creator.file(), "/000/dev/x/v"), 100U);
  std::vector<double> values(100);
  {
    // The block ends the dataset object's life before closeFile is called.
    const hdf5::DataSet dataSet(H5Dopen2(creator.file(), "/000/dev/x/v", H5P_DEFAULT));
    EXPECT_GE(H5Dread(dataSet.id(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                      values.data()),
              0);
  }
  creator.closeFile();
  // The ends of the column show the order: earlier values stay in front and the new ones follow.
  EXPECT_EQ(values.front(), 1.0);
  EXPECT_EQ(values.back(), 3.0);
}

// Missing groups on the way, or a dataset on the way, answer false; only a
// file whose root cannot be looked at raises.
TEST(HDF5Objects, LinkExistsAlongAPath) {
  test::TestFolder folder;
  HDF5FileCreator creator(folder.path().string(), "l", 0, "l", 0, false, "m", DeviceType());
  makeDirectories(creator.folderPath());
  creator.singleChunk = true;
  creator.openFile();
  creator.writeColumns("/000/dev/x", ColumnMap<double>{{"v", {1.0}}}, 1);
  const hid_t file = creator.file();
  const struct {
    const char* path;
    bool exists;
  } cases[] = {
      {"/", true},           {"/000", true},      {"/000/dev/x", true},    {"/000/dev/x/v", true},
      {"/000/dev//x", true}, {"/000/dev/y", false}, {"/000/no/x/v", false}, {"/001", false},
      {"/000/dev/x/v/w", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hdf5::linkExists(file, c.path), c.exists) << c.path;
  }
  // Asked again after the paths that do not exist, to show that those misses leave the file handle
  // usable.
  EXPECT_TRUE(hdf5::linkExists(file, "/000/dev/x/v"));
  try {
    hdf5::linkExists(H5I_INVALID_HID, "/000");
    ADD_FAILURE() << "no exception";
  } catch (const hdf5::GroupException& e) {
    // rfind with position 0 tests for a prefix; the text after the bracket comes from the failure
    // and is not compared.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid link for exist() (", 0), 0U) << e.what();
  }
  creator.closeFile();
}

}  // namespace
}  // namespace qvn
