/*
 * Drives the BinaryFFT engine with synthetic demodulator samples and checks when it transforms, at
 * which length, and what the resulting spectrum record holds. SampleStream makes evenly stamped
 * samples from a function of the sample index, and feed takes them through the engine's order of
 * calls: append, decide, transform, fill. The engine keeps state between events, so results depend
 * on the whole sequence fed so far, and the tests build a new engine for each case. Expected
 * values are worked out from the time base and the sample spacing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "modules/zoom_fft/binary_fft.hpp"
#include "nodedata/result_waves.hpp"

namespace qvn::test {
namespace {

using detail::BinaryFFT;

// Seconds per tick: 1000 ticks of 1e-6 s make the 1 ms between samples.
constexpr double kTimeBase = 1e-6;
constexpr std::uint64_t kSpacing = 1000;  // ticks: 1 kHz sampling
constexpr double kTwoPi = 6.283185307179586;

// Settings of one engine; the defaults give plain values.
struct EngineSettings {
  // The full transform length is 2 to this power: 6 gives 64.
  std::uint64_t bit = 6;
  std::int64_t mode = 0;
  bool absolute = false;
  double overlap = 0.0;
  double timeConstant = 1e-3;
  std::int64_t order = 4;
  std::int32_t window = 0;

  BinaryFFT make() const {
    return BinaryFFT(bit, mode, absolute, overlap, timeConstant, order, kTimeBase, window);
  }
};

// Samples with consecutive time stamps whose complex value is z(i).
class SampleStream {
 public:
  explicit SampleStream(std::function<std::complex<double>(std::uint64_t)> z,
                        double frequency = 1e5)
      : z_(std::move(z)), frequency_(frequency) {}

  // Index and time stamp carry on from the previous call, so successive events join without a jump
  // in phase or time.
  std::vector<QVDemodSample> next(std::uint64_t count) {
    std::vector<QVDemodSample> samples(count);
    for (QVDemodSample& s : samples) {
      const std::complex<double> value = z_(index_);
      // The stamp advances before it is stored, so the first sample is at 1000, not 0, and the
      // 64th at 64000. The header test relies on this.
      timestamp_ += spacing_;
      s.timestamp = timestamp_;
      s.x = value.real();
      s.y = value.imag();
      s.frequency = frequency_;
      ++index_;
    }
    return samples;
  }
  // Leaves samples out, as a stream with a gap would.
  void skip(std::uint64_t count) {
    // The index moves along with the time, so the signal after the gap is what it would have been
    // without one.
    index_ += count;
    timestamp_ += count * spacing_;
  }
  // Takes effect with the next sample; the time reached so far is kept.
  void setSpacing(std::uint64_t ticks) { spacing_ = ticks; }

 private:
  std::function<std::complex<double>(std::uint64_t)> z_;
  double frequency_;
  std::uint64_t index_ = 0;
  std::uint64_t timestamp_ = 0;
  std::uint64_t spacing_ = kSpacing;
};

SampleStream constant(std::complex<double> value) {
  return SampleStream([value](std::uint64_t) { return value; });
}

// Appends an event and makes the transform when one is due: its length, or 0.
std::uint64_t feed(BinaryFFT& engine, SampleStream& stream, std::uint64_t count,
                   CoreSpectrumWave* record = nullptr) {
  const std::vector<QVDemodSample> samples = stream.next(count);
  engine.appendSamples(samples.data(), samples.size());
  // When no transform is due, the samples stay in the engine for later events and the record is
  // left untouched.
  if (!engine.decideTransform()) {
    return 0;
  }
  // The transform has to come before fillSpectrum, which reads its result.
  engine.doFFT();
  if (record != nullptr) {
    engine.fillSpectrum(*record);
  }
  return engine.currentLength();
}

// The transform lengths of successive events of `count` samples.
std::vector<std::uint64_t> lengths(BinaryFFT& engine, SampleStream& stream, std::uint64_t count,
                                   int events) {
  std::vector<std::uint64_t> result;
  for (int i = 0; i < events; ++i) {
    result.push_back(feed(engine, stream, count));
  }
  return result;
}

// A transform doubles the length of the one before, starting at 16 and ending at the full length.
// From there on, a new one waits for (1 - overlap) times the full length in new samples.
TEST(BinaryFFT, TransformsGrowToTheFullLengthAndThenFollowTheOverlap) {
  struct Case {
    const char* what;
    std::uint64_t bit;
    double overlap;
    std::uint64_t count;
    int events;
    std::vector<std::uint64_t> expected;
  };
  // In the first case 16 is reached at 20 samples, 32 at 40 and 64 at 70; the next 64 new samples
  // are complete at 140, the 14th event. In the second, the first event already brings 128 samples
  // but still yields 16, because the length grows one doubling per event; 512 new samples then
  // take four events. In the third, the full length is 8, below the smallest transform.
  const std::vector<Case> cases = {
      {"bit 6, ten samples an event", 6, 0.0, 10, 15,
       {0, 16, 0, 32, 0, 0, 64, 0, 0, 0, 0, 0, 0, 64, 0}},
      {"bit 10, overlap 0.5: 512 new samples", 10, 0.5, 128, 14,
       {16, 32, 64, 128, 256, 512, 0, 1024, 0, 0, 0, 1024, 0, 0}},
      {"bit 3 never reaches 16 values", 3, 0.0, 10, 4, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.bit = c.bit;
    settings.overlap = c.overlap;
    BinaryFFT engine = settings.make();
    SampleStream stream = constant({1.0, 0.0});
    EXPECT_EQ(lengths(engine, stream, c.count, c.events), c.expected);
  }
}

// 4 marks an absolute frequency grid and 8 a full-length transform. Ten samples an event give
// lengths 16, 32, 64 and 64, hence 4, 4, 12, 12.
TEST(BinaryFFT, OnlyFullLengthSpectraCarryFlag8) {
  EngineSettings settings;
  settings.absolute = true;
  BinaryFFT engine = settings.make();
  SampleStream stream = constant({1.0, 0.0});
  std::vector<int> flags;
  for (int i = 0; i < 14; ++i) {
    CoreSpectrumWave record(1, 64);
    if (feed(engine, stream, 10, &record) != 0) {
      flags.push_back(record.flags);
    }
  }
  EXPECT_EQ(flags, (std::vector<int>{4, 4, 12, 12}));
}

TEST(BinaryFFT, AGapOrAChangedSpacingStartsOverAt16) {
  for (const bool changeSpacing : {false, true}) {
    SCOPED_TRACE(changeSpacing ? "spacing changes" : "samples missing");
    EngineSettings settings;
    BinaryFFT engine = settings.make();
    SampleStream stream = constant({1.0, 0.0});
    EXPECT_EQ(lengths(engine, stream, 64, 2), (std::vector<std::uint64_t>{16, 32}));
    if (changeSpacing) {
      stream.setSpacing(2 * kSpacing);
    } else {
      // One missing sample is enough: a single interval becomes 2000 ticks instead of 1000.
      stream.skip(1);
    }
    EXPECT_EQ(feed(engine, stream, 10), 0U);
    // The ring holds just the ten new samples; the 128 from before the change are gone, so no
    // transform can span it.
    EXPECT_EQ(engine.ringSize(), 10U);
    // The event after the gap teaches the spacing again; then 16, 32, 64.
    EXPECT_EQ(lengths(engine, stream, 10, 6), (std::vector<std::uint64_t>{16, 0, 32, 0, 0, 64}));
  }
}

TEST(BinaryFFT, PointsAndGridOfEachMode) {
  struct Case {
    std::int64_t mode;
    bool absolute;
    std::uint64_t points;
    double firstBin;
  };
  // 16 samples of 1 ms span 16 ms, so the bins are 62.5 Hz apart.
  const double bin = 1.0 / (16 * kTimeBase * kSpacing);
  // Mode 0 is two-sided and leaves out the bin at -8, giving -7 to 7, or 15 points. The other
  // modes run from 0 to 8, or 16 / 2 + 1 = 9 points.
  for (const Case& c : {Case{0, false, 15, -7}, Case{0, true, 15, -7}, Case{1, false, 9, 0},
                        Case{2, false, 9, 0}, Case{3, true, 9, 0}, Case{4, false, 9, 0}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " absolute " << c.absolute);
    EngineSettings settings;
    settings.mode = c.mode;
    settings.absolute = c.absolute;
    BinaryFFT engine = settings.make();
    SampleStream stream([](std::uint64_t i) { return std::polar(1.0, 0.3 * i); }, 2.5e5);
    CoreSpectrumWave record(1, 64);
    ASSERT_EQ(feed(engine, stream, 16, &record), 16U);
    ASSERT_EQ(record.samplecount, c.points);
    // An absolute grid is shifted by the demodulation frequency: its first point in mode 0 is
    // 250000 - 7 * 62.5 = 249562.5 Hz.
    const double center = c.absolute ? 2.5e5 : 0.0;
    const std::vector<double>& grid = record.signal("grid");
    for (std::uint64_t p = 0; p < c.points; ++p) {
      EXPECT_NEAR(grid[p], (c.firstBin + p) * bin + center, 1e-9) << "point " << p;
    }
    // The center holds the demodulation frequency even when the grid is relative.
    EXPECT_EQ(record.center, 2.5e5);
    EXPECT_EQ(record.flags, c.absolute ? 4 : 0);
    EXPECT_EQ(record.spectrummode, c.mode);
  }
}

TEST(BinaryFFT, AmplitudeModeIsOneSidedWithAnUnscaledDcBin) {
  EngineSettings settings;
  settings.mode = 1;
  BinaryFFT engine = settings.make();
  // |z| = 0.5 + 0.25 cos(2 pi 2 i / 16): DC 0.5, bin 2 amplitude 0.25.
  SampleStream stream(
      [](std::uint64_t i) { return std::polar(0.5 + 0.25 * std::cos(kTwoPi * 2 * i / 16), 1.0); });
  CoreSpectrumWave record(1, 64);
  ASSERT_EQ(feed(engine, stream, 16, &record), 16U);
  const std::vector<double>& r = record.signal("r");
  // DC has no mirror bin, so it is not doubled. The cosine splits into 0.125 at bins 2 and -2, and
  // the one-sided spectrum doubles that to 0.25.
  EXPECT_NEAR(r[0], 0.5, 1e-12);
  EXPECT_NEAR(r[2], 0.25, 1e-12);
  // The cosine makes two whole cycles in 16 samples, so nothing leaks into the neighbouring bins.
  EXPECT_NEAR(r[1] + r[3] + r[8], 0.0, 1e-12);
}

// The phase has to be unwrapped before the ramp is removed: at 1.1 rad a sample it passes pi by
// the third step. A pure ramp then leaves nothing in any bin.
TEST(BinaryFFT, PhaseModesRemoveTheRampAndTheDerivativeStartsAtZero) {
  for (const std::int64_t mode : {2, 4}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    EngineSettings settings;
    settings.mode = mode;
    settings.window = 1;
    BinaryFFT engine = settings.make();
    // A frequency offset: the phase grows by 1.1 rad a sample, wrapping often.
    SampleStream stream([](std::uint64_t i) { return std::polar(2.0, 1.1 * i); });
    CoreSpectrumWave record(1, 64);
    ASSERT_EQ(feed(engine, stream, 16, &record), 16U);
    for (const char* name : {"x", "y", "r"}) {
      for (double value : record.signal(name)) {
        EXPECT_NEAR(value, 0.0, 1e-9) << name;
      }
    }
  }
  // A phase wobble on the ramp stays; mode 4 still starts at 0.
  EngineSettings settings;
  settings.mode = 4;
  BinaryFFT engine = settings.make();
  SampleStream stream(
      [](std::uint64_t i) { return std::polar(2.0, 1.1 * i + 0.2 * std::sin(kTwoPi * i / 8)); });
  CoreSpectrumWave record(1, 64);
  ASSERT_EQ(feed(engine, stream, 16, &record), 16U);
  // Compared exactly, unlike the tolerances above: bin 0 of mode 4 is 0 and not merely small.
  EXPECT_EQ(record.signal("x")[0], 0.0);
  EXPECT_EQ(record.signal("r")[0], 0.0);
  // The wobble has a period of 8 samples, two cycles in 16, so it shows up in bin 2.
  EXPECT_GT(record.signal("r")[2], 0.01);
}

TEST(BinaryFFT, HeaderFieldsDescribeTheTransform) {
  EngineSettings settings;
  settings.mode = 0;
  settings.window = 1;
  settings.overlap = 0.25;
  settings.timeConstant = 2e-3;
  settings.order = 3;
  BinaryFFT engine = settings.make();
  SampleStream stream = constant({1.0, 0.0});
  CoreSpectrumWave record(1, 64);
  std::uint64_t length = 0;
  // Events of 16 samples give lengths 16, 32, 0 and 64, so the loop ends after four events and the
  // record holds the last transform.
  while (length != 64) {
    length = feed(engine, stream, 16, &record);
  }
  const double bin = 1.0 / (64 * kTimeBase * kSpacing);
  EXPECT_EQ(record.sampleformat, 1);
  EXPECT_EQ(record.window, 1);
  EXPECT_EQ(record.flags, 8);
  EXPECT_DOUBLE_EQ(record.rate, 1.0 / (kSpacing * kTimeBase));
  EXPECT_DOUBLE_EQ(record.resolution, bin);
  EXPECT_DOUBLE_EQ(record.nenbw, 1.5);
  EXPECT_DOUBLE_EQ(record.overlap, 0.25);
  // The stamp of the last sample in the transform, not the first.
  EXPECT_EQ(record.timestamp, 64 * kSpacing);
  EXPECT_DOUBLE_EQ(record.bandwidth, DemodulatorFilter{3}.timeConstantToBandwidthNep(2e-3));
  // Magnitude of three cascaded first-order low-passes at the outermost bin, 31 * 15.625 = 484.375
  // Hz: about 0.0043, so aliasingreject is about 47.4 dB.
  const double last = std::pow(1.0 + std::pow(kTwoPi * 2e-3 * 31 * bin, 2), -1.5);
  EXPECT_NEAR(record.aliasingreject, -20.0 * std::log10(last), 1e-9);
  // The filter of a negative frequency mirrors the positive one.
  EXPECT_NEAR(record.signal("filter").front(), last, 1e-15);
  EXPECT_NEAR(record.signal("filter").back(), last, 1e-15);
  // A constant through a Hann window: the DC bin holds it (scalloping of the
  // symmetric window aside).
  EXPECT_NEAR(record.signal("x")[31], 1.0, 2.0 / 64);
}

// The two refusals come at different times: a bit of 25 fails in the constructor, while mode 5 is
// accepted there and throws at the transform.
TEST(BinaryFFT, RefusesWhatItCannotTransform) {
  EngineSettings settings;
  settings.bit = 25;
  EXPECT_THROW(settings.make(), QVAPIException);
  settings.bit = 6;
  settings.mode = 5;
  BinaryFFT engine = settings.make();
  SampleStream stream = constant({1.0, 0.0});
  const std::vector<QVDemodSample> samples = stream.next(16);
  engine.appendSamples(samples.data(), samples.size());
  ASSERT_TRUE(engine.decideTransform());
  try {
    engine.doFFT();
    FAIL() << "mode 5 transformed";
  } catch (const QVAPIException& e) {
    EXPECT_STREQ(e.what(), "Illegal mode setting for zoom FFT.");
  }
}

// With equal stamps the interval between samples is zero. The 200 samples are more than three full
// lengths, so too little data cannot be what holds the full-length spectrum back.
TEST(BinaryFFT, TimeStampsThatDoNotAdvanceMakeNoFullLengthSpectrum) {
  EngineSettings settings;
  BinaryFFT engine = settings.make();
  std::vector<QVDemodSample> samples(10);
  for (QVDemodSample& s : samples) {
    s.timestamp = 5000;
  }
  int full = 0;
  for (int i = 0; i < 20; ++i) {
    engine.appendSamples(samples.data(), samples.size());
    // The length is asked for after a positive decision, so events without a transform are not
    // counted.
    if (engine.decideTransform() && engine.isFullLength()) {
      ++full;
    }
  }
  EXPECT_EQ(full, 0);
}

}  // namespace
}  // namespace qvn::test
