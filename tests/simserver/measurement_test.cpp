/*
 * Checks the signals a simulated device computes against closed-form results: a resonance behind a
 * demodulator's filter, its noise, a beat, trigger edges and digital lines. A test writes nodes,
 * advances the ManualClock where the filter has to settle, and lets the model compute samples from
 * a chosen tick on. The samples come from a snapshot of the demodulator's state, so settings have
 * to be written before samples are asked for. A separate test builds models from malformed
 * resonators, beats and periods and expects them to be refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "simserver/device_model.hpp"

namespace qvn::simserver {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Clock ticks in one second: advancing by kTicks moves the model on by a second, and a tick
// difference divided by it is in seconds.
constexpr double kTicks = 60e6;

// A KRTLI (it has the sinc filter) measuring a resonance at 100 kHz, and a
// PLXLI with the beat.
class MeasurementTest : public ::testing::Test {
 protected:
  // Shared with the model, so advancing it here moves the model's time. It must stay declared
  // above the model, because members are initialised in declaration order.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  DeviceModel model{{240112345,
                     {"dev77", "dev2345"},
                     100000,
                     {},
                     {"dev77:1e5,20,0.01"},
                     {"dev2345:50,0.002"},
                     0},
                    clock};

  NodeId id(const std::string& path) { return model.find(path).at(0); }
  void set(const std::string& path, const NodeValue& value) { model.write(id(path), value); }
  // std::get throws if the node holds another type, so this works for double nodes only.
  double value(const std::string& path) { return std::get<double>(model.read(id(path)).value); }
  // Takes the state once and computes all samples from it, starting at tick `first`. The clock
  // need not have reached those ticks, and a later set does not change samples already made.
  std::vector<QVDemodSample> samples(const std::string& demod, std::uint64_t first,
                                     std::size_t count) {
    const DemodState state = model.demodState(id(demod));
    std::vector<QVDemodSample> made(count);
    model.makeDemodSamples(state, first, made.data(), count);
    return made;
  }
};

std::complex<double> valueOf(const QVDemodSample& sample) { return {sample.x, sample.y}; }

// The filter's own step response: what is left of a unit step x time
// constants after it, through `order` first-order stages.
double stepResidual(int order, double x) {
  // `term` runs through x^k / k!, so the result is exp(-x) times the first `order` terms of the
  // exponential series.
  double term = 1;
  double sum = 1;
  for (int k = 1; k < order; ++k) {
    term *= x / k;
    sum += term;
  }
  return std::exp(-x) * sum;
}

// Time constants until the response is within 1 % of the new value.
double timeTo99(int order) {
  double low = 0;
  double high = 100;
  // The residual falls steadily with x, so bisection finds the crossing. For order 1 it is
  // ln(100), about 4.605 time constants.
  while (high - low > 1e-9) {
    const double middle = (low + high) / 2;
    (stepResidual(order, middle) > 0.01 ? low : high) = middle;
  }
  return high;
}

TEST_F(MeasurementTest, AFrequencyStepSettlesAsTheFiltersStepResponse) {
  set("/dev77/demods/0/sinc", std::int64_t{1});
  for (const int order : {1, 4, 8}) {
    SCOPED_TRACE(order);
    set("/dev77/demods/0/order", std::int64_t{order});
    set("/dev77/demods/0/timeconstant", 1e-3);
    set("/dev77/oscs/0/freq", 80e3);
    clock->advance(static_cast<std::uint64_t>(kTicks));  // settled for good
    const std::uint64_t stepAt = clock->now();
    // Read at the tick of the step but before the new frequency is set; it is the settled value
    // the response starts from.
    const std::complex<double> before = valueOf(samples("/dev77/demods/0/sample", stepAt, 1)[0]);
    set("/dev77/oscs/0/freq", 1e5);
    // Read back rather than assumed, so the expected time follows the value the node really holds.
    const double tc = value("/dev77/demods/0/timeconstant");
    // 40 time constants at 1e5 samples per second, 4000 samples for 1 ms. Even at order 8 the
    // residual is then about 2e-10, so the last sample can serve as the target.
    const std::size_t count = static_cast<std::size_t>(40 * tc * 1e5);
    const auto made = samples("/dev77/demods/0/sample", stepAt, count);
    const std::complex<double> target = valueOf(made.back());
    EXPECT_NEAR(std::abs(target), 0.01, 1e-9) << "on the resonance: the peak amplitude";
    std::size_t reached = 0;
    while (reached < count &&
           std::abs(valueOf(made[reached]) - target) > 0.01 * std::abs(target - before)) {
      ++reached;
    }
    ASSERT_LT(reached, count);
    const double seconds = (made[reached].timestamp - stepAt) / kTicks;
    // The first sample within 1 % cannot come before the exact crossing and comes less than one
    // sample period of 1e-5 s after it.
    EXPECT_GE(seconds, timeTo99(order) * tc - 1e-12);
    EXPECT_LT(seconds, timeTo99(order) * tc + 1e-5) << "within one sample period";
  }
}

TEST_F(MeasurementTest, TheResponseFollowsTheResonanceAndThePhaseShift) {
  set("/dev77/demods/1/sinc", std::int64_t{1});
  set("/dev77/demods/1/oscselect", std::int64_t{1});
  set("/dev77/oscs/1/freq", 1e5 * (1 + 1 / 40.0));  // half width: 1 / (2 Q) of F0
  set("/dev77/demods/1/phaseshift", 30.0);
  clock->advance(static_cast<std::uint64_t>(kTicks));
  const auto made = samples("/dev77/demods/1/sample", clock->now(), 1);
  const std::complex<double> measured = valueOf(made[0]);
  // At half width the amplitude falls by the root of two and the phase lags 45 degrees; the 30
  // degree shift is subtracted too, giving -75 degrees. The tolerances leave room because half
  // width is an approximation at a finite Q.
  EXPECT_NEAR(std::abs(measured), 0.01 / std::sqrt(2.0), 1e-4);
  EXPECT_NEAR(std::arg(measured), -kPi / 4 - kPi / 6, 1e-2);
}

TEST_F(MeasurementTest, WithoutTheSincFilterTheRippleAtTwiceTheFrequencyPasses) {
  set("/dev77/oscs/0/freq", 50.0);
  set("/dev77/demods/0/timeconstant", 1e-3);
  set("/dev77/demods/0/order", std::int64_t{1});
  clock->advance(static_cast<std::uint64_t>(kTicks));
  const auto spread = [&] {
    // 1000 samples at 1e5 per second span 10 ms, one full period of the 100 Hz ripple, so both its
    // extremes are seen.
    const auto made = samples("/dev77/demods/0/sample", clock->now(), 1000);
    double least = 1;
    double most = 0;
    for (const QVDemodSample& sample : made) {
      least = std::min(least, std::abs(valueOf(sample)));
      most = std::max(most, std::abs(valueOf(sample)));
    }
    return (most - least) / most;
  };
  // A first-order filter of 1 ms still passes about 85 % at 100 Hz, since 2 pi * 100 * 1e-3 is
  // only 0.63.
  EXPECT_GT(spread(), 0.5) << "the filter lets most of the ripple at 100 Hz pass";
  set("/dev77/demods/0/sinc", std::int64_t{1});
  EXPECT_LT(spread(), 1e-12);
}

TEST_F(MeasurementTest, NoiseHasTheDensityTimesTheRootOfTheNoiseBandwidth) {
  model.setResonator("dev77", {1e5, 20, 0.01, 1e-6});
  set("/dev77/demods/0/sinc", std::int64_t{1});
  set("/dev77/demods/0/order", std::int64_t{1});
  set("/dev77/demods/0/timeconstant", 1e-3);
  clock->advance(static_cast<std::uint64_t>(kTicks));
  const auto made = samples("/dev77/demods/0/sample", clock->now(), 20000);
  double sum = 0;
  double squares = 0;
  for (const QVDemodSample& sample : made) {
    sum += sample.x;
    squares += sample.x * sample.x;
  }
  const double mean = sum / made.size();
  // Subtracting the squared mean removes the steady signal and leaves the noise alone.
  const double deviation = std::sqrt(squares / made.size() - mean * mean);
  const double tc = value("/dev77/demods/0/timeconstant");
  // A first-order filter has a noise bandwidth of 1 / (4 tc), 250 Hz for 1 ms, so a density of
  // 1e-6 gives a deviation of about 1.58e-5.
  EXPECT_NEAR(deviation, 1e-6 * std::sqrt(1 / (4 * tc)), 0.05 * 1e-6 * std::sqrt(1 / (4 * tc)));
}

TEST_F(MeasurementTest, TheBeatHasTheDevicesFrequencyAndAmplitude) {
  set("/dev2345/demods/0/rate", 1000.0);
  const auto made = samples("/dev2345/demods/0/sample", 0, 2);
  EXPECT_NEAR(std::abs(valueOf(made[0])), 0.002, 1e-15);
  // The quotient of neighbouring samples has their phase difference as its argument: 50 Hz at 1000
  // samples per second turns 18 degrees per sample.
  EXPECT_NEAR(std::arg(valueOf(made[1]) / valueOf(made[0])), 2 * kPi * 50 / 1000, 1e-12);
}

TEST_F(MeasurementTest, TriggerEdgesComeAtThePeriod) {
  model.setTriggerPeriod("dev2345", 0.01);
  set("/dev2345/demods/0/rate", 7000.0);
  const auto made = samples("/dev2345/demods/0/sample", 12345, 7000);
  int edges = 0;
  for (const QVDemodSample& sample : made) {
    edges += sample.trigger & 1;
  }
  // 7000 samples at 7000 per second last one second, which holds 100 periods of 0.01 s; the start
  // at tick 12345 is off the period, so one edge may fall outside or inside.
  EXPECT_NEAR(edges, 100, 1);
  const PulseState triggers = model.pulseState(id("/dev2345/triggers/0/sample"));
  EXPECT_EQ(triggers.ticksPerSample, 600000u);
}

TEST_F(MeasurementTest, DigitalOutputsDriveTheInputsOnTheEnabledBytes) {
  set("/dev2345/dios/0/output", std::int64_t{0x11223344});
  EXPECT_EQ(samples("/dev2345/demods/0/sample", 0, 1)[0].dio, 0u) << "nothing driven";
  set("/dev2345/dios/0/drive", std::int64_t{0b0101});
  // Drive bits 0 and 2 enable bytes 0 and 2, so 0x11223344 is masked with 0x00FF00FF.
  EXPECT_EQ(model.read(id("/dev2345/dios/0/input")).value, NodeValue(std::int64_t{0x00220044}));
  EXPECT_EQ(samples("/dev2345/demods/0/sample", 0, 1)[0].dio, 0x00220044u);
  QVTriggerSample trigger;
  DeviceModel::makeTriggerSamples(model.pulseState(id("/dev2345/triggers/0/sample")), 0,
                                  &trigger, 1);
  EXPECT_EQ(trigger.dio, 0x00220044u);
  // A negative output keeps its low bits as the register would; converting
  // it straight to unsigned was undefined.
  set("/dev2345/dios/0/output", std::int64_t{-2});
  EXPECT_EQ(model.read(id("/dev2345/dios/0/input")).value, NodeValue(std::int64_t{0x00FF00FE}));
}

TEST(MeasurementStart, MalformedResonatorsBeatsAndPeriodsAreRefused) {
  const auto clock = std::make_shared<ManualClock>();
  struct Case {
    std::vector<std::string> resonators;
    std::vector<std::string> beats;
    double period;
    // Part of the message the exception must carry. "not '-1" leaves the closing quote out, so
    // digits after the -1 do not matter.
    const char* text;
  };
  const Case cases[] = {
      {{"dev77:1e5,20"}, {}, 0, "'dev77:1e5,20' is not SERIAL:F0,Q,AMPLITUDE[,NOISE]"},
      {{"dev77:1e5,0,1"}, {}, 0, "positive centre frequency"},
      {{"dev78:1e5,1,1"}, {}, 0, "Device 'dev78' is not simulated"},
      {{}, {"dev77:1,x"}, 0, "'dev77:1,x' is not SERIAL:HZ,AMPLITUDE"},
      {{}, {}, -1, "not '-1"},
  };
  for (const Case& c : cases) {
    try {
      DeviceModel model{{1, {"dev77"}, 1000, {}, c.resonators, c.beats, c.period}, clock};
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.text));
    }
  }
}

}  // namespace
}  // namespace qvn::simserver
