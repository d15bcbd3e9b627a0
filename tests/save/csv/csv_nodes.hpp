#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/qv_data.hpp"
#include "save/csv/csv_saver.hpp"

namespace qvn::test {

// A node of `path` whose chunks hold the given records (an empty list is an
// empty chunk); every chunk's header carries a created time stamp.
template <class T>
std::shared_ptr<qvData<T>> makeNode(const std::string& path,
                                    std::initializer_list<std::vector<T>> chunks,
                                    bool multiChunk = true, bool timestamped = true) {
  auto node = std::make_shared<qvData<T>>(timestamped);
  node->setPath(path);
  node->setMultiChunk(multiChunk);
  std::uint64_t created = 100;
  for (const auto& records : chunks) {
    auto chunk = std::make_shared<qvDataChunk<T>>();
    chunk->samples = records;
    chunk->header->createdtimestamp = created++;
    node->chunks().push_back(chunk);
  }
  return node;
}

inline CoreDemodSample demod(std::uint64_t timestamp, double x) {
  CoreDemodSample s;
  s.timestamp = timestamp;
  s.x = x;
  s.y = -x;
  s.frequency = 1234567.891234;
  s.phase = 0.5;
  s.dio = 7;
  s.trigger = 1;
  s.auxin0 = 0.25;
  s.auxin1 = -0.125;
  return s;
}

inline std::vector<CoreDemodSample> demods(std::uint64_t first, std::size_t count) {
  std::vector<CoreDemodSample> samples;
  for (std::size_t i = 0; i < count; ++i) {
    samples.push_back(demod(first + i, 0.001 * static_cast<double>(first + i)));
  }
  return samples;
}

}  // namespace qvn::test
