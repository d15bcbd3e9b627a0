#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/time/chunk_name_generator.hpp"
#include "nodedata/chunk_header.hpp"
#include "nodedata/path_node_map.hpp"
#include "qvn/qv_types.h"

namespace qvn {

struct CoreVectorData;
template <class T>
class qvData;

namespace detail {

// What the quantum analyzer does to each complex value z: shift by
// (shifti, shiftq), rotate by `rotation` degrees, then scale the real part
// by scalingi and the imaginary part by scalingq.
struct QuantumAnalyzerTransform {
  double shifti = 0.0;
  double shiftq = 0.0;
  double rotation = 0.0;
  double scalingi = 1.0;
  double scalingq = 1.0;
};

// Transforms a complex double vector in place; vectors of any other element
// type are left as they are.
void transformVector(CoreVectorData& vector, const QuantumAnalyzerTransform& transform);

// The quantum analyzer's data: per path the newest complete vector received,
// and per path a history of records, each holding the transformed copies of
// one received vector (a new copy whenever the transform changes). A record
// stays open until a newer vector opens the next. Used on the module thread.
class QuantumAnalyzerHistory {
 public:
  using TimeBaseOf = std::function<double(const std::string& path)>;

  QuantumAnalyzerHistory(std::shared_ptr<ChunkNameGenerator> namer, TimeBaseOf timeBaseOf);

  // Files a vector event (value types 67 and 70); whether a vector newer than
  // any before completed.
  bool receive(const QVEvent& event);
  // The transform changed: the next publish appends new copies.
  void markUpdate() { ++updateCounter_; }
  // Appends the newest vectors to the records when something changed since
  // the last publish; keeps at most `historyLength` records per path (0 or 1:
  // no limit). Whether it did.
  bool publish(const QuantumAnalyzerTransform& transform, std::uint64_t historyLength);
  // Every record is dropped.
  void clearRecords();
  // Hands the records to a reader: all of them when the measurement is
  // finished; otherwise the finished ones move out and the open one is
  // copied.
  void read(PathNodeMap& out, bool finished);

  const PathNodeMap& results() const { return results_; }
  std::uint64_t dataTimestamp() const { return dataTimestamp_; }

 private:
  using VectorNode = qvData<CoreVectorData>;
  std::shared_ptr<VectorNode> node(PathNodeMap& map, const std::string& path);
  std::shared_ptr<ChunkHeader> recordHeader();

  std::shared_ptr<ChunkNameGenerator> namer_;
  TimeBaseOf timeBaseOf_;
  PathNodeMap received_;
  PathNodeMap results_;
  std::uint64_t updateCounter_ = 0;
  std::uint64_t processedCounter_ = 0;
  std::uint64_t dataTimestamp_ = 0;
  ChunkHeader cachedHeader_;
};

}  // namespace detail
}  // namespace qvn
