/*
 * Checks the FFT window shapes, their fixed constants and the cache that shares built windows.
 * `makeFftWindow` turns an integer code and a length into a window object, and `FftWindowCache`
 * hands out shared pointers to such objects, keyed by the same pair. The cache holds ten windows,
 * so the tests work with eleven keys to force an eviction. They compare pointers to tell a cached
 * window from a rebuilt one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/fft_window.hpp"
#include "dsp/fft_window_cache.hpp"
#include "foundation/exception.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

std::vector<double> coefficients(const FftWindow& window) {
  std::vector<double> values;
  for (std::uint64_t i = 0; i < window.size(); ++i) {
    values.push_back(window.coefficient(i));
  }
  return values;
}

TEST(FftWindowTest, ShortWindows) {
  struct Case {
    FftWindowType kind;
    std::uint64_t length;
    std::vector<double> expected;
  };
  // The shapes run over i / (length - 1), both ends included: cos at length 3 takes cos(0),
  // cos(pi/4) and cos(pi/2). Length 1 would divide by zero there, yet a Hann window must still
  // give 0.0, and length 0 gives a window without coefficients.
  const Case cases[] = {
      {FftWindowType::hann, 1, {0.0}},
      {FftWindowType::hann, 5, {0.0, 0.5, 1.0, 0.5, 0.0}},
      {FftWindowType::hamming, 3, {0.08, 1.0, 0.08}},
      {FftWindowType::exponential, 2, {1.0, std::exp(1.0)}},
      {FftWindowType::cos, 3, {1.0, std::sqrt(0.5), 0.0}},
      {FftWindowType::cosSquared, 3, {1.0, 0.5, 0.0}},
      {FftWindowType::rectangular, 4, {1.0, 1.0, 1.0, 1.0}},
      {FftWindowType::hann, 0, {}},
  };
  for (const Case& c : cases) {
    const auto window = makeFftWindow(static_cast<std::int32_t>(c.kind), c.length);
    const std::vector<double> values = coefficients(*window);
    ASSERT_EQ(values.size(), c.expected.size()) << static_cast<int>(c.kind);
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(values[i], c.expected[i], 1e-15) << static_cast<int>(c.kind) << " at " << i;
    }
  }
  // Exact where the formula has no rounding.
  EXPECT_EQ(makeFftWindow(1, 1)->coefficient(0), 0.0);
  EXPECT_EQ(makeFftWindow(16, 2)->coefficient(1), std::exp(1.0));
  EXPECT_EQ(RectangularWindow(1000).coefficient(999), 1.0);
}

TEST(FftWindowTest, ConstantsPerKindForEveryLength) {
  struct Case {
    std::int32_t code;
    double gain;
    double enbw;
  };
  // The constants belong to the kind and are not computed from the samples. A Hann window of
  // length 2 is {0, 0}, with a mean of 0, but still reports a gain of 0.5. The exponential gain
  // 1.71828183 is e - 1, the mean of exp(x) over 0 to 1.
  const Case cases[] = {
      {0, 1.0, 1.0},
      {1, 0.5, 1.5},
      {2, 0.54, 1.36282579},
      {3, 0.35875, 2.00435295},
      {4, 0.21557895, 3.77024645},
      {16, 1.71828183, 1.08197671},
      {17, 0.63661977, 1.23370055},
      {18, 0.5, 1.5},
  };
  for (const Case& c : cases) {
    for (std::uint64_t length : {2u, 17u}) {
      const auto window = makeFftWindow(c.code, length);
      EXPECT_EQ(window->kind(), c.code);
      EXPECT_EQ(window->size(), length);
      EXPECT_EQ(window->coherentGain(), c.gain) << c.code;
      EXPECT_EQ(window->equivalentNoiseBandwidth(), c.enbw) << c.code;
    }
  }
}

TEST(FftWindowTest, RefusedKindsAndLengths) {
  // The valid codes leave a gap from 5 to 15, so a plain upper bound check would not be enough.
  for (std::int32_t code : {5, -1, 15, 19}) {
    EXPECT_THAT([&] { makeFftWindow(code, 8); },
                ThrowsMessage<QVAPIException>(::testing::StrEq("Unknown FFT window function.")))
        << code;
  }
  // The coefficient loop counts with 32 bits; refused before any allocation.
  for (std::int32_t code : {0, 1, 18}) {
    EXPECT_THAT([&] { makeFftWindow(code, std::uint64_t{1} << 32); },
                ThrowsMessage<QVAPIException>(HasSubstr("'4294967296'")))
        << code;
  }
}

std::vector<std::pair<std::int32_t, std::uint64_t>> elevenKeys() {
  std::vector<std::pair<std::int32_t, std::uint64_t>> keys;
  // Each length occurs once, so all eleven keys differ; odd lengths use kind 3 and even ones kind
  // 1.
  for (std::uint64_t length = 1; length <= 11; ++length) {
    keys.emplace_back(length % 2 == 0 ? 1 : 3, length);
  }
  return keys;
}

TEST(FftWindowCacheTest, ElevenRequestsRebuildOnlyTheFirst) {
  FftWindowCache cache;
  const auto keys = elevenKeys();
  std::vector<std::shared_ptr<FftWindow>> first;
  for (const auto& [kind, length] : keys) {
    first.push_back(cache.getWindow(kind, length));
    EXPECT_EQ(first.back()->kind(), kind);
    EXPECT_EQ(first.back()->size(), length);
  }
  // Key 0 is left out because the eleventh request evicted it. Asking for it before this loop
  // would rebuild it and push out another window.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_EQ(cache.getWindow(keys[i].first, keys[i].second), first[i]) << i;
  }
  const auto rebuilt = cache.getWindow(keys[0].first, keys[0].second);
  // `first` still owns the evicted window, so its address cannot be reused and different pointers
  // do prove a rebuild.
  EXPECT_NE(rebuilt, first[0]);
  EXPECT_EQ(coefficients(*rebuilt), coefficients(*first[0]));
}

TEST(FftWindowCacheTest, UnknownKindEvictsOnlyFromAFullCache) {
  FftWindowCache cache;
  const auto keys = elevenKeys();
  std::vector<std::shared_ptr<FftWindow>> held;
  for (std::size_t i = 0; i < 9; ++i) {
    held.push_back(cache.getWindow(keys[i].first, keys[i].second));
  }
  // With nine windows there is still room, so the failed request removes nothing. It must not
  // occupy the tenth slot either.
  EXPECT_THROW(cache.getWindow(5, 8), QVAPIException);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(cache.getWindow(keys[i].first, keys[i].second), held[i]) << i;
  }

  held.push_back(cache.getWindow(keys[9].first, keys[9].second));
  // Now the cache is full, and room is made before the kind is found to be unknown. The request
  // throws, yet key 0 is gone.
  EXPECT_THROW(cache.getWindow(5, 8), QVAPIException);
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(cache.getWindow(keys[i].first, keys[i].second), held[i]) << i;
  }
  EXPECT_NE(cache.getWindow(keys[0].first, keys[0].second), held[0]);
}

}  // namespace
}  // namespace qvn
