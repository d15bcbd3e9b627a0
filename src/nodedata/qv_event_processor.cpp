/*
 * Chooses a processor by an event's value type and turns the events of a path into NodeData.
 * Vector transfers are gathered block by block in a CoreVectorData record; the block that
 * completes it causes the vector to be copied out, decoded where its type needs that, and wrapped
 * in a holder with the path. Until then process returns null and the partial transfer stays in the
 * processor, so a path's events must keep going to the same instance. The session is queried only
 * after a transfer completes, while its record is converted.
 */
#include "nodedata/qv_event_processor.hpp"

#include <optional>
#include <utility>

#include "nodedata/core_vector_data.hpp"
#include "nodedata/detail/wmb_demod_pairs.hpp"
#include "nodedata/session_queries.hpp"
#include "nodedata/vector_block.hpp"
#include "nodedata/wmb_vector_data.hpp"
#include "paths/path_helpers.hpp"

namespace qvn {
namespace {

// Keeps no state between calls: each event gives a result at once, never null.
class QvEventIdentityProcessor : public QvEventProcessor {
 public:
  std::unique_ptr<NodeData> process(const QVEvent& event) override {
    return std::make_unique<QvEventHolder>(event);
  }
};

// Reassembles one transfer at a time from the first block of each event and
// hands the finished vector over. The reassembling record then starts on
// new buffers, so that the vector handed out is never written again.
class VectorReassembly {
 public:
  // The finished vector, or nothing while the transfer goes on.
  std::optional<CoreVectorData> feed(const QVEvent& event) {
    if (!record_.addTransferBlock(readVectorBlock(event, 0))) {
      return std::nullopt;
    }
    // The copy must come before the reset, which would otherwise discard the finished vector.
    std::optional<CoreVectorData> finished(record_);
    record_ = CoreVectorData();
    return finished;
  }

 private:
  CoreVectorData record_;
};

class CoreVectorDeserializer : public QvEventProcessor {
 public:
  explicit CoreVectorDeserializer(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<NodeData> process(const QVEvent& event) override {
    std::optional<CoreVectorData> finished = reassembly_.feed(event);
    if (!finished) {
      return nullptr;
    }
    // The path is copied, not moved, because the processor needs it again for the next transfer.
    return std::make_unique<NodeDataHolder<CoreVectorData>>(
        path_, std::vector<CoreVectorData>{*finished});
  }

 private:
  VectorReassembly reassembly_;
  std::string path_;
};

// What each WMB record needs after its header is decoded.
void convertRecord(WmbDemodulatorVectorData& record, const std::string& path,
                   SessionQueries& session) {
  const double timeBase = timeBaseOfReceived(session, path);
  // The rate is asked for only with a positive time base; otherwise 0 leads to the early return
  // below.
  const double maxRate = timeBase > 0 ? maxDemodRateOfReceived(session, path) : 0;
  // Written as a negation so that NaN, for which the comparison is false, also leaves the record
  // unconverted.
  if (!(maxRate > 0)) {
    // Received before the server was lost: the record keeps its sample
    // spacing in rate units (rate not applied).
    return;
  }
  setRateFromTimeBase(record, timeBase, maxRate);
}

void convertRecord(WmbScopeVectorData& record, const std::string& path, SessionQueries& session) {
  // The device type goes in as a callable, so the session is asked for it only if convertSamples
  // calls it.
  WmbScopeVectorData::convertSamples(
      record, [&] { return session.deviceType(extractDeviceFromPath(path)); });
}

// The unused parameters give the overloads one call shape, which WmbDeserializer relies on for its
// T.
void convertRecord(WmbWaveformVectorData& record, const std::string&, SessionQueries&) {
  WmbWaveformVectorData::convertSamples(record);
}

// Nothing is left to convert after assign, but the template still needs an overload to call.
void convertRecord(WmbResultLoggerVectorData&, const std::string&, SessionQueries&) {}

// Reassembles as CoreVectorDeserializer does, then decodes into T. A new T needs an assign taking
// a CoreVectorData and a convertRecord overload declared above.
template <class T>
class WmbDeserializer : public QvEventProcessor {
 public:
  WmbDeserializer(std::string path, SessionQueries& session)
      : path_(std::move(path)), session_(&session) {}

  std::unique_ptr<NodeData> process(const QVEvent& event) override {
    const std::optional<CoreVectorData> finished = reassembly_.feed(event);
    if (!finished) {
      return nullptr;
    }
    std::vector<T> records(1);
    records.front().assign(*finished);
    // Must follow assign, since the conversion works on the decoded record.
    convertRecord(records.front(), path_, *session_);
    return std::make_unique<NodeDataHolder<T>>(path_, std::move(records));
  }

 private:
  VectorReassembly reassembly_;
  std::string path_;
  SessionQueries* session_;
};

// Takes the records out of WMB demodulator vector data.
class WmbDemodulatorVectorDataExtracter : public NodeDataVisitor {
 public:
  // Moving leaves the visited data without dependable contents, so visit only data that is about
  // to be dropped.
  void visit(std::vector<WmbDemodulatorVectorData>& data) override { records = std::move(data); }

  std::vector<WmbDemodulatorVectorData> records;
};

// Runs the whole demodulator decoding first, rate conversion included, and then spreads the
// finished record into single samples.
class WmbDemodSampleDeserializer : public QvEventProcessor {
 public:
  WmbDemodSampleDeserializer(std::string path, SessionQueries& session)
      : inner_(std::move(path), session) {}

  std::unique_ptr<NodeData> process(const QVEvent& event) override {
    const std::unique_ptr<NodeData> inner = inner_.process(event);
    if (!inner) {
      return nullptr;
    }
    WmbDemodulatorVectorDataExtracter extracter;
    // The visitor recovers the concrete record type behind NodeData without a cast. Only the
    // records are moved out, so the path can still be read from inner below.
    inner->accept(extracter);
    return std::make_unique<NodeDataHolder<CoreDemodSample>>(inner->path(),
                                                             toDemodSamples(extracter.records));
  }

 private:
  WmbDeserializer<WmbDemodulatorVectorData> inner_;
};

}  // namespace

std::unique_ptr<QvEventProcessor> createQvEventProcessor(const std::string& path,
                                                         std::uint32_t valueType,
                                                         bool asDemodSamples,
                                                         SessionQueries& session) {
  switch (valueType) {
    case QV_VALUE_TYPE_VECTOR_DATA:
      return std::make_unique<CoreVectorDeserializer>(path);
    case QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR:
      return std::make_unique<WmbDeserializer<WmbWaveformVectorData>>(path, session);
    case QV_VALUE_TYPE_WMB_RESULT_LOGGER_VECTOR:
      return std::make_unique<WmbDeserializer<WmbResultLoggerVectorData>>(path, session);
    case QV_VALUE_TYPE_WMB_SCOPE_VECTOR:
      return std::make_unique<WmbDeserializer<WmbScopeVectorData>>(path, session);
    case QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR:
      // The flag matters for this value type only; the other cases ignore it.
      if (asDemodSamples) {
        return std::make_unique<WmbDemodSampleDeserializer>(path, session);
      }
      return std::make_unique<WmbDeserializer<WmbDemodulatorVectorData>>(path, session);
    default:
      return std::make_unique<QvEventIdentityProcessor>();
  }
}

std::vector<CoreDemodSample> toDemodSamples(const std::vector<WmbDemodulatorVectorData>& records) {
  // A first pass counts the pairs so that the samples are allocated once.
  std::size_t total = 0;
  for (const WmbDemodulatorVectorData& record : records) {
    total += detail::demodPairCount(record);
  }
  std::vector<CoreDemodSample> samples;
  samples.reserve(total);
  for (const WmbDemodulatorVectorData& record : records) {
    const auto& header = record.properties();
    detail::forEachScaledPair(record, [&](std::size_t k, double x, double y) {
      CoreDemodSample& sample = samples.emplace_back();
      // With a timestamp of 1000 and a dt of 10, the pair with k = 3 is stamped 1030.
      sample.timestamp = header.timestamp + k * header.dt;
      sample.x = x;
      sample.y = y;
    });
  }
  return samples;
}

}  // namespace qvn
