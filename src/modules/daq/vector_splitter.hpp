#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "nodedata/wmb_vector_data.hpp"
#include "qvn/qv_types.h"

namespace qvn {

class SessionQueries;

// Turns the demodulator vectors of WMB devices (events of value type 72, a
// vector arriving in parts) back into ordinary demodulator sample events of
// at most kMaxPortion samples each, one path at a time and in order. Used on
// the module thread only.
class VectorSplitter {
 public:
  // The portion fills the event's data area at most.
  static constexpr std::size_t kMaxPortion = 65536;
  static_assert(kMaxPortion * sizeof(QVDemodSample) <= QV_EVENT_DATA_SIZE,
                "a portion must fit one event");

  // The time base and the maximum demodulator rate of a path come from
  // `session`, which must outlive the splitter.
  explicit VectorSplitter(SessionQueries& session) : session_(session) {}

  // Files a polled event. A vector part joins its path's vector; a vector
  // whose bytes do not hold whole samples, or whose transfer failed, is
  // dropped with an error record. Events of other types leave an empty entry.
  void feed(const QVEvent& event);
  // Overwrites the event with the next portion of a complete vector; false
  // (the event untouched) when none is waiting.
  bool emitNext(QVEvent& event);
  // Drops the entries of the path, ignoring case; returns how many.
  std::size_t remove(const std::string& path);
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    // The last one is being filled; the ones before it are complete.
    std::deque<WmbDemodulatorVectorData> vectors{1};
    std::uint64_t readPosition = 0;
  };

  // Converts and keeps a vector that just completed; false when refused.
  bool acceptVector(WmbDemodulatorVectorData& vector, const std::string& path);

  SessionQueries& session_;
  std::map<std::string, Entry> entries_;
};

}  // namespace qvn
