#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "nodedata/qv_node.hpp"
#include "save/csv/csv_file.hpp"
#include "save/csv/csv_structure.hpp"

namespace qvn {

// One CSV save of a set of nodes: every node goes into its own file set in
// the folder directory / fileName + "_" + three-digit fileIndex, and finish
// writes "structure.xml" describing them. A saver may write several times
// before it finishes; each write appends to the files of the earlier ones and
// continues their chunk numbers. Used by one thread; takes no lock.
class CSVSaver {
 public:
  using NodeMap = std::map<std::string, std::shared_ptr<QvNode>>;

  CSVSaver(std::string directory, std::string fileName, std::uint64_t fileIndex,
           std::uint64_t chunkNumberOffset, std::string separator, bool truncateFiles);

  // Writes every node in path order; returns the largest chunk count among
  // them (0 for an empty map). The first error (an unknown locale name, a
  // file that cannot be opened or written) leaves at once, with the files of
  // the node being written closed.
  std::uint64_t write(const NodeMap& nodes, const std::string& localeName);
  // Writes "structure.xml" into the save folder and starts a new description.
  void finish();
  // The two halves of finish(): the description of the files written so far
  // (rewritten whole), and a new description for the files to come.
  void writeStructure();
  void startNewDescription();
  std::uint64_t savedBytes() const;
  void addHeader();

  // The save engine changes the index, the folder and the separator between
  // writes.
  std::uint64_t fileIndex;
  void setDirectory(std::string directory) { directory_ = std::move(directory); }
  void setSeparator(std::string separator) { separator_ = std::move(separator); }
  const std::string& separator() const { return separator_; }
  const StructureTree& structureTree() const { return structureTree_; }
  // Tests shorten the roll-over limits of the files made from now on.
  void setFileLimits(std::uint64_t maxLines, std::uint64_t maxBytes);

 private:
  StructureTree structureTree_;
  std::string creatorText_ = "Quorvane AG";
  std::string descriptionText_ = "Orvion Data Structure";
  std::map<std::string, std::shared_ptr<CSVFile>> nodeFiles_;
  std::string directory_;
  std::string fileName_;
  std::uint64_t chunkNumberOffset_;
  std::string separator_;
  bool truncateFiles_;
  std::uint64_t maxLines_ = CSVFile::kMaxLines;
  std::uint64_t maxBytes_ = CSVFile::kMaxBytes;
};

}  // namespace qvn
