/*
 * Routes the node data of one scope path to one of two handlers and reports whether a record or
 * segment was finished. NodeDataProcessor is called back through accept, and its visit overloads
 * create either the event handler or the vector handler, after which data for the other is
 * dropped. Events are parsed into blocks for the assembler, while a vector is split into segments,
 * processed and appended to the node as a finished record. Integer events update the shared device
 * times, from which the oldest wave type can take its stamps.
 */
#include "modules/scope/node_data_processor.hpp"

#include <complex>
#include <cstring>
#include <numeric>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/event_path.hpp"
#include "paths/path_helpers.hpp"

namespace qvn::detail {
namespace {

// The views point into the caller's buffer, which must outlive them. Values that do not fill a
// whole segment are left out: 10 values in 3 segments give three views of 3, and the last value is
// unused. Zero segments give an empty list instead of a division by zero.
template <class Value>
SegmentViews<Value> splitIntoSegments(const Value* values, std::size_t count,
                                      std::uint32_t segments) {
  SegmentViews<Value> views;
  if (segments == 0) {
    return views;
  }
  const std::size_t each = count / segments;
  for (std::uint32_t s = 0; s < segments; ++s) {
    views.emplace_back(values + s * each, each);
  }
  return views;
}

}  // namespace

bool GeneralEventProcessor::getScopeBlock(const QVEvent& event, double timeBase) {
  if (event.count == 0) {
    return false;
  }
  CoreScopeWave block;
  switch (event.valueType) {
    case QV_VALUE_TYPE_SCOPE_WAVE_OLD:
      block = CoreScopeWave::parseEventV1(event.data, QV_EVENT_DATA_SIZE, false);
      if (context_.apiLevel <= 1) {
        approximateTimestamps(event, block);
      }
      break;
    case QV_VALUE_TYPE_SCOPE_WAVE:
      block = CoreScopeWave::parseEventV2(event.data, QV_EVENT_DATA_SIZE, timeBase, false);
      break;
    case QV_VALUE_TYPE_SCOPE_WAVE_EX:
      block = CoreScopeWave::parseEventV3(event.data, QV_EVENT_DATA_SIZE, timeBase, false);
      break;
    default:
      BOOST_THROW_EXCEPTION(Exception("Unexpected event type."));
  }
  // The mode is read once, at the first block, and later blocks reuse that processor. If the
  // factory throws for an unsupported mode, assembler_ stays empty and the next block tries again.
  if (!assembler_) {
    assembler_.emplace(makeScopeProcessor(context_.settings, context_.node, context_.namer,
                                          context_.tracker),
                       context_.path);
  }
  return assembler_->addBlock(block);
}

void GeneralEventProcessor::approximateTimestamps(const QVEvent& event, CoreScopeWave& block) {
  const std::string device = extractDeviceFromPath(eventPathLowerCase(event));
  const auto known = context_.deviceTimes->find(device);
  // Without a known time the block keeps its parsed stamps and is still assembled.
  if (known == context_.deviceTimes->end()) {
    logging::LogRecord(logging::warning) << "Unknown approximate TS for device " << device;
    return;
  }
  block.timestamp = known->second;
  block.firstsampletimestamp = known->second;
  block.triggertimestamp = known->second;
  // Counting up gives successive blocks distinct, rising stamps until an integer event overwrites
  // the entry: from 500, two blocks get 500 and 501.
  ++known->second;
}

bool WmbDataProcessor::processData(const WmbScopeVectorData& vector, double timeBase) {
  progress_ = 0.0;
  const WmbScopeProperties& header = vector.properties();
  // The header's interval counts clock ticks; timeBase is seconds per tick, so the processors get
  // seconds.
  const double dt = header.dt * timeBase;
  ScopeDataResult result;
  if (vector.elementType == QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    const std::vector<std::complex<double>> values = vector.toComplexDouble();
    // At most one of the two processors exists. A change of element type discards the other one
    // with whatever state it holds, while vectors of the same type keep using the same processor.
    if (!complexProcessor_) {
      realProcessor_.reset();
      complexProcessor_ = makeComplexScopeDataProcessor(context_.settings);
    }
    complexProcessor_->process(
        result, splitIntoSegments(values.data(), values.size(), header.segments), dt);
  } else if (vector.elementType == QV_VECTOR_ELEMENT_TYPE_DOUBLE) {
    // The size is rounded down to whole doubles, and missing data gives an empty vector. The bytes
    // are copied into real doubles, and this local vector backs the views during process.
    std::vector<double> values(vector.data ? vector.data->size() / sizeof(double) : 0);
    if (!values.empty()) {
      std::memcpy(values.data(), vector.data->data(), values.size() * sizeof(double));
    }
    if (!realProcessor_) {
      complexProcessor_.reset();
      realProcessor_ = makeWmbRealScopeDataProcessor(context_.settings);
    }
    realProcessor_->process(
        result, splitIntoSegments(values.data(), values.size(), header.segments), dt);
  } else {
    logging::LogRecord(logging::error)
        << "Scope vector of '" << context_.path << "' with element type '" << vector.elementType
        << "' dropped: only double and complex double vectors are processed.";
    return false;
  }
  appendRecord(makeWmbScopeWave(std::move(result), header, timeBase));
  progress_ = 1.0;
  return true;
}

void WmbDataProcessor::appendRecord(CoreScopeWave wave) {
  ScopeNode& node = *context_.node;
  const std::uint64_t history = context_.settings->historylength;
  // Makes room before growing: with a history of 10 and 10 chunks held, the count is first set to
  // 9 and growBy then brings it back to 10.
  if (history > 1 && node.chunkCount() >= history) {
    node.ensureChunkCount(history - 1);
  }
  // The header is filled from the wave before the wave is moved into the record below.
  auto header = std::make_shared<ChunkHeader>(
      wave.firstsampletimestamp, context_.namer->makeHistoryEntryName(wave.firstsampletimestamp));
  header->gridrows = wave.totalsegments;
  header->gridcols = wave.totalsegments == 0
                         ? 0
                         : static_cast<std::uint32_t>(wave.totalsamples / wave.totalsegments);
  header->setFlag(ChunkHeader::kFinished, true);
  node.growBy(1);
  ScopeChunk& record = node.lastChunk();
  record.continuousTime = wave.timestamp;
  record.header = header;
  record.samples.push_back(std::move(wave));
  // Summed after the push so that the new wave is counted; the record shares this header and sees
  // the size.
  header->chunksizebytes = std::accumulate(
      record.samples.begin(), record.samples.end(), std::uint64_t{0},
      [](std::uint64_t sum, const CoreScopeWave& w) { return sum + w.memorySize(); });
  ++recordCount_;
}

bool NodeDataProcessor::process(NodeData& data) {
  // Cleared first because a visit that drops its data, or only updates device times, leaves the
  // result untouched.
  lastResult_ = false;
  data.accept(*this);
  return lastResult_;
}

double NodeDataProcessor::progress() const {
  // Each visit refuses data once the other handler exists, so at most one of the two pointers is
  // set.
  return events_ ? events_->progress() : vectors_ ? vectors_->progress() : 0.0;
}

std::int64_t NodeDataProcessor::records() const {
  return events_ ? events_->records() : vectors_ ? vectors_->records() : 0;
}

void NodeDataProcessor::visit(std::vector<WmbScopeVectorData>& vectors) {
  if (events_) {
    logging::LogRecord(logging::error) << "Scope vector of '" << context_.path
                                       << "' dropped: the path carries scope blocks.";
    return;
  }
  // An empty list returns before a handler is made, so it does not fix the path's kind.
  if (vectors.empty()) {
    return;
  }
  if (!vectors_) {
    vectors_ = std::make_unique<WmbDataProcessor>(context_);
  }
  // Only the newest vector of the list is processed.
  lastResult_ = vectors_->processData(vectors.back(), context_.timeBase);
}

void NodeDataProcessor::visit(const QVEvent& event) {
  switch (event.valueType) {
    case QV_VALUE_TYPE_INTEGER_DATA:
      // The upper bound keeps the read inside the event's data. Only the last value matters: with
      // a count of 3 it is read from byte 16.
      if (event.count > 0 && event.count <= QV_EVENT_DATA_SIZE / sizeof(std::int64_t)) {
        std::int64_t last = 0;
        std::memcpy(&last, event.data + (event.count - 1) * sizeof(last), sizeof(last));
        (*context_.deviceTimes)[extractDeviceFromPath(eventPathLowerCase(event))] =
            static_cast<std::uint64_t>(last);
      }
      return;
    case QV_VALUE_TYPE_SCOPE_WAVE_OLD:
    case QV_VALUE_TYPE_SCOPE_WAVE:
    case QV_VALUE_TYPE_SCOPE_WAVE_EX:
      if (vectors_) {
        logging::LogRecord(logging::error) << "Scope event of '" << context_.path
                                           << "' dropped: the path carries scope vectors.";
        return;
      }
      // The handler is created before the event is examined, so even an event with a count of 0
      // fixes the path's kind.
      if (!events_) {
        events_ = std::make_unique<GeneralEventProcessor>(context_);
      }
      lastResult_ = events_->getScopeBlock(event, context_.timeBase);
      return;
    default:
      return;
  }
}

}  // namespace qvn::detail
