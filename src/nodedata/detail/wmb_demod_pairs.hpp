#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nodedata/wmb_vector_data.hpp"

namespace qvn::detail {

// The complex samples of a WMB demodulator record, its data read as pairs of
// signed 64-bit integers (real part first), each scaled by the record's
// scaling.
inline std::size_t demodPairCount(const WmbDemodulatorVectorData& record) {
  return record.data ? record.data->size() / 16 : 0;
}

// Calls visit(k, x, y) for every sample k in order.
template <class Visit>
void forEachScaledPair(const WmbDemodulatorVectorData& record, Visit&& visit) {
  const std::size_t count = demodPairCount(record);
  const double scaling = record.properties().scaling;
  for (std::size_t k = 0; k < count; ++k) {
    std::int64_t pair[2];
    std::memcpy(pair, record.data->data() + 16 * k, sizeof(pair));
    visit(k, static_cast<double>(pair[0]) * scaling, static_cast<double>(pair[1]) * scaling);
  }
}

}  // namespace qvn::detail
