/*
 * Turns received data into tree nodes in two steps: visiting the data fills a factory and an
 * appender, which the converter then runs. A new node needs both, an existing one only the
 * appender. Vector data is moved out of the NodeData during the visit, so one NodeData can be
 * converted or appended once.
 */
#include "nodedata/converter_to_qv_node.hpp"

#include <iterator>

#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/make_empty_node.hpp"
#include "nodedata/poll_flags.hpp"
#include "nodedata/qv_data.hpp"
#include "paths/path_patterns.hpp"

namespace qvn {
namespace {

// Streams whose samples come at a fixed rate, so that gaps can be told.
bool isEquisampledStream(const std::string& path) {
  // regex_match must match the whole path, not just a part of it.
  return boost::regex_match(path, pidStreamPathPattern) ||
         boost::regex_match(path, boxcarSamplePathPattern);
}

template <class T>
qvData<T>& nodeOfType(QvNode& node) {
  // The appender knows its value type only from the data, so the node's type is checked here at
  // run time.
  auto* typed = dynamic_cast<qvData<T>*>(&node);
  if (typed == nullptr) {
    BOOST_THROW_EXCEPTION(QVAPIException("Received data cannot be appended to node '" +
                                         node.path() + "' of another value type."));
  }
  return *typed;
}

}  // namespace

ConverterToQvNode::ConverterToQvNode(SessionQueries& session, std::int32_t flags,
                                     std::int32_t apiLevel, const ChunkStatus& status)
    : session_(&session), flags_(flags), apiLevel_(apiLevel), status_(&status) {}

std::unique_ptr<QvNode> ConverterToQvNode::convert(NodeData& data) {
  ConverterToQvNodeHelper helper(apiLevel_, *status_);
  data.accept(helper);
  std::unique_ptr<QvNode> node = helper.factory();
  if (isEquisampledStream(data.path())) {
    node->setEquisampled(true);
  }
  // The chunk must exist before the appender runs, because the appender writes into the last
  // chunk.
  node->ensureChunkCount(1);
  node->setPath(data.path());
  node->setTimeBase(timeBaseOfReceived(*session_, data.path()));
  node->setFillMissingSamples((flags_ & pollflags::FILL) != 0);
  node->setDetectSampleLoss((flags_ & pollflags::DETECT) != 0);
  node->setThrowOnSampleLoss((flags_ & pollflags::THROW) != 0);
  helper.appender(*node);
  return node;
}

void ConverterToQvNode::append(NodeData& data, QvNode& node) {
  ConverterToQvNodeHelper helper(apiLevel_, *status_);
  data.accept(helper);
  helper.appender(node);
}

ConverterToQvNodeHelper::ConverterToQvNodeHelper(std::int32_t apiLevel, const ChunkStatus& status)
    : apiLevel_(apiLevel), status_(&status) {}

template <class T>
void ConverterToQvNodeHelper::makeConverter(std::vector<T>& data, bool timestamped) {
  factory = [timestamped] { return std::make_unique<qvData<T>>(timestamped); };
  // The status is copied and the elements are moved in now, so the appender no longer depends on
  // the visited vector. It is mutable because it moves the elements on into the chunk, which makes
  // it good for one call.
  appender = [status = *status_, elements = std::move(data)](QvNode& node) mutable {
    qvData<T>& typed = nodeOfType<T>(node);
    // Empty data is logged but still goes on to update the chunk's status below.
    if (elements.empty()) {
      logging::LogRecord(logging::error) << "Received empty data for path " << node.path();
    }
    typename qvData<T>::Chunk& chunk = typed.lastChunk();
    if (!elements.empty()) {
      chunk.samples.insert(chunk.samples.end(), std::make_move_iterator(elements.begin()),
                           std::make_move_iterator(elements.end()));
      // Read back from the chunk, since the source elements have been moved from.
      typed.lastSample() = chunk.samples.back();
    }
    // Replaces the whole status part of the chunk, including settings, findings, trigger and
    // continuousTime.
    static_cast<ChunkStatus&>(chunk) = status;
  };
}

void ConverterToQvNodeHelper::visit(std::vector<WmbDemodulatorVectorData>& data) {
  makeConverter(data, true);
}

void ConverterToQvNodeHelper::visit(std::vector<WmbScopeVectorData>& data) {
  makeConverter(data, true);
}

void ConverterToQvNodeHelper::visit(std::vector<WmbResultLoggerVectorData>& data) {
  makeConverter(data, true);
}

void ConverterToQvNodeHelper::visit(std::vector<WmbWaveformVectorData>& data) {
  makeConverter(data, true);
}

void ConverterToQvNodeHelper::visit(std::vector<CoreVectorData>& data) {
  makeConverter(data, true);
}

void ConverterToQvNodeHelper::visit(std::vector<CoreDemodSample>& data) {
  makeConverter(data, true);
}

void ConverterToQvNodeHelper::visit(const QVEvent& event) {
  // Both functions hold a reference to the event, so they must run while the event is alive.
  factory = [&event, apiLevel = apiLevel_] { return makeEmptyNodeForEvent(event, apiLevel); };
  appender = [&event](QvNode& node) { node.appendData(event); };
}

}  // namespace qvn
