/*
 * Writes the data file of an HDF5 save in passes of open, write and close. openFile waits until no
 * other creator in the process holds the path, keeps the file's earlier bytes and opens it; the
 * write methods then work on that handle through file(). closeFile makes the pass final, while a
 * failed close or a dropFile puts the earlier bytes back. The path stays held until the restore is
 * done, so a waiting creator meets a finished file.
 */
#include "save/hdf5/hdf5_file_creator.hpp"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include <boost/filesystem/operations.hpp>

#include "foundation/logging/log_record.hpp"
#include "foundation/version.hpp"
#include "save/base/save_naming.hpp"
#include "save/hdf5/hdf5_headers.hpp"

namespace qvn {
namespace {

// The data files held open in the process: two creators writing one file
// would interleave their passes, so the second waits for the first to close.
class HeldFiles {
 public:
  // Blocks until the path is free. The calling thread must not hold the path already, or it would
  // wait for itself.
  void acquire(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [&] { return held_.count(path) == 0; });
    held_.insert(path);
  }
  void release(const std::string& path) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held_.erase(path);
    }
    // Waiters for different paths share this one condition variable, so waking a single one could
    // pick a thread whose path is still held and leave the right one asleep.
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  // Keys made by lockKey; a path is in the set from acquire to release.
  std::set<std::string> held_;
};

HeldFiles& heldFiles() {
  static HeldFiles files;
  return files;
}

// Makes different spellings of a path compare equal: "a/../b.h5" and "b.h5" give one key. It works
// on the text alone, so the file need not exist yet.
std::string lockKey(const std::string& path) {
  return boost::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

// Gives local time with fixed English names, independent of the locale. tm_year counts from 1900,
// so 126 prints as 2026, and a one-digit day is padded with a space.
std::string asctimeText(std::int64_t secondsSinceEpoch) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[local.tm_wday % 7],
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, local.tm_year + 1900);
  return text;
}

// The base class is initialised first and gets a copy of groupBaseName; only then is the parameter
// moved into the member. In the body that name means the moved-from parameter.
HDF5FileCreator::HDF5FileCreator(std::string directory, std::string groupBaseName,
                                 std::uint64_t index, std::string fileBaseName,
                                 std::uint64_t fileNumber, bool autosave, std::string moduleName,
                                 const DeviceType& deviceType)
    : SaveFileBase("", std::move(directory), groupBaseName, "h5"),
      groupBaseName(std::move(groupBaseName)),
      fileBaseName(std::move(fileBaseName)),
      fileNumber(fileNumber),
      autosave(autosave) {
  setFileIndex(index);
  const Version version = Version::current();
  // Built once here, so the creation date is the time this object was made, for whichever files it
  // later writes.
  fileAttributes_ = {
      {"Orvion HDF5 Version", "1.0"},
      {"Orvion Release", std::to_string(version.major) + "." + std::to_string(version.minor)},
      {"Orvion Version", version.toString()},
      {"author", "file created by Orvion, Quorvane"},
      {"devicetype", deviceType.name().empty() ? "unknown" : deviceType.name()},
      {"file creation date", asctimeText(std::time(nullptr))},
      {"module", std::move(moduleName)},
  };
}

// A file still open at this point is rolled back, not kept: a pass counts only once closeFile has
// succeeded.
HDF5FileCreator::~HDF5FileCreator() { dropFile(); }

// Computed anew from the public fields on each call. They may change while a file is open, so
// openPath_ and lockedPath_ keep the values used at opening.
std::string HDF5FileCreator::filePath() const {
  return folderPath() + "/" + makeSequenceFileName(fileBaseName, fileNumber, "h5");
}

void HDF5FileCreator::openFile() {
  // Also gives up this creator's own hold; without that, reopening the same path would wait in
  // acquire forever.
  dropFile();
  const std::string path = filePath();
  lockedPath_ = lockKey(path);
  heldFiles().acquire(lockedPath_);
  try {
    // Taken after the path is acquired and before the open, which may create the file. It moves to
    // earlier_ only once the open has succeeded, so a failed open releases the path without a
    // rollback.
    auto earlier = std::make_unique<hdf5::EarlierBytes>(path);
    file_ = hdf5::openOrCreateFile(path);
    openPath_ = path;
    earlier_ = std::move(earlier);
  } catch (...) {
    dropFile();
    throw;
  }
}

void HDF5FileCreator::closeFile() {
  try {
    hdf5::closeFile(file_, openPath_);
  } catch (...) {
    // The restore comes before the release, so that no other creator opens the file half restored.
    rollBack();
    releasePath();
    throw;
  }
  earlier_.reset();
  releasePath();
}

// Raises nothing, as the destructor and the error path of openFile rely on it. The path is
// released even when no file is open, which covers an open that failed after acquire.
void HDF5FileCreator::dropFile() noexcept {
  if (file_.valid()) {
    // The handle is closed before the bytes are put back, so the library no longer has the file
    // open during the restore. A failed close is logged and the rollback still runs.
    if (file_.reset() < 0) {
      logging::LogRecord(logging::error)
          << "Could not close HDF5 file '" << openPath_ << "': " << hdf5::takeHdf5Error();
    }
    rollBack();
  }
  releasePath();
}

// Does nothing without saved bytes, and drops them after use, so a second call has no effect. A
// failed restore is only logged, because the callers are already handling another error or must
// not raise.
void HDF5FileCreator::rollBack() noexcept {
  if (!earlier_) {
    return;
  }
  const std::string error = earlier_->restore();
  if (!error.empty()) {
    logging::LogRecord(logging::error)
        << "Could not restore HDF5 file '" << openPath_ << "': " << error;
  }
  earlier_.reset();
}

// An empty lockedPath_ means nothing is held. Clearing it keeps a repeated call from releasing a
// path that another creator has since acquired.
void HDF5FileCreator::releasePath() noexcept {
  if (!lockedPath_.empty()) {
    heldFiles().release(lockedPath_);
    lockedPath_.clear();
  }
}

hid_t HDF5FileCreator::file() const {
  if (!file_.valid()) {
    BOOST_THROW_EXCEPTION(hdf5::FileException("No HDF5 file is open for '" + filePath() + "'."));
  }
  return file_.id();
}

template <class T>
void HDF5FileCreator::writeColumns(const std::string& groupPath, const ColumnMap<T>& columns,
                                   std::uint64_t rows) {
  const hid_t id = file();
  // Runs even for an empty column map, so the group exists for the attribute and header writes
  // that open or extend it.
  hdf5::ensureGroup(id, groupPath);
  const hdf5::Group group = hdf5::openGroup(id, groupPath);
  for (const auto& [name, column] : columns) {
    const std::string path = groupPath + "/" + name;
    if (singleChunk) {
      // In the append regime the first write of a name creates the growable dataset and later ones
      // extend it.
      if (hdf5::linkExists(id, path)) {
        hdf5::appendToDataSet(id, path, column);
      } else {
        hdf5::createAppendableDataSet(id, path, column);
      }
    } else if (rows > 1 && column.size() % rows == 0) {
      // With rows = 3, 12 values become 3 x 4, while 10 values fall through to a flat dataset of
      // 10. Testing rows > 1 first keeps a zero away from the remainder.
      hdf5::writeFixedDataSet(id, path, column, {rows, column.size() / rows});
    } else {
      // A grid that does not fit the column is kept whole, not cut.
      hdf5::writeFixedDataSet(id, path, column, {column.size()});
    }
  }
}

// The first header written to a group stays; later passes leave it alone. A null header is written
// as a default ChunkHeader with the given chunk status.
void HDF5FileCreator::writeChunkHeader(const std::shared_ptr<ChunkHeader>& header,
                                       const ChunkStatus& chunk, const std::string& groupPath) {
  const hid_t id = file();
  const std::string path = groupPath + "/chunkheader";
  if (hdf5::linkExists(id, path)) {
    return;
  }
  hdf5::writeChunkHeaderRecord(id, path, header ? *header : ChunkHeader(), chunk);
}

// The group must exist already, even for an empty type name, since it is opened first. "nodetype"
// stands for the pair: where it is present, "timebase" is not written either.
void HDF5FileCreator::writeNodeTypeAttributes(const std::string& groupPath,
                                              const std::string& typeName, double timeBase) {
  const hdf5::Group group = hdf5::openGroup(file(), groupPath);
  if (typeName.empty() || hdf5::attributeExists(group.id(), "nodetype")) {
    return;
  }
  hdf5::createScalarAttribute(group.id(), "nodetype", typeName);
  hdf5::createScalarAttribute(group.id(), "timebase", timeBase);
}

// Attributes are checked one by one, so a reopened file keeps its first creation date and gains
// only the names it lacks.
void HDF5FileCreator::writeFileAttributes() {
  const hdf5::Group root = hdf5::openGroup(file(), "/");
  for (const auto& [name, value] : fileAttributes_) {
    if (!hdf5::attributeExists(root.id(), name)) {
      hdf5::createScalarAttribute(root.id(), name, value);
    }
  }
}

// The header declares these instantiations extern, so this is where their code is produced; both
// lists come from QVN_HDF5_COLUMN_TYPES and stay in step.
#define QVN_HDF5_DEFINE_WRITE_COLUMNS(T)                                                \
  template void HDF5FileCreator::writeColumns(const std::string&, const ColumnMap<T>&, \
                                              std::uint64_t);
QVN_HDF5_COLUMN_TYPES(QVN_HDF5_DEFINE_WRITE_COLUMNS)
#undef QVN_HDF5_DEFINE_WRITE_COLUMNS

}  // namespace qvn
