#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_node.hpp"
#include "save/sxm/sxm_file.hpp"

namespace qvn {

// Writes every grid chunk of one node as an SXM file. Demodulator (8
// channels), impedance (10), double and scope-wave nodes (1) are written;
// other types and chunks without samples or grid write nothing.
//
// Every image holds exactly columns x rows values of the chunk's grid (rows
// halved when the grid is bidirectional): a chunk with fewer values is padded
// with NaN and one with more is cut, both with a warning naming the counts.
class WriteNodeToSxm : public CoreNodeVisitor {
 public:
  WriteNodeToSxm(std::string directory, std::shared_ptr<SxmFile> file);

  // Writes the node and closes its data file, also when an error passes.
  void write(QvNode& node);

  void visit(qvData<CoreImpedanceSample>& node) override { visitImpedanceSamples(node); }
  void visit(qvData<CoreScopeWave>& node) override { visitScopeWaves(node); }
  void visit(qvData<CoreDouble>& node) override { visitDoubles(node); }
  void visit(qvData<CoreDemodSample>& node) override { visitDemodSamples(node); }

  void visitImpedanceSamples(qvData<CoreImpedanceSample>& node);
  void visitScopeWaves(qvData<CoreScopeWave>& node);
  void visitDoubles(qvData<CoreDouble>& node);
  void visitDemodSamples(qvData<CoreDemodSample>& node);

 private:
  template <class T>
  void writeSamples(qvData<T>& node);

  std::string directory_;
  std::shared_ptr<SxmFile> file_;
};

// One SXM save of a node map: every node's files in the folder savePath /
// fileName + "_" + three-digit folderIndex, numbered from chunkOffset on.
class SxmSaver {
 public:
  using NodeMap = std::map<std::string, std::shared_ptr<QvNode>>;

  SxmSaver(std::string savePath, std::string fileName, std::uint64_t folderIndex,
           std::uint64_t chunkOffset);

  // Returns the largest chunk count among the nodes, whatever their type (0
  // for an empty map). The first error leaves at once.
  std::uint64_t save(const NodeMap& nodes);

 private:
  std::string savePath_;
  std::string fileName_;
  std::uint64_t folderIndex_;
  std::uint64_t chunkOffset_;
  std::map<std::string, std::shared_ptr<SxmFile>> files_;
};

}  // namespace qvn
