#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/node_harness.hpp"

namespace qvn::test {

// Runs a test body once per value type, on nodes built from sample ids (the
// sample's timestamp, or for byte arrays its text).
class ChunkTest : public ::testing::TestWithParam<ValueType> {
 protected:
  using Ids = std::vector<std::uint64_t>;

  // A node with one chunk per entry of `chunks`, chunk i created at created[i].
  std::unique_ptr<NodeHarness> nodeOf(const std::vector<Ids>& chunks,
                                      const std::vector<std::uint64_t>& created = {},
                                      bool timestamped = true) const {
    auto harness = GetParam().makeEmpty(timestamped);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      harness->addChunkOf(chunks[i], i < created.size() ? created[i] : 0);
    }
    return harness;
  }

  std::unique_ptr<NodeHarness> adopt(std::shared_ptr<QvNode> node) const {
    auto harness = GetParam().adopt(std::move(node));
    EXPECT_TRUE(harness) << "a node of another type";
    return harness;
  }

  static std::vector<std::vector<std::string>> samplesOf(const NodeHarness& harness) {
    std::vector<std::vector<std::string>> samples;
    for (const ChunkView& chunk : harness.view()) {
      samples.push_back(chunk.samples);
    }
    return samples;
  }

  static std::vector<std::string> idsOf(const Ids& ids) {
    std::vector<std::string> texts;
    for (std::uint64_t id : ids) {
      texts.push_back(std::to_string(id));
    }
    return texts;
  }

  // An empty node of another value type than the one under test.
  std::unique_ptr<NodeHarness> otherTypeNode() const {
    const auto& types = allValueTypes();
    return (std::string(GetParam().name) == types[0].name ? types[1] : types[0]).makeEmpty(true);
  }
};

// The value types whose samples carry a timestamp (all but byte arrays).
inline std::vector<ValueType> timedValueTypes() {
  std::vector<ValueType> timed;
  for (const ValueType& type : allValueTypes()) {
    if (type.samplesStamped) {
      timed.push_back(type);
    }
  }
  return timed;
}

inline std::string valueTypeName(const ::testing::TestParamInfo<ValueType>& info) {
  return info.param.name;
}

}  // namespace qvn::test

#define QVN_CHUNK_TEST_FOR_ALL_TYPES(Suite)                                   \
  INSTANTIATE_TEST_SUITE_P(AllValueTypes, Suite,                              \
                           ::testing::ValuesIn(::qvn::test::allValueTypes()), \
                           ::qvn::test::valueTypeName)

#define QVN_CHUNK_TEST_FOR_TIMED_TYPES(Suite)                                    \
  INSTANTIATE_TEST_SUITE_P(TimedValueTypes, Suite,                               \
                           ::testing::ValuesIn(::qvn::test::timedValueTypes()), \
                           ::qvn::test::valueTypeName)
