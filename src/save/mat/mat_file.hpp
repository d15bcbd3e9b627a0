#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/mattree.hpp"
#include "nodedata/qv_node.hpp"
#include "save/mat/mat_base.hpp"

namespace qvn {

// Writes the node data of one save request as one MAT file:
//   directory/<name>_<directory index, 3 digits>/<name>_<file number, 5 digits>.mat
// Every node path becomes a branch of nested structs; the first path
// elements become the file's variables (one variable "root" when the first
// level has several cells, as for /3/x); an empty request writes the header
// alone.
//
// `save` builds the whole element tree before the file is created. A failure
// to create the folder or to create, write or close the file raises
// QVAPIException naming the path and the system's reason; the partial file is
// removed and the counters stay as they were. Nodes that cannot be written as
// they are (WMB vector leaves, written as empty matrices; nodes that never
// received a sample, left out; paths that reach a leaf another path took) are
// named in warnings, logged and kept in `warnings()` until the next save.
//
// Used by its owner's thread only; the node data must stay unchanged during a
// save.
class MATFile {
 public:
  using NodeMap = std::map<std::string, std::shared_ptr<QvNode>>;
  using Tree = Mattree<std::shared_ptr<QvNode>>;

  // A numeric path element makes at most this many cells of its field.
  static constexpr std::uint64_t maxCells = 65536;

  MATFile(std::string directory, std::string name, std::uint64_t directoryIndex,
          std::uint64_t fileNumber);

  // Writes one file and returns the number of files written (1).
  std::uint64_t save(const NodeMap& data);
  // Another index restarts the file numbers and the byte count.
  void setDirectoryIndex(std::uint64_t index);

  // The element tree of a request: a 1 x n struct with an empty name, or null
  // for an empty request. Fills `warnings()`.
  MATElement buildRootElement(const NodeMap& data);
  // The element of one tree node, recursively.
  MATElement mattreeToElement(Tree& node);
  // Empties the array names of every element below depth 2.
  static void clearNestedNames(MATBase& element, std::size_t depth);

  // The folder and file path the next save writes.
  std::string folderPath() const;
  std::string filePath() const;

  const std::string& directory() const { return directory_; }
  const std::string& name() const { return name_; }
  std::uint64_t directoryIndex() const { return directoryIndex_; }
  std::uint64_t fileNumber() const { return fileNumber_; }
  std::uint64_t bytesWritten() const { return bytesWritten_; }
  std::uint64_t reportedBytes() const { return reportedBytes_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  void warn(std::string text);

  std::string directory_;
  std::string name_;
  std::uint64_t directoryIndex_;
  std::uint64_t fileNumber_;
  std::uint64_t bytesWritten_ = 0;
  std::uint64_t reportedBytes_ = 0;
  std::vector<std::string> warnings_;
  // During buildRootElement: the element and the path of every leaf.
  std::map<const Tree*, std::pair<MATElement, std::string>> leaves_;
};

}  // namespace qvn
