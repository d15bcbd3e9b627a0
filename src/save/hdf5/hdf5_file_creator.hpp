#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/chunk_header.hpp"
#include "nodedata/chunk_status.hpp"
#include "paths/device_type.hpp"
#include "save/base/save_file_base.hpp"
#include "save/base/staging_buffer.hpp"
#include "save/hdf5/hdf5_objects.hpp"

namespace qvn {

// Columns of one element type by dataset name; writers meet them in
// byte-wise name order.
template <class T>
using ColumnMap = std::map<std::string, std::vector<T>>;

// The file writer of an HDF5 save: names the save folder and data file
// (directory/<group base>_<index, 3 digits>/<file base>_<number, 5 digits>.h5),
// holds the data file open during one pass, writes the columns of chunk
// groups and the descriptive records, and keeps the seven root attributes
// that every file gets once.
//
// Used by one thread at a time; takes no lock of its own. A data file is held
// by one creator at a time in the process: opening a path that another
// creator holds waits until that one closes it.
class HDF5FileCreator : public SaveFileBase {
 public:
  HDF5FileCreator(std::string directory, std::string groupBaseName, std::uint64_t index,
                  std::string fileBaseName, std::uint64_t fileNumber, bool autosave,
                  std::string moduleName, const DeviceType& deviceType);
  // Closes a file still held, logging a failure.
  ~HDF5FileCreator() override;

  // Non-ASCII (UTF-8) paths go to the library unchanged.
  std::string filePath() const;

  // Opens filePath(), or creates it when absent, in place of any file held.
  void openFile();
  // Flushes and closes the held file; a failure raises FileException.
  void closeFile();
  // Closes the held file after a failure, logging instead of raising.
  void dropFile() noexcept;
  bool hasFile() const { return file_.valid(); }
  // The held file; raises FileException when none is open.
  hid_t file() const;

  // Makes the group (with its parents) and one dataset per column below it:
  // appended to when singleChunk is set, else a new dataset of rows x n/rows
  // when rows > 1 divides the column's length, and of n values otherwise.
  template <class T>
  void writeColumns(const std::string& groupPath, const ColumnMap<T>& columns,
                    std::uint64_t rows);
  // "chunkheader" below the group unless it exists.
  void writeChunkHeader(const std::shared_ptr<ChunkHeader>& header, const ChunkStatus& chunk,
                        const std::string& groupPath);
  // "nodetype" and "timebase" on the group unless "nodetype" is there; an
  // empty type name writes nothing.
  void writeNodeTypeAttributes(const std::string& groupPath, const std::string& typeName,
                               double timeBase);
  // The root attributes the file lacks.
  void writeFileAttributes();

  const std::map<std::string, std::string>& fileAttributes() const { return fileAttributes_; }

  // Where the column runs of long nodes are gathered; kept for the
  // creator's life, so that every run and save reuses the same pages.
  StagingBuffer& runBuffer() { return runBuffer_; }

  // The save folder's number is the base's file index (setFileIndex).
  std::string groupBaseName;
  std::string fileBaseName;
  std::uint64_t fileNumber;
  bool autosave;
  // Set per node by the visitor: true for streamed nodes (append regime).
  bool singleChunk = false;
  // Chunk groups named by group number (else every group is "000").
  bool numberedGroups = false;

 private:
  void releasePath() noexcept;
  // Puts the file back as it was before it was opened, after a failure.
  void rollBack() noexcept;

  std::map<std::string, std::string> fileAttributes_;
  StagingBuffer runBuffer_;
  hdf5::File file_;
  std::unique_ptr<hdf5::EarlierBytes> earlier_;
  std::string openPath_;
  std::string lockedPath_;
};

// asctime's layout without the newline: "Tue Dec 15 07:52:11 2026".
std::string asctimeText(std::int64_t secondsSinceEpoch);

#define QVN_HDF5_DECLARE_WRITE_COLUMNS(T)                                                  \
  extern template void HDF5FileCreator::writeColumns(const std::string&, const ColumnMap<T>&, \
                                                     std::uint64_t);
QVN_HDF5_COLUMN_TYPES(QVN_HDF5_DECLARE_WRITE_COLUMNS)
#undef QVN_HDF5_DECLARE_WRITE_COLUMNS

}  // namespace qvn
