#include <cmath>
#include <random>

#include "dsp/demodulator_filter.hpp"
#include "simserver/model_parts.hpp"

// The resonator the demodulators measure, through their own low-pass filter.

namespace qvn::simserver {
namespace {

// The resonator's response to a drive at the frequency, relative to the
// drive.
std::complex<double> responseAt(const Resonator& resonator, double frequency) {
  const double f = std::abs(frequency);
  if (f == 0) {
    return 0;
  }
  const double detuning = f / resonator.centerFrequency - resonator.centerFrequency / f;
  return resonator.amplitude / std::complex<double>(1.0, resonator.q * detuning);
}

// The part of a step still to come x time constants after it, through
// `order` first-order stages: e^-x times the first `order` terms of e^x.
double residualOf(std::uint64_t order, double x) {
  if (x <= 0) {
    return 1;
  }
  double term = 1;
  double sum = 1;
  for (std::uint64_t k = 1; k < order; ++k) {
    term *= x / static_cast<double>(k);
    sum += term;
  }
  return std::exp(-x) * sum;
}

std::complex<double> filtered(const FilterStep& step, std::uint64_t order, double timeConstant,
                              double clockbase, std::uint64_t timestamp) {
  if (timestamp <= step.at) {
    return step.from;
  }
  const double x = static_cast<double>(timestamp - step.at) / clockbase / timeConstant;
  return step.to + (step.from - step.to) * residualOf(order, x);
}

}  // namespace

void DeviceModel::setResonator(const std::string& serial, const Resonator& resonator) {
  if (!(resonator.centerFrequency > 0) || !(resonator.q > 0) || !(resonator.noiseDensity >= 0)) {
    throw std::invalid_argument("A resonator needs a positive centre frequency and quality "
                                "factor and a noise density of 0 or more, not '" +
                                std::to_string(resonator.centerFrequency) + "', '" +
                                std::to_string(resonator.q) + "' and '" +
                                std::to_string(resonator.noiseDensity) + "'.");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int device = deviceIndex(serial);
  devices_[device].resonator = resonator;
  devices_[device].filters.clear();
  updateFilters(device);
}

void DeviceModel::setBeat(const std::string& serial, double frequency, double amplitude) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device& device = devices_[deviceIndex(serial)];
  device.beatFrequency = frequency;
  device.beatAmplitude = amplitude;
}

// Each demodulator measures the resonator at its reference frequency; a
// change of what it measures, or of its filter, starts a new step of the
// filter's output from where the previous one has brought it.
void DeviceModel::updateFilters(int device) {
  Device& d = devices_[device];
  if (!d.resonator) {
    return;
  }
  const std::string branch = "/" + d.serial + "/";
  const std::uint64_t now = deviceNow(device);
  const int demods = d.modelRow->counts[0];
  d.filters.resize(demods, {{0, 0, 0}, {0, 0, 0}, 0, 0, 0, 0, 0});
  for (int demod = 0; demod < demods; ++demod) {
    const std::string prefix = branch + "demods/" + std::to_string(demod) + "/";
    const auto oscillator = static_cast<std::int64_t>(number(prefix + "oscselect"));
    const double frequency = number(branch + "oscs/" + std::to_string(oscillator) + "/freq") *
                             number(prefix + "harmonic");
    const std::complex<double> measured = responseAt(*d.resonator, frequency) *
                                          std::polar(1.0, -number(prefix + "phaseshift") * kPi / 180);
    const auto order = static_cast<std::uint64_t>(number(prefix + "order"));
    const double timeConstant = number(prefix + "timeconstant");
    FilterHistory& history = d.filters[demod];
    if (history.order == 0) {
      history = {{measured, measured, 0}, {measured, measured, 0}, order, timeConstant,
                 frequency, frequency, 0};
      continue;
    }
    if (frequency != history.frequency) {
      history.previousFrequency = history.frequency;
      history.frequency = frequency;
      history.frequencyChangedAt = now;
    }
    if (measured == history.latest.to && order == history.order &&
        timeConstant == history.timeConstant) {
      continue;
    }
    const std::complex<double> reached =
        filtered(history.latest, history.order, history.timeConstant, d.modelRow->clockbase, now);
    history = {history.latest,     {reached, measured, now},   order,
               timeConstant,       history.frequency,          history.previousFrequency,
               history.frequencyChangedAt};
  }
}
// The filter's output after the steps of its input; once a step has
// settled for good the output is its final value, which costs nothing per
// sample but the ripple and the noise when they are on.
void DeviceModel::measure(const DemodState& state, QVDemodSample* samples, std::size_t count) {
  const double settled =
      DemodulatorFilter{state.order}.settlingTimeFactor(1e-15) * state.timeConstant;
  const auto settledTicks = static_cast<std::uint64_t>(settled * state.clockbase);
  std::mt19937_64 random(samples[0].timestamp);
  std::normal_distribution<double> normal(0.0, state.noise);
  for (std::size_t i = 0; i < count; ++i) {
    QVDemodSample& sample = samples[i];
    const FilterStep& step = sample.timestamp < state.latest.at ? state.earlier : state.latest;
    std::complex<double> value =
        sample.timestamp >= step.at && sample.timestamp - step.at >= settledTicks
            ? step.to
            : filtered(step, state.order, state.timeConstant, state.clockbase, sample.timestamp);
    if (state.ripple != 0) {
      value += state.ripple * std::conj(value) * std::polar(1.0, -2 * sample.phase);
    }
    if (state.noise != 0) {
      value += std::complex<double>(normal(random), normal(random));
    }
    sample.x = value.real();
    sample.y = value.imag();
  }
}

}  // namespace qvn::simserver
