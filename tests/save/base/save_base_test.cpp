/*
 * Exercises the base layer of saving: names, numbered folders and files, the buffer that stages
 * output, and the text template. The file tests drive SaveFileBase through a small line writer,
 * which opens the file on demand, writes, counts the line and then updates the size. Closing a
 * file and finishing it are different steps: after close() the next line can extend the same file,
 * while closeFile() moves on to the next file number. Each test that writes does so in a temporary
 * folder of its own.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "save/base/save_file_base.hpp"
#include "save/base/save_naming.hpp"
#include "save/base/save_template.hpp"
#include "save/base/staging_buffer.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;
using test::readFile;
using test::TestFolder;

TEST(SaveNaming, NamesOfFoldersAndFiles) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Numbers are padded, not cut: folder numbers to three digits and file numbers to five, so 1000
  // gives "sweep_1000". Character references are decoded first ("&#77;" is M, "&#x3bc;" is the two
  // UTF-8 bytes of a Greek mu), while a bare & or < comes out escaped. A code outside a table
  // falls back to a fixed name, as 9 does to "forward".
  const Case cases[] = {
      {makeIndexedName("sweep", 7), "sweep_007"},
      {makeIndexedName("sweep", 1000), "sweep_1000"},
      {makeSequenceFileName("a", 42, "txt"), "a_00042.txt"},
      {makeSequenceFileName("a", 123456, "csv"), "a_123456.csv"},
      {makeIndexedName("&#77;e&#x3bc;", 0), "Me\xce\xbc_000"},
      {makeIndexedName("a&b<c", 1), "a&amp;b&lt;c_001"},
      {makeSequenceFileName("a&b<c", 1, "csv"), "a&amp;b&lt;c_00001.csv"},
      {makeFileStem("/dev8/scopes/0/wave/"), "dev8_scopes_0_wave"},
      {makeFileStem("/dev8/a.b"), "dev8_a_b"},
      {makeFileStem("//x//"), "x"},
      {makeFileStem("/"), ""},
      {gridDirectionName(0), "forward"},
      {gridDirectionName(1), "reverse"},
      {gridDirectionName(2), "bidirectional"},
      {gridDirectionName(9), "forward"},
      {interpolationName(0), "off"},
      {interpolationName(1), "nearest"},
      {interpolationName(2), "linear"},
      {interpolationName(3), "lanczos"},
      {interpolationName(4), "exact"},
      {interpolationName(5), "nearest"},
      {gridOperationName(0), "replace"},
      {gridOperationName(1), "average"},
      {gridOperationName(2), "stdev"},
      {gridOperationName(3), "replace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
}

// A writer of plain lines on the file base.
class LineFile : public SaveFileBase {
 public:
  // The node path supplies the stem of the data file, dev8_demods_0_sample, while fileName becomes
  // the base of the numbered folder.
  LineFile(const fs::path& directory, const std::string& fileName)
      : SaveFileBase("/dev8/demods/0/sample", directory.string(), fileName, "csv") {}
  // Asks for an open file before each line, which is what lets a test write on after close() or
  // closeFile(). The size is updated last so that it includes the line just written.
  void line(const std::string& text) {
    openFile(false);
    stream() << text << '\n';
    ++lineCounter();
    updateSize();
  }
};

std::string dataFile(const TestFolder& folder, const std::string& saveFolder, int number) {
  return readFile(folder.path() / saveFolder /
                  makeSequenceFileName("dev8_demods_0_sample", number, "csv"));
}

// A series of saves reuses one buffer's pages instead of taking fresh ones.
TEST(StagingBuffer, ReleasedMemoryServesTheNextBufferOnce) {
  char* released = nullptr;
  {
    StagingBuffer first;
    first.reserve(1 << 20);
    // Growing from 1 MiB to 3 MiB may move the block, so only the pointer of the last call is kept
    // for the comparison below.
    released = first.reserve(3 << 20);
    // Touching the first and last byte shows that the whole 3 MiB range can be written.
    released[0] = 1;
    released[(3 << 20) - 1] = 2;
  }
  StagingBuffer second;
  // The released 3 MiB block is large enough for a request of 2 MiB, so the same address comes
  // back.
  EXPECT_EQ(second.reserve(2 << 20), released);
  StagingBuffer third;
  // The second buffer is still alive and holds the released block, so the third has to get other
  // memory. Handing the block out twice would let two buffers overwrite each other.
  EXPECT_NE(third.reserve(1 << 20), released);
  // The start of a buffer lies on a 2 MiB boundary, even for a request of only 1 MiB.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(third.reserve(1 << 20)) % (2 << 20), 0u);
}

TEST(SaveFileBase, CountsFilesAndBytesPerFolder) {
  TestFolder folder;
  LineFile file(folder.path(), "sweep");
  file.setTruncate(false);
  EXPECT_EQ(file.folderName(), "sweep_000");
  EXPECT_EQ(file.filePath(""), (folder.path() / "sweep_000" / "dev8_demods_0_sample_00000.csv").string());
  EXPECT_EQ(file.fileName("_header"), "dev8_demods_0_sample_header_00000.csv");

  file.line("abc");
  file.close();  // the next line appends to the same file
  file.line("de");
  // "abc\n" has 4 bytes and "de\n" has 3; the sum runs on across close().
  EXPECT_EQ(file.totalBytes(), 7u);
  file.setFileIndex(0);  // the same index keeps the open file
  EXPECT_TRUE(file.isOpen());
  file.closeFile();
  EXPECT_EQ(file.finishedFileCount(), 1u);
  file.line("f");
  // The total belongs to the folder, not to the file: 7 bytes of file 0 plus 2 of file 1.
  EXPECT_EQ(file.totalBytes(), 9u);
  file.closeFile();
  file.closeFile();  // nothing open: still counts a finished file
  // One each for the file with "abc", the file with "f" and the close without an open file. The
  // count is also the number of the next file, so number 2 is skipped on disk.
  EXPECT_EQ(file.finishedFileCount(), 3u);
  EXPECT_EQ(file.fileName(""), "dev8_demods_0_sample_00003.csv");
  EXPECT_EQ(dataFile(folder, "sweep_000", 0), "abc\nde\n");
  EXPECT_EQ(dataFile(folder, "sweep_000", 1), "f\n");

  file.line("g");
  file.setFileIndex(2);  // closes; the next data file is number 0 of sweep_002
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(file.totalBytes(), 0u);
  file.line("h");
  file.close();
  EXPECT_EQ(dataFile(folder, "sweep_002", 0), "h\n");
  EXPECT_EQ(file.totalBytes(), 2u);
  file.resetSizes();
  EXPECT_EQ(file.totalBytes(), 0u);
}

TEST(SaveFileBase, TruncateEmptiesAndAppendExtends) {
  TestFolder folder;
  // The appending pass runs first, on an empty folder, so its result does not depend on the mode a
  // new writer starts with.
  for (const bool truncate : {false, true}) {
    {
      // The inner scope destroys the first writer, so its line is on disk before the second one
      // opens the same file.
      LineFile file(folder.path(), "t");
      file.line("first");
    }
    LineFile file(folder.path(), "t");
    file.setTruncate(truncate);
    file.line("second");
    file.close();
    EXPECT_EQ(dataFile(folder, "t_000", 0), truncate ? "second\n" : "first\nsecond\n")
        << truncate;
  }
}

TEST(SaveFileBase, FilesThatCannotBeWrittenRaiseNamingTheFile) {
  TestFolder folder;
  LineFile blocked(folder.path(), "blocked");
  fs::create_directories(blocked.filePath(""));  // a directory where the data file goes
  try {
    blocked.line("x");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("'" + blocked.filePath("") + "'"), std::string::npos) << e.what();
  }

  LineFile full(folder.path(), "full");
  full.ensureDirectory();
  // /dev/full can be opened, but writing to it fails for lack of space. The short line waits in
  // the stream's buffer, so line() succeeds and the error appears when the file is closed.
  fs::create_symlink("/dev/full", full.filePath(""));
  full.line("lost");
  // Taken before closing, because closeFile() advances the file number even when it fails;
  // afterwards filePath() would name the next file.
  const auto lostPath = full.filePath("");
  try {
    full.closeFile();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write file '" + lostPath + "'.");
  }
  EXPECT_FALSE(full.isOpen());
  EXPECT_EQ(full.finishedFileCount(), 1u);
}

// An appended file whose write failed kept the line cut short by the full
// disk, and the next save's first line ran into it.
TEST(SaveFileBase, AnAppendThatRunsOutOfRoomLeavesTheEarlierLinesWhole) {
  TestFolder folder;
  LineFile file(folder.path(), "s");
  file.setTruncate(false);
  file.line("first");
  file.close();
  {
    // "first\n" takes 6 of the 10 bytes, so only a part of the second line fits. The limit ends
    // with this scope, which leaves room for the third line.
    const test::FileSizeLimit full(10);
    file.line("second, longer than the room left");
    EXPECT_THROW(file.close(), Exception);
  }
  file.line("third");
  file.close();
  EXPECT_EQ(dataFile(folder, "s_000", 0), "first\nthird\n");
}

TEST(SaveTemplate, SplitsTheLastLineOff) {
  struct Case {
    std::string text;
    std::string header;
    std::string row;
  };
  // The last line becomes the row and everything before it the header. A row without a line end
  // gets one, an empty text stays empty, and in "h1\n\n" the last line is the empty one. Line ends
  // of the form \r\n are kept.
  const Case cases[] = {
      {"", "", ""},
      {"only ${x}", "", "only ${x}\n"},
      {"only\n", "", "only\n"},
      {"h1\nh2\nrow\n", "h1\nh2\n", "row\n"},
      {"h1\n\n", "h1\n", "\n"},
      {"h1\r\nrow\r\n", "h1\r\n", "row\r\n"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseSaveTemplate(c.text);
    EXPECT_EQ(parsed.header, c.header) << c.text;
    EXPECT_EQ(parsed.row, c.row) << c.text;
  }
}

TEST(SaveTemplate, DefaultIsCreatedOnceAndNeverRewritten) {
  TestFolder folder;
  // The settings folder does not exist yet, so loading has to create it along with the file.
  const auto path = folder.path() / "settings" / "savefile_template.txt";
  {
    test::LogCapture log(logging::Severity::trace);
    const auto loaded = loadSaveTemplate("head\nrow\n", path, false);
    EXPECT_EQ(loaded.header, "head\n");
    EXPECT_EQ(loaded.row, "row\n");
    EXPECT_TRUE(log.contains("Creating default save template in " + path.string()));
  }
  // The temporary stream closes at the end of this statement, so the edit is on disk before the
  // template is loaded again.
  std::ofstream(path.string()) << "edited\n";
  test::LogCapture log(logging::Severity::trace);
  const auto loaded = loadSaveTemplate("head\nrow\n", path, false);
  EXPECT_EQ(loaded.row, "edited\n");
  EXPECT_EQ(readFile(path), "edited\n");
  EXPECT_TRUE(log.lines().empty());
}

TEST(SaveTemplate, UnreadableOrUnwritableTemplateNamesThePath) {
  TestFolder folder;
  const auto directory = folder.path() / "is_a_directory";
  fs::create_directories(directory);
  // The path exists, so this is a failure to read and not a missing template that a default could
  // replace.
  EXPECT_THROW(loadSaveTemplate("x\n", directory, false), Exception);
  const auto blocked = folder.path() / "file" / "template.txt";
  // A regular file stands where the template's parent folder would have to be made.
  folder.write("file", "");
  try {
    createDefaultSaveTemplate("x\n", blocked, false);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("file"), std::string::npos) << e.what();
  }
}

// A template file is read whole: one past the bound is refused by its size
// (a sparse file, so that no disk is spent), where it used to fill memory.
TEST(SaveTemplate, ATemplateOverItsBoundIsRefusedByName) {
  TestFolder folder;
  const auto path = folder.write("savefile_template.txt", "head\n");
  // Growing the file keeps "head\n" in front and fills the rest with zero bytes.
  fs::resize_file(path, kMaxSaveTemplateBytes + 1);
  try {
    loadSaveTemplate("x\n", path, false);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Save template '" + path.string() + "' has " +
                                         std::to_string(kMaxSaveTemplateBytes + 1) +
                                         " bytes, more than the " +
                                         std::to_string(kMaxSaveTemplateBytes) +
                                         " bytes allowed.");
  }
  // The bound itself is still allowed. The zero bytes after "head\n" form the last line, so the
  // header is just "head\n".
  fs::resize_file(path, kMaxSaveTemplateBytes);
  EXPECT_EQ(loadSaveTemplate("x\n", path, false).header, std::string("head\n"));
}

TEST(SaveTemplate, FolderIsTheWebServerSettingsFolder) {
  TestFolder folder;
  EXPECT_EQ(saveTemplateFolder(folder.path()),
            folder.path() / ".config" / "Quorvane" / "Orvion" / "WebServer");
}

}  // namespace
}  // namespace qvn
