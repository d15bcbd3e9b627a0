/*
 * Turns incoming vector events into per-path histories of transformed records. receive() files an
 * event under its path in received_, cuts that path down to its newest vector and raises
 * updateCounter_. publish() compares that counter with processedCounter_ and, when it is ahead,
 * appends a transformed copy of each path's newest vector to results_. read() then hands those
 * records out, while received_ stays behind so that a later change of the transform can be applied
 * to the same raw vector again.
 */
#include "modules/quantum_analyzer/quantum_analyzer_history.hpp"

#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "nodedata/event_path.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn::detail {
namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;
// Seconds after which a new record gets a fresh header and name; records
// opened within one second share them.
constexpr std::uint64_t kHeaderRefreshSeconds = 0;

}  // namespace

// With no shift, a rotation of 90 and scalingq 2, the value 1+0i turns into 0+1i and then, up to
// rounding, 0+2i. The shift comes first and therefore acts along the unrotated axes.
void transformVector(CoreVectorData& vector, const QuantumAnalyzerTransform& transform) {
  if (vector.elementType != QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    return;
  }
  std::vector<std::complex<double>> values = vector.toComplexDouble();
  const double angle = transform.rotation * kDegree;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  for (std::complex<double>& z : values) {
    const double re = z.real() + transform.shifti;
    const double im = z.imag() + transform.shiftq;
    z = {transform.scalingi * (c * re - s * im), transform.scalingq * (s * re + c * im)};
  }
  vector.assignComplexDouble(values);
}

QuantumAnalyzerHistory::QuantumAnalyzerHistory(std::shared_ptr<ChunkNameGenerator> namer,
                                               TimeBaseOf timeBaseOf)
    : namer_(std::move(namer)), timeBaseOf_(std::move(timeBaseOf)) {}

// Creates the node on first use. The static cast at the end holds because both maps get their
// entries only here, as VectorNode; anything else put into them would break it.
std::shared_ptr<QuantumAnalyzerHistory::VectorNode> QuantumAnalyzerHistory::node(
    PathNodeMap& map, const std::string& path) {
  std::shared_ptr<QvNode>& entry = map[path];
  if (!entry) {
    auto made = std::make_shared<VectorNode>(true);
    made->setTimeBase(timeBaseOf_(path));
    made->setMultiChunk(true);
    made->setPath(path);
    entry = made;
  }
  return std::static_pointer_cast<VectorNode>(entry);
}

bool QuantumAnalyzerHistory::receive(const QVEvent& event) {
  const std::shared_ptr<VectorNode> received = node(received_, eventPathLowerCase(event));
  received->appendVectorData(event);
  // dataTimestamp_ is shared by all paths, so a vector must be newer than the last one accepted on
  // any path.
  if (received->chunkCount() == 0 || received->lastChunk().continuousTime <= dataTimestamp_) {
    return false;
  }
  auto& chunk = received->lastChunk();
  dataTimestamp_ = chunk.continuousTime;
  if (chunk.samples.size() > 1) {
    // Copied out before the clear, which would destroy the element that back() refers to.
    CoreVectorData newest = chunk.samples.back();
    chunk.samples.clear();
    chunk.samples.push_back(std::move(newest));
  }
  ++updateCounter_;
  return true;
}

bool QuantumAnalyzerHistory::publish(const QuantumAnalyzerTransform& transform,
                                     std::uint64_t historyLength) {
  // Several updates between two calls collapse into one pass: with the counters at 5 and 3, one
  // publish handles both updates and sets processedCounter_ to 5.
  if (updateCounter_ <= processedCounter_) {
    return false;
  }
  processedCounter_ = updateCounter_;
  for (const auto& [path, entry] : received_) {
    const auto& received = static_cast<const VectorNode&>(*entry);
    if (received.chunkCount() == 0 || received.lastChunk().samples.empty()) {
      continue;
    }
    const CoreVectorData& newest = received.lastChunk().samples.back();
    const std::shared_ptr<VectorNode> result = node(results_, path);
    // Only a newer timestamp, or the lack of any sample, opens a record. Otherwise the copy joins
    // the record already open.
    if (result->chunkCount() == 0 || result->lastChunk().samples.empty() ||
        newest.timestamp > result->lastChunk().samples.back().timestamp) {
      if (result->chunkCount() != 0) {
        // Has to happen before growBy, after which lastChunk() is the new record.
        result->lastChunk().header->setFlag(ChunkHeader::kFinished, true);
      }
      // Records beyond the history length go before the new one comes.
      if (historyLength > 1 && result->chunkCount() >= historyLength) {
        // With a length of 3 and 3 records present, this leaves 2 and growBy brings the count back
        // to 3.
        result->ensureChunkCount(historyLength - 1);
      }
      result->growBy(1);
      result->lastChunk().header = recordHeader();
    }
    auto& record = result->lastChunk();
    record.samples.push_back(newest);
    transformVector(record.samples.back(), transform);
    // This is the update counter, not a clock time; it rises with each pass that publishes.
    record.continuousTime = updateCounter_;
  }
  return true;
}

std::shared_ptr<ChunkHeader> QuantumAnalyzerHistory::recordHeader() {
  ChunkHeader fresh(dataTimestamp_, "");
  if (fresh.systemtime > cachedHeader_.systemtime + kHeaderRefreshSeconds) {
    cachedHeader_ = fresh;
    // The assignment above also copied the empty name, so the name is set after it.
    cachedHeader_.name = namer_->makeHistoryEntryName(dataTimestamp_);
  }
  // Each record gets its own copy, so the finished flag set on one does not reach others that
  // share its name.
  return std::make_shared<ChunkHeader>(cachedHeader_);
}

void QuantumAnalyzerHistory::clearRecords() {
  // Only the records go. The nodes stay, and so does received_, from which the next publish can
  // start a new record.
  for (const auto& entry : results_) {
    entry.second->ensureChunkCount(0);
  }
}

void QuantumAnalyzerHistory::read(PathNodeMap& out, bool finished) {
  out.clear();
  if (finished) {
    // out was just cleared, so the swap also leaves results_ empty.
    results_.swap(out);
    return;
  }
  for (const auto& [path, result] : results_) {
    const std::uint64_t count = result->chunkCount();
    if (count == 0) {
      continue;
    }
    // An open record must remain here because publish may still append to it. With 4 records and
    // the last one open, 3 are transferred and 1 is copied; if the last is finished, all 4 are
    // transferred.
    const std::uint64_t keep = result->lastChunkHeader()->isFinished() ? 0 : 1;
    std::shared_ptr<QvNode> copy = result->cloneEmpty();
    if (count > keep) {
      result->transfer(copy, count - keep);
    }
    if (keep > 0) {
      result->copyTo(copy, keep);
    }
    out[path] = copy;
  }
}

}  // namespace qvn::detail
