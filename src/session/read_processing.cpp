/*
 * Adjusts the records held by a node according to their data type: applyReadProcessing passes a
 * visitor to the node's accept, which leads to the matching visit. Both overloads walk the node's
 * chunks and use the session and the node path to find what the conversion needs.
 */
#include "session/read_processing.hpp"

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_data.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

class Processor final : public CoreNodeVisitor {
 public:
  explicit Processor(ClientSession& session) : session_(session) {}

  void visit(qvData<WmbDemodulatorVectorData>& node) override {
    const double timeBase = timeBaseOfReceived(session_, node.path());
    const double maxRate = timeBase > 0 ? maxDemodRateOfReceived(session_, node.path()) : 0;
    // The negated test also catches NaN, besides the 0 set when the time base is not positive.
    if (!(maxRate > 0)) {
      // The records keep their sample spacing in rate units (rate not applied).
      return;
    }
    for (auto& chunk : node.chunks()) {
      for (WmbDemodulatorVectorData& record : chunk->samples) {
        setRateFromTimeBase(record, timeBase, maxRate);
      }
    }
  }

  void visit(qvData<WmbScopeVectorData>& node) override {
    // One resolver serves all records of the node; resolve runs only if convertSamples calls the
    // lambda.
    LazyDeviceType type(session_, extractDeviceFromPath(node.path()));
    for (auto& chunk : node.chunks()) {
      for (WmbScopeVectorData& record : chunk->samples) {
        WmbScopeVectorData::convertSamples(record, [&] { return type.resolve(); });
      }
    }
  }

 private:
  ClientSession& session_;
};

}  // namespace

void applyReadProcessing(ClientSession& session, QvNode& node) {
  Processor processor(session);
  node.accept(processor);
}

}  // namespace qvn
