#pragma once

#include <memory>
#include <string>

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_node.hpp"
#include "save/csv/csv_file.hpp"

namespace qvn {

// Writes the chunks of one node into its CSVFile: every record of every
// chunk as a line (array records as one or more lines), one chunk header row
// per chunk of a multi-chunk node, and then the node's structure description.
// Value nodes whose chunks are empty write their last sample once per data
// file. The WMB vector types and nodes without a type write nothing.
class CSVNodeVisitor : public CoreNodeVisitor {
 public:
  CSVNodeVisitor(std::string directory, std::shared_ptr<CSVFile> file);

  // Writes the node into the file set under the visitor's directory and
  // closes the node's files again, also when an error passes (a failed
  // write then raises naming the file unless another error is passing).
  void write(QvNode& node);

  void visit(qvData<CoreTriggerSample>& node) override;
  void visit(qvData<CoreCounterSample>& node) override;
  void visit(qvData<CoreImpedanceSample>& node) override;
  void visit(qvData<CoreVectorData>& node) override;
  void visit(qvData<CoreAsyncReply>& node) override;
  void visit(qvData<CoreAdvisorWave>& node) override;
  void visit(qvData<CoreSpectrumWave>& node) override;
  void visit(qvData<CoreSweeperWave>& node) override;
  void visit(qvData<CoreTreeChange>& node) override;
  void visit(qvData<CoreScopeWave>& node) override;
  void visit(qvData<CorePwaWave>& node) override;
  void visit(qvData<CoreComplex>& node) override;
  void visit(qvData<CoreDouble>& node) override;
  void visit(qvData<CoreDioSample>& node) override;
  void visit(qvData<CoreAuxInSample>& node) override;
  void visit(qvData<CoreDemodSample>& node) override;
  void visit(qvData<std::uint64_t>& node) override;
  void visit(qvData<CoreInteger>& node) override;
  void visit(qvData<std::string>& node) override;
  void visit(qvData<CoreString>& node) override;

 private:
  template <class T>
  void writeSamples(qvData<T>& node, bool valueNode);
  template <class T, class Row>
  void writeChunks(qvData<T>& node, bool valueNode, Row row);
  template <class T>
  void writeWaves(qvData<T>& node);

  std::string directory_;
  std::shared_ptr<CSVFile> file_;
};

}  // namespace qvn
