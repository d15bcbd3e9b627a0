#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_node.hpp"
#include "save/zview/zview_file.hpp"

namespace qvn {

// Writes one node into its ZViewFile: impedance samples as rows under one
// header per data file (a new file past the size or line limit), every
// sweeper wave as a header and its rows. Nodes of other types write nothing.
class WriteNodeToZView : public CoreNodeVisitor {
 public:
  WriteNodeToZView(std::string directory, std::shared_ptr<ZViewFile> file);

  // Writes the node and closes its data file, also when an error passes (a
  // failed write then raises naming the file unless another error passes).
  void write(QvNode& node);

  void visit(qvData<CoreImpedanceSample>& node) override;
  void visit(qvData<CoreSweeperWave>& node) override;

 private:
  std::string directory_;
  std::shared_ptr<ZViewFile> file_;
};

// Saves node trees as ZView text files, one file set per node path in the
// folder directory / fileName + "_" + three-digit fileIndex. The file objects
// live as long as the saver, so a later write appends to the same data files
// and continues their counters. Used by one thread; takes no lock.
class ZViewSaver {
 public:
  using NodeMap = std::map<std::string, std::shared_ptr<QvNode>>;

  // `templateFolder` holds "savefile_template.txt".
  ZViewSaver(std::string directory, std::string fileName, std::uint64_t fileIndex,
             bool truncate, boost::filesystem::path templateFolder);

  // Writes every node in path order; returns the largest chunk count among
  // them (0 for an empty tree). The first error leaves at once.
  std::uint64_t write(const NodeMap& nodes);
  // Bytes in the data files of every node, finished files included.
  std::uint64_t savedBytes() const;

  // The save engine moves the saver between folders.
  std::string directory;
  std::uint64_t fileIndex;
  // Tests shorten the limits of the files made from now on.
  void setFileLimits(std::uint64_t lineLimit, std::uint64_t sizeLimit);

 private:
  std::string fileName_;
  bool truncate_;
  boost::filesystem::path templateFolder_;
  std::uint64_t lineLimit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sizeLimit_ = ZViewFile::kDefaultSizeLimit;
  std::map<std::string, std::shared_ptr<ZViewFile>> files_;
};

}  // namespace qvn
