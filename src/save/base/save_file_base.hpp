#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace qvn {

// What every file writer of a save shares: the numbered folder of the save
// (directory / file name + "_" + three-digit file index), the numbered data
// files of one node inside it (stem of the node path + suffix + "_" +
// five-digit count + "." + extension), the data file stream and the counts of
// finished files, bytes and lines.
//
// Writers split their data into files themselves: they compare the line
// counter and the current size with their own limits and call closeFile, then
// openFile. close ends a save without finishing the file, so that the next
// save appends to it.
//
// Used by one thread at a time; takes no lock. A data file that cannot be
// opened, and one whose writes failed (found when it is closed), raise
// Exception naming the file: a save never loses rows silently. An appended
// data file whose writes failed is cut back to the size it had when opened.
class SaveFileBase {
 public:
  SaveFileBase(std::string nodePath, std::string directory, std::string fileName,
               std::string extension);
  // Closes an open data file without counting it finished; a failed write
  // found then is logged, as a destructor cannot raise it.
  virtual ~SaveFileBase();
  SaveFileBase(const SaveFileBase&) = delete;
  SaveFileBase& operator=(const SaveFileBase&) = delete;

  // Clears what a writer keeps per save; nothing here.
  virtual void resetChunkInfo() {}

  // Another index closes the data file and restarts the folder's file and
  // byte counts; the same index changes nothing.
  void setFileIndex(std::uint64_t index);
  std::uint64_t fileIndex() const { return fileIndex_; }
  // Creates the folder of the current index once (again after a failure).
  void ensureDirectory();
  // Opens the current data file unless it is open: emptied when the truncate
  // flag is set, appended to otherwise (the current size is then the size
  // the file already has).
  void openFile(bool binary);
  void updateSize();
  // Counts bytes written into the open data file, for writers that know
  // them: the same as updateSize without asking the stream.
  void addWrittenBytes(std::uint64_t bytes) { currentSize_ += bytes; }
  // Finishes the current data file: the next openFile opens the next one.
  void closeFile();
  // Closes the current data file; the next openFile reopens the same one.
  void close();

  std::string fileName(const std::string& suffix) const;
  std::string filePath(const std::string& suffix) const;
  std::string folderName() const { return folderName_; }
  // directory / folder name.
  std::string folderPath() const;
  std::uint64_t totalBytes() const { return finishedBytes_ + currentSize_; }
  void resetSizes();

  const std::string& nodePath() const { return nodePath_; }
  const std::string& directory() const { return directory_; }
  void setDirectory(std::string directory) { directory_ = std::move(directory); }
  void setTruncate(bool truncate) { truncate_ = truncate; }
  bool truncate() const { return truncate_; }
  std::uint64_t finishedFileCount() const { return finishedFiles_; }
  // Numbers the next data file; writers whose saves continue a sequence
  // start from the count the earlier saves reached.
  void setFinishedFileCount(std::uint64_t count) { finishedFiles_ = count; }
  std::uint64_t currentSize() const { return currentSize_; }
  bool isOpen() const { return stream_.is_open(); }

  // The data file stream; writers write their records into it.
  std::ofstream& stream() { return stream_; }
  // Lines written to the current data file, kept by the writers.
  std::uint64_t& lineCounter() { return lineCounter_; }
  // Set by writers once the node's last sample is in the current data file.
  bool lastSampleWritten() const { return lastSampleWritten_; }
  void setLastSampleWritten() { lastSampleWritten_ = true; }

 private:
  // Measures and closes an open data file; false when a write to it failed.
  bool closeStream();
  void throwWriteFailure() const;

  std::uint64_t fileIndex_ = 0;
  std::uint64_t finishedFiles_ = 0;
  std::string directory_;
  std::string fileName_;
  std::string folderName_;
  std::uint64_t finishedBytes_ = 0;
  std::uint64_t currentSize_ = 0;
  bool directoryCreated_ = false;
  bool lastSampleWritten_ = false;
  std::string extension_;
  bool truncate_ = true;
  std::string nodePath_;
  std::ofstream stream_;
  std::string openPath_;
  std::optional<std::uint64_t> appendedAt_;
  std::uint64_t lineCounter_ = 0;
};

// Runs `write`, then closes the file's data file (SaveFileBase::close)
// however `write` ends. A failed close raises unless `write` raised: then
// the close failure is logged and the first error passes on.
void writeAndClose(SaveFileBase& file, const std::function<void()>& write);

// Opens `path` for writing (emptied or appended to) and raises Exception
// naming the path when that fails. Returns the size an appended file had,
// positioned there; nothing for an emptied one.
std::optional<std::uint64_t> openOutputFile(std::ofstream& stream, const std::string& path,
                                            bool truncate, bool binary);
// Cuts an appended file whose writes failed back to `appendedAt`, the size
// it had when opened, so that it holds the earlier saves' lines whole;
// nothing for a file that was emptied.
void cutBackFailedAppend(const std::string& path, std::optional<std::uint64_t> appendedAt);
// Closes the stream and raises Exception naming `path` when any write to it,
// or the close itself, failed; an appended file is then cut back (see
// cutBackFailedAppend). A stream that is not open is left alone.
void closeOutputFile(std::ofstream& stream, const std::string& path,
                     std::optional<std::uint64_t> appendedAt = std::nullopt);

}  // namespace qvn
