#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "nodedata/event_fuzz_driver.hpp"
#include "qvn/qv_types.h"

// Random and mutated inputs for the parsers of received events. A plain build
// checks only that nothing but the library's own refusals escapes; in the
// sanitizer builds any read or write out of bounds fails the test too.

namespace qvn {
namespace {

using Input = std::vector<std::uint8_t>;

template <class Record>
void putAt(Input& input, std::size_t offset, const Record& record) {
  if (input.size() < offset + sizeof(record)) {
    input.resize(offset + sizeof(record));
  }
  std::memcpy(input.data() + offset, &record, sizeof(record));
}

// Value type selector, settings (detect, fill, throw, equisampled, two
// appends), count, a time base of 1 / 60e6 s, then the data.
Input inputHead(std::uint8_t selector, std::uint32_t count) {
  Input input(14);
  input[0] = selector;
  input[1] = 0x2F;
  std::memcpy(input.data() + 2, &count, sizeof(count));
  const double timeBase = 1.0 / 60e6;
  std::memcpy(input.data() + 6, &timeBase, sizeof(timeBase));
  return input;
}

// Well-formed inputs to mutate: a demodulator stream with a gap, a vector
// transfer with an extra header split over two blocks, and a scope shot.
std::vector<Input> seeds() {
  Input demod = inputHead(2, 64);
  for (std::uint32_t i = 0; i < 64; ++i) {
    QVDemodSample sample{};
    sample.timestamp = 1000 + 100 * i + (i > 10 ? 300 : 0);
    putAt(demod, 14 + i * sizeof(sample), sample);
  }
  Input vector = inputHead(24, 2);
  for (std::uint32_t block = 0; block < 2; ++block) {
    QVVectorData head{};
    head.timestamp = 5;
    head.blockNumber = block;
    head.totalElements = 20;
    head.blockOffset = 10 * block;
    head.blockElements = 10;
    head.vectorElementType = QV_VECTOR_ELEMENT_TYPE_UINT32;
    head.extraHeaderInfo = 13 | (2U << 16);
    putAt(vector, 14 + block * sizeof(head), head);
    putAt(vector, 14 + block * sizeof(head) + offsetof(QVVectorData, data) + 36, std::uint32_t{7});
  }
  Input scope = inputHead(13, 1);
  QVScopeWave shot{};
  shot.dt = 1e-6;
  shot.channelenable[0] = shot.channelenable[2] = 1;
  shot.samplecount = 100;
  shot.sampleformat = 2;
  shot.totalsegments = 2;
  putAt(scope, 14, shot);
  scope.resize(14 + sizeof(shot) + 800);
  return {demod, vector, scope};
}

TEST(EventFuzzTest, RandomInputsLetOnlyRefusalsEscape) {
  std::mt19937_64 random(20240531);
  for (int i = 0; i < 600; ++i) {
    std::uniform_int_distribution<std::size_t> length(0, i % 50 == 0 ? 70000 : 2000);
    Input input(length(random));
    for (auto& byte : input) {
      byte = static_cast<std::uint8_t>(random());
    }
    qvn::test::feedEventInput(input.data(), input.size());
  }
}

TEST(EventFuzzTest, MutatedInputsLetOnlyRefusalsEscape) {
  std::mt19937_64 random(77);
  for (const Input& seed : seeds()) {
    qvn::test::feedEventInput(seed.data(), seed.size());
    for (int i = 0; i < 300; ++i) {
      Input input = seed;
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int f = 0; f < flips; ++f) {
        input[random() % input.size()] ^= static_cast<std::uint8_t>(1U << (random() % 8));
      }
      if (i % 7 == 0) {
        input.resize(random() % input.size());
      }
      qvn::test::feedEventInput(input.data(), input.size());
    }
  }
}

}  // namespace
}  // namespace qvn
