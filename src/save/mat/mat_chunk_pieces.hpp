#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodedata/chunk_header.hpp"
#include "nodedata/chunk_status.hpp"
#include "save/mat/mat_matrices.hpp"

// What the per-type MAT layouts of node data share: the chunk header struct
// ("header"), the chunk status struct ("time"), the grid shape and the 1 x 1
// builders. Every element made here has an empty name (its parent names it)
// and owns copies of the values it shows.

namespace qvn {

// The 25-field header struct; the name with its numeric character references
// decoded. A missing header is written as an all-zero one.
std::shared_ptr<MATStruct> headerToMAT(const ChunkHeader* header);

// The 6-field status struct (trigger word, loss flags, mindelta). Logs a
// warning for data loss, then one for an invalid time stamp, on every call.
std::shared_ptr<MATStruct> chunkStatusToMAT(const ChunkStatus& chunk);

// Rows and columns of the per-sample arrays of a chunk of n samples: 1 x n
// (0 x 0 for none), or the header's grid when gridrows x gridcols, taken in
// 64 bits, equals n.
struct MATGridShape {
  std::uint64_t rows;
  std::uint64_t cols;
};
MATGridShape gridShape(std::uint64_t samples, const ChunkHeader* header);

MATElement uint8ToMAT(std::uint8_t value);
MATElement uint32ToMAT(std::uint32_t value);
MATElement uint64ToMAT(std::uint64_t value);
MATElement doubleToMAT(double value);
MATElement logicalToMAT(bool value);
MATElement stringToMAT(const std::string& text);

// The array class of a C++ element type.
template <class V>
constexpr std::uint32_t matClassOf() {
  if constexpr (std::is_same_v<V, std::int8_t>) {
    return mat::mxINT8_CLASS;
  } else if constexpr (std::is_same_v<V, std::uint8_t>) {
    return mat::mxUINT8_CLASS;
  } else if constexpr (std::is_same_v<V, std::int16_t>) {
    return mat::mxINT16_CLASS;
  } else if constexpr (std::is_same_v<V, std::uint16_t>) {
    return mat::mxUINT16_CLASS;
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return mat::mxINT32_CLASS;
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return mat::mxUINT32_CLASS;
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return mat::mxINT64_CLASS;
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return mat::mxUINT64_CLASS;
  } else if constexpr (std::is_same_v<V, float>) {
    return mat::mxSINGLE_CLASS;
  } else {
    static_assert(std::is_same_v<V, double>, "no MAT class for this type");
    return mat::mxDOUBLE_CLASS;
  }
}

// A rows x cols array of the values, taken over.
template <class V>
MATElement matrixToMAT(std::uint64_t rows, std::uint64_t cols, std::vector<V> values) {
  return std::make_shared<MATArray<V>>("", rows, cols, matClassOf<V>(), std::move(values));
}

// A 1 x n row of the values, taken over.
template <class V>
MATElement rowToMAT(std::vector<V> values) {
  const std::uint64_t n = values.size();
  return matrixToMAT<V>(1, n, std::move(values));
}

// A complex rows x cols array from its parts, taken over.
template <class V>
MATElement complexToMAT(std::uint64_t rows, std::uint64_t cols, std::vector<V> real,
                        std::vector<V> imag) {
  return std::make_shared<MATArray<V>>("", rows, cols, matClassOf<V>(), real, imag);
}

// A 1 x n struct with one element per record, whose fields are made from the
// record by the table's makers in table order; with a header element, a first
// field "header" holds it in every element.
template <class R>
struct RecordField {
  const char* name;
  MATElement (*make)(const R&);
};

template <class R, class Records>
MATElement recordsToMAT(const std::string& name, const Records& records,
                        const std::vector<RecordField<R>>& fields,
                        const MATElement& header = nullptr) {
  const std::size_t first = header ? 1 : 0;
  std::vector<std::string> names;
  if (header) {
    names.emplace_back("header");
  }
  for (const RecordField<R>& f : fields) {
    names.emplace_back(f.name);
  }
  auto s = std::make_shared<MATStruct>(name, 1, records.size(), std::move(names));
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (header) {
      s->setField(0, k, 0, header);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      s->setField(0, k, first + i, fields[i].make(records[k]));
    }
  }
  return s;
}

}  // namespace qvn
