#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/qv_node.hpp"
#include "paths/device_type.hpp"
#include "save/hdf5/hdf5_file_creator.hpp"

namespace qvn {

// The save entry of the HDF5 format: writes the node data of a save request
// into directory/<base>_<index>/<base>_<number>.h5 in chunk passes. Chunks of
// multi-chunk nodes line up by creation stamp: pass i holds every node's
// chunk of the i-th smallest stamp (chunks of equal stamps in one node go to
// successive passes), streamed nodes their chunk i. With file mode 0 all
// passes go into one file, into groups numbered from the group offset, and a
// file beyond maxFileSize bytes at the start of a pass moves on to the next
// number; with any other mode the first file number is the group offset and
// every group is "000"; mode 1 never writes into an existing file.
//
// Nodes of value types without columns, and nodes with nothing but an empty
// chunk that never received a sample, are left out and named in `warnings()`
// (logged, kept until the next save). A failure raises; the file of the
// failed pass is closed and earlier passes stay written.
//
// Used by one thread at a time; the node data must stay unchanged during a
// save.
class HDF5Saver {
 public:
  using NodeMap = std::map<std::string, std::shared_ptr<QvNode>>;

  static constexpr std::uint64_t kMaxFileSize = 1000000000;

  HDF5Saver(std::string directory, std::string baseName, std::uint64_t index,
            std::string moduleName, DeviceType deviceType, std::uint64_t groupOffset,
            bool autosave, std::int32_t fileMode, std::uint64_t maxFileSize = kMaxFileSize);

  // Returns the number of passes made; 0 when no node had anything to write.
  std::uint64_t save(const NodeMap& nodes);
  // Bytes of every file below the current save folder; 0 (and a warning)
  // when the folder cannot be walked.
  std::uint64_t folderSize() const;

  void setIndex(std::uint64_t index) { index_ = index; }
  std::uint64_t index() const { return index_; }
  HDF5FileCreator& creator() { return *creator_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  void writePass(const NodeMap& nodes, const std::map<std::string, std::vector<std::uint64_t>>& indices,
                 std::uint64_t pass);
  void warn(std::string text);

  std::string directory_;
  std::string baseName_;
  std::uint64_t index_;
  std::shared_ptr<HDF5FileCreator> creator_;
  bool autosave_;
  std::int32_t fileMode_;
  std::string moduleName_;
  DeviceType deviceType_;
  std::uint64_t groupOffset_;
  std::uint64_t maxFileSize_;
  std::vector<std::string> warnings_;
  std::vector<std::string> neverReceived_;
};

}  // namespace qvn
