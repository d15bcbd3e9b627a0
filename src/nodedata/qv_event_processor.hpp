#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/node_data.hpp"
#include "nodedata/session_queries.hpp"
#include "qvn/qv_types.h"

namespace qvn {

// Turns the received events of one path into NodeData: events as they
// stand, or vector transfers reassembled block by block across events (and
// polls) and decoded. One processor per path, kept by the session from the
// first event of the path until the path is dropped; used by the polling
// thread only. Errors of the reassembly, the decoding and the session
// propagate; the processor stays usable for the next transfer.
class QvEventProcessor {
 public:
  virtual ~QvEventProcessor() = default;
  // The data that `event` completes; empty while a transfer is incomplete.
  virtual std::unique_ptr<NodeData> process(const QVEvent& event) = 0;
};

// The processor for the first event of `path` (lower case), chosen once by
// its value type: vector transfers (67) are reassembled, those of the WMB
// family (69 to 72) also decoded, demodulator vectors (72) into demodulator
// samples when `asDemodSamples` is set; any other event passes as it stands.
// `session` must outlive the processor.
std::unique_ptr<QvEventProcessor> createQvEventProcessor(const std::string& path,
                                                         std::uint32_t valueType,
                                                         bool asDemodSamples,
                                                         SessionQueries& session);

// The samples of WMB demodulator records, in order: sample k of a record at
// its timestamp + k x dt, x and y scaled, every other field unset.
std::vector<CoreDemodSample> toDemodSamples(const std::vector<WmbDemodulatorVectorData>& records);

}  // namespace qvn
