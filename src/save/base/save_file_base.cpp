/*
 * Opens, measures and closes the data files of a save and turns failed writes into exceptions or,
 * in the destructor, a log record. openFile notes the path and the size an appended file starts
 * with; closeStream later uses both to cut back a failed append. The methods that close a file
 * bring their counters up to date before they throw, so the object stays usable afterwards. The
 * free functions give the same treatment to a stream the caller owns.
 */
#include "save/base/save_file_base.hpp"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/directories.hpp"
#include "foundation/logging/log_record.hpp"
#include "save/base/save_naming.hpp"

namespace qvn {
namespace {

std::ios::openmode outputMode(bool truncate, bool binary) {
  std::ios::openmode mode = std::ios::out | (truncate ? std::ios::trunc : std::ios::app);
  return binary ? mode | std::ios::binary : mode;
}

}  // namespace

std::optional<std::uint64_t> openOutputFile(std::ofstream& stream, const std::string& path,
                                            bool truncate, bool binary) {
  stream.clear();
  stream.open(path, outputMode(truncate, binary));
  if (!stream.is_open()) {
    // Opening failed and set the fail state; clearing it leaves the stream ready for another
    // attempt after the exception.
    stream.clear();
    BOOST_THROW_EXCEPTION(Exception("Could not open file '" + path + "' for writing.",
                                    result::fileError));
  }
  if (truncate) {
    return std::nullopt;
  }
  // The position right after opening for append need not be the end of the file, so the seek makes
  // tellp report the existing size. If it reports -1, no size is returned and a later failure cuts
  // nothing back.
  stream.seekp(0, std::ios::end);
  const auto end = stream.tellp();
  return end >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(end)) : std::nullopt;
}

void cutBackFailedAppend(const std::string& path, std::optional<std::uint64_t> appendedAt) {
  // Rows cut short by a full disk would run into the rows of the next save.
  if (appendedAt) {
    // A cut that fails leaves the file as the failed write left it.
    [[maybe_unused]] const int cut = ::truncate(path.c_str(), static_cast<off_t>(*appendedAt));
  }
}

void closeOutputFile(std::ofstream& stream, const std::string& path,
                     std::optional<std::uint64_t> appendedAt) {
  if (!stream.is_open()) {
    return;
  }
  // Earlier write errors are noted first; close then flushes the buffer, which may fail for the
  // first time, as on a full disk. Both count as a failed file.
  const bool failedBefore = stream.fail();
  stream.close();
  const bool failed = failedBefore || stream.fail();
  stream.clear();
  if (failed) {
    // Cutting has to follow the close: rows still buffered would otherwise be written after the
    // cut.
    cutBackFailedAppend(path, appendedAt);
    BOOST_THROW_EXCEPTION(
        Exception("Could not write file '" + path + "'.", result::fileError));
  }
}

void writeAndClose(SaveFileBase& file, const std::function<void()>& write) {
  try {
    write();
  } catch (...) {
    try {
      file.close();
    } catch (const std::exception& e) {
      logging::LogRecord(logging::Severity::error) << e.what();
    }
    // Rethrows the error from write, as the inner handler for the close failure has already ended.
    throw;
  }
  file.close();
}

SaveFileBase::SaveFileBase(std::string nodePath, std::string directory, std::string fileName,
                           std::string extension)
    : directory_(std::move(directory)),
      fileName_(std::move(fileName)),
      folderName_(makeIndexedName(fileName_, 0)),
      extension_(std::move(extension)),
      nodePath_(std::move(nodePath)) {}

SaveFileBase::~SaveFileBase() {
  if (!closeStream()) {
    logging::LogRecord(logging::Severity::error) << "Could not write file '" << openPath_ << "'.";
  }
}

bool SaveFileBase::closeStream() {
  if (!stream_.is_open()) {
    return true;
  }
  // Runs before the fail state is read, because it sets the bad bit when the position cannot be
  // had, and while the stream is open, as a closed one has no position.
  updateSize();
  const bool failedBefore = stream_.fail();
  stream_.close();
  const bool ok = !failedBefore && !stream_.fail();
  stream_.clear();
  if (!ok) {
    cutBackFailedAppend(openPath_, appendedAt_);
  }
  return ok;
}

void SaveFileBase::throwWriteFailure() const {
  BOOST_THROW_EXCEPTION(
      Exception("Could not write file '" + openPath_ + "'.", result::fileError));
}

// The whole state moves to the new index before a failed close is raised, so a caller that catches
// the error continues in the new folder. Going from index 0 to 1 changes "name_000" to "name_001".
void SaveFileBase::setFileIndex(std::uint64_t index) {
  if (index == fileIndex_) {
    return;
  }
  directoryCreated_ = false;
  const bool ok = closeStream();
  finishedBytes_ = 0;
  currentSize_ = 0;
  finishedFiles_ = 0;
  lineCounter_ = 0;
  lastSampleWritten_ = false;
  fileIndex_ = index;
  folderName_ = makeIndexedName(fileName_, index);
  if (!ok) {
    throwWriteFailure();
  }
}

void SaveFileBase::ensureDirectory() {
  if (!directoryCreated_) {
    // The file-system error passes unchanged: it names the path and why.
    createDirectories(folderPath());
    directoryCreated_ = true;
  }
}

void SaveFileBase::openFile(bool binary) {
  ensureDirectory();
  if (!stream_.is_open()) {
    // Kept because filePath depends on the finished count, which may change while the file is
    // open; errors and the cut must use the path that was opened.
    openPath_ = filePath("");
    appendedAt_ = openOutputFile(stream_, openPath_, truncate_, binary);
    // Starts the current size at the existing length of an appended file, so addWrittenBytes adds
    // to the right base.
    updateSize();
  }
}

void SaveFileBase::updateSize() {
  if (stream_.is_open()) {
    const auto position = stream_.tellp();
    if (position >= 0) {
      currentSize_ = static_cast<std::uint64_t>(position);
    } else {
      // A position that cannot be read means the buffered rows could not be
      // written out; the close reports it.
      stream_.setstate(std::ios::badbit);
    }
  }
}

void SaveFileBase::closeFile() {
  const bool ok = closeStream();
  // Moves the size over without changing the total: 300 finished plus 100 current bytes become 400
  // and 0. A file that failed is counted too, so the next openFile takes a new number.
  finishedBytes_ += currentSize_;
  finishedFiles_ += 1;
  currentSize_ = 0;
  lineCounter_ = 0;
  lastSampleWritten_ = false;
  if (!ok) {
    throwWriteFailure();
  }
}

// Leaves the size and the counters alone, so totalBytes still includes this file until openFile
// measures it again.
void SaveFileBase::close() {
  if (!closeStream()) {
    throwWriteFailure();
  }
}

std::string SaveFileBase::fileName(const std::string& suffix) const {
  return makeSequenceFileName(makeFileStem(nodePath_) + suffix, finishedFiles_, extension_);
}

std::string SaveFileBase::filePath(const std::string& suffix) const {
  return (boost::filesystem::path(directory_) / folderName_ / fileName(suffix)).string();
}

std::string SaveFileBase::folderPath() const {
  return (boost::filesystem::path(directory_) / folderName_).string();
}

void SaveFileBase::resetSizes() {
  finishedBytes_ = 0;
  currentSize_ = 0;
}

}  // namespace qvn
