#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "csv_nodes.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn::test {

// 2023-11-14 22:13:20 UTC, in whole seconds as chunk headers hold it.
constexpr std::uint64_t kSystemTime = 1700000000;

inline CoreImpedanceSample impedance(std::uint64_t timestamp, double frequency) {
  CoreImpedanceSample s;
  s.timestamp = timestamp;
  s.z = {100.0 + frequency / 1000.0, -50.0};
  s.frequency = frequency;
  s.phase = 0.25;
  s.flags = 5;
  s.param0 = 1.5;
  s.param1 = 2.5;
  s.drive = 0.1;
  s.bias = -0.2;
  return s;
}

// Impedance samples with time stamps first, first + 1000, ...
inline std::vector<CoreImpedanceSample> impedances(std::uint64_t first, std::size_t count) {
  std::vector<CoreImpedanceSample> samples;
  for (std::size_t i = 0; i < count; ++i) {
    samples.push_back(impedance(first + 1000 * i, 1000.0 * static_cast<double>(i + 1)));
  }
  return samples;
}

// An impedance node of chunks with the given sample counts, every header
// stamped with kSystemTime.
inline std::shared_ptr<qvData<CoreImpedanceSample>> impedanceNode(
    const std::string& path, std::initializer_list<std::size_t> counts) {
  auto node = makeNode<CoreImpedanceSample>(path, {});
  std::uint64_t first = 1000000;
  for (std::size_t count : counts) {
    auto chunk = std::make_shared<qvDataChunk<CoreImpedanceSample>>();
    chunk->samples = impedances(first, count);
    chunk->header->systemtime = kSystemTime;
    first += 1000 * count;
    node->chunks().push_back(chunk);
  }
  node->setTimeBase(1e-6);
  return node;
}

// A chunk of `values` on a grid of columns x rows in `direction`.
template <class T>
std::shared_ptr<qvDataChunk<T>> gridChunk(std::vector<T> values, std::uint32_t columns,
                                          std::uint32_t rows, std::uint32_t direction) {
  auto chunk = std::make_shared<qvDataChunk<T>>();
  chunk->samples = std::move(values);
  chunk->header->gridcols = columns;
  chunk->header->gridrows = rows;
  chunk->header->griddirection = direction;
  chunk->header->bandwidth = 1e-3;
  return chunk;
}

inline std::vector<CoreDouble> doubles(std::initializer_list<double> values) {
  std::vector<CoreDouble> out;
  std::uint64_t timestamp = 1;
  for (double v : values) {
    out.emplace_back(timestamp++, v);
  }
  return out;
}

}  // namespace qvn::test
