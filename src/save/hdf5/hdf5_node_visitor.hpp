#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"
#include "save/hdf5/hdf5_file_creator.hpp"

namespace qvn {

// Reaches the data of one node for one pass of an HDF5 save. In the collect
// pass it reports the creation stamps of the node's chunks (multi-chunk
// nodes) or {0} (streamed nodes); in a write pass it writes the node's chunk
// of that pass into the group "/<group number, 3 digits>" + node path: the
// columns, the "chunkheader" (multi-chunk nodes), the "sweeperheader", the
// "nodetype" and "timebase" attributes and the file's root attributes. A
// chunk without samples gets the node's latest sample as columns unless the
// group has them already.
//
// Node types without columns take part in the passes like the others, but
// their chunks leave only a group with the chunk header (and the "nodetype"
// of PWA waves); WMB vectors leave nothing and take part in no pass. All of
// them set `unsaved`, so that the save names them. A node
// whose empty chunk has no sample to stand in for it sets `neverReceived`.
// Lives for one node and one pass; failures of the writers pass through.
class HDF5CoreNodeVisitor : public CoreNodeVisitor {
 public:
  HDF5CoreNodeVisitor(std::string nodePath, std::shared_ptr<HDF5FileCreator> creator);

#define QVN_HDF5_VISIT(T) void visit(qvData<T>& node) override;
  QVN_NODE_VALUE_TYPES(QVN_HDF5_VISIT)
#undef QVN_HDF5_VISIT
  void visit(QvNodeNone& node) override;

  // "/" + group name + node path; the group name is the group number in at
  // least three digits when the creator numbers groups, else "000".
  std::string groupPath() const;

  std::string nodePath;
  std::shared_ptr<HDF5FileCreator> creator;
  bool collectPass = false;
  std::map<std::string, std::vector<std::uint64_t>> chunkKeys;
  // Per node path, the write pass of each chunk in chunk order.
  std::map<std::string, std::vector<std::uint64_t>> chunkIndices;
  std::uint64_t passIndex = 0;
  std::uint64_t groupNumber = 0;

  bool unsaved = false;
  bool neverReceived = false;

 private:
  template <class R>
  void visitNode(qvData<R>& node);
  template <class R>
  void writeChunk(const qvData<R>& node, const qvDataChunk<R>& chunk, const std::string& group);
  // A chunk without samples: the node's latest sample as columns, unless
  // the group has them already.
  template <class R>
  void seedColumns(const qvData<R>& node, const std::string& group);
  template <class R>
  void writeEmptyChunkGroup(const qvData<R>& node, const qvDataChunk<R>& chunk,
                            const std::string& group);
};

}  // namespace qvn
