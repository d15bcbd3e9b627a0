/*
 * Builds new waveforms out of existing ones: sums, products, joins, interleavings, cuts,
 * rotations, reversals, filters and scalings, plus a wave from plain numbers. The functions check
 * their arguments, fetch and load the waves they name, then append samples and markers to a fresh
 * Signal or rearrange a copy. Samples lie frame by frame, so channel c of frame f is at f *
 * channels + c, and markers use the same index. Placeholder waves have a length but no samples
 * yet: many functions answer them with another placeholder, and those that need samples expand
 * them first. Loading must come before a length or channel count is read.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/waves/waveform_generator.hpp"

namespace qvn::korl {
namespace {

WaveformGeneratorException expectedCount(const std::string& name, std::size_t expected,
                                         std::size_t given) {
  return WaveformGeneratorException(ErrorMessages::format(88, name, expected, given));
}

WaveformGeneratorException atLeast(const std::string& name, std::size_t expected,
                                   std::size_t given) {
  return WaveformGeneratorException(ErrorMessages::format(58, name, expected, given));
}

// Goes only as far as the shorter of the two and never grows into, so the caller sizes it to the
// channel count beforehand.
void orMarkerBits(std::vector<std::uint8_t>& into, const std::vector<std::uint8_t>& bits) {
  for (std::size_t c = 0; c < std::min(into.size(), bits.size()); ++c) {
    into[c] |= bits[c];
  }
}

// Frame 2 of a 3-channel signal starts at sample 6 and takes 3 samples. The caller makes sure that
// the frame exists.
void appendFrame(Signal& out, const Signal& in, std::size_t frame) {
  const std::size_t first = frame * in.channels;
  for (std::size_t c = 0; c < in.channels; ++c) {
    out.append(in.samples[first + c], in.markers[first + c]);
  }
}

void appendZeroFrame(Signal& out, std::size_t channels) {
  for (std::size_t c = 0; c < channels; ++c) {
    out.append(0.0, 0);
  }
}

void appendAll(Signal& out, const Signal& in) {
  for (std::size_t q = 0; q < in.samples.size(); ++q) {
    out.append(in.samples[q], in.markers[q]);
  }
}

// Frame 0 (first) or the last frame of a signal with its markers; zeros
// where the signal has no whole frame.
void frameOf(const Signal& s, std::size_t channels, bool first, std::vector<double>& samples,
             std::vector<std::uint8_t>& markers) {
  // Zeros are set first, so that the early return below leaves a complete frame of silence.
  samples.assign(channels, 0.0);
  markers.assign(channels, 0);
  if (s.samples.size() < channels || s.markers.size() < s.samples.size()) {
    return;
  }
  // The last frame is counted back from the end of the samples and doesn't depend on the signal's
  // length field.
  const std::size_t start = first ? 0 : s.samples.size() - channels;
  std::copy_n(s.samples.begin() + start, channels, samples.begin());
  std::copy_n(s.markers.begin() + start, channels, markers.begin());
}

// Exactly 1.0 and -1.0 are still within range.
bool beyondUnitAmplitude(double v) { return v > 1.0 || v < -1.0; }

}  // namespace

// What a pass over the wave arguments collects. The size of markerBits doubles as the channel
// count of the result, and maxLength counts frames, not samples. allPlaceholders starts true and
// turns false at the first wave with real samples.
struct WaveformGenerator::WaveList {
  std::vector<std::shared_ptr<Waveform>> waves;
  std::vector<std::uint8_t> markerBits;
  bool allPlaceholders = true;
  std::size_t maxLength = 0;
};

WaveformGenerator::WaveList WaveformGenerator::scanWaveforms(const std::string& name,
                                                             const std::vector<Value>& args) {
  if (args.size() < 2) {
    throw atLeast(name, 2, args.size());
  }
  WaveList list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].tag() != ValueTag::text) {
      throw WaveformGeneratorException(ErrorMessages::format(79, name));
    }
    const std::string waveName = args[i].toString();
    auto waveform = wavetable_->getWaveform(waveName);
    if (!waveform) {
      throw WaveformGeneratorValueException(ErrorMessages::format(87, name, waveName), i + 1);
    }
    // Length, channels and marker bits are read from the signal below, so the wave has to be
    // loaded by now.
    wavetable_->loadWaveform(waveform);
    list.maxLength = std::max(list.maxLength, waveform->signal.length);
    // The first wave sets the channel count. Each later one is compared with the wave before it,
    // which makes them all equal in the end.
    if (i == 0) {
      list.markerBits.assign(waveform->signal.channels, 0);
    } else if (channelCount(*waveform) != channelCount(*list.waves.back())) {
      throw WaveformGeneratorValueException(
          ErrorMessages::format(224, name, waveName, channelCount(*waveform),
                                channelCount(*list.waves.back())),
          i + 1);
    }
    orMarkerBits(list.markerBits, waveform->signal.channelMarkerBits);
    list.allPlaceholders = list.allPlaceholders && waveform->signal.isPlaceholder;
    // Moved last, since waveform is null afterwards.
    list.waves.push_back(std::move(waveform));
  }
  return list;
}

// Shared frame of add and multiply. combineAt is called once for each sample index and sets value
// and marker from all inputs; beyond carries over from call to call, so a result gets one warning
// at most, however many samples are out of range.
template <class Combine>
Signal WaveformGenerator::combine(const std::string& name, const std::vector<Value>& args,
                                  Combine combineAt) {
  const WaveList list = scanWaveforms(name, args);
  // Without any real samples only the length and the marker bits are passed on. One real wave is
  // enough for the placeholders among the inputs to be expanded below.
  if (list.allPlaceholders) {
    return Signal::placeholder(list.maxLength, list.markerBits);
  }
  checkLength(list.maxLength, list.markerBits.size(), 0, name);
  // The pointers stay valid because list holds the waveforms until the function returns.
  std::vector<const Signal*> inputs;
  for (const auto& waveform : list.waves) {
    waveform->signal.expandPlaceholder();
    inputs.push_back(&waveform->signal);
  }
  Signal result(list.maxLength, list.markerBits);
  bool beyond = false;
  // Counts samples, not frames: 2 channels of 8 frames make 16 calls.
  const std::size_t count = list.markerBits.size() * list.maxLength;
  for (std::size_t p = 0; p < count; ++p) {
    double value;
    std::uint8_t marker;
    combineAt(inputs, p, value, marker, beyond);
    result.append(value, marker);
  }
  if (beyond) {
    warn(ErrorMessages::format(81, name));
  }
  return result;
}

Signal WaveformGenerator::add(const std::vector<Value>& args) {
  return combine("add", args,
                 [](const std::vector<const Signal*>& inputs, std::size_t p, double& value,
                    std::uint8_t& marker, bool& beyond) {
                   value = 0.0;
                   marker = 0;
                   for (const Signal* s : inputs) {
                     // A shorter wave adds nothing past its end, as if it were padded with zeros.
                     if (s->samples.size() > p) {
                       value += s->samples[p];
                       marker |= s->markers[p];
                       // Tests the running sum, not just the final one: 0.8 + 0.7 - 0.9 ends at
                       // 0.6 but passes 1.5 on the way, and that sets beyond.
                       beyond = beyond || beyondUnitAmplitude(value);
                     }
                   }
                 });
}

// The marker bytes multiply as 8-bit numbers, not bit by bit: marker 2
// times marker 2 gives 4, which sets no marker at all.
Signal WaveformGenerator::multiply(const std::vector<Value>& args) {
  return combine("multiply", args,
                 [](const std::vector<const Signal*>& inputs, std::size_t p, double& value,
                    std::uint8_t& marker, bool& beyond) {
                   // 1 is the neutral start for a product, for the value as well as for the marker
                   // byte.
                   value = 1.0;
                   marker = 1;
                   for (const Signal* s : inputs) {
                     if (s->samples.size() > p) {
                       value *= s->samples[p];
                       marker = static_cast<std::uint8_t>(marker * s->markers[p]);
                       beyond = beyond || beyondUnitAmplitude(value);
                     } else {
                       // Past the end of one wave the product is 0 and stays 0 whatever the later
                       // inputs hold. Waves of 4 and 6 frames therefore give 6 frames, the last
                       // two of them zero.
                       value = 0.0;
                       marker = 0;
                     }
                   }
                 });
}

// Puts waves one after another, optionally with a linear transition at each joint. The leading
// text arguments are the waves; the first argument of another kind is the transition length.
Signal WaveformGenerator::join(const std::vector<Value>& args) {
  if (args.size() < 2) {
    throw atLeast("join", 2, args.size());
  }
  WaveList list;
  std::size_t total = 0;
  std::size_t i = 0;
  for (; i < args.size() && args[i].tag() == ValueTag::text; ++i) {
    const std::string waveName = args[i].toString();
    auto waveform = wavetable_->getWaveform(waveName);
    if (!waveform) {
      throw WaveformGeneratorValueException(ErrorMessages::format(87, "join", waveName), i + 1);
    }
    wavetable_->loadWaveform(waveform);
    total += waveform->signal.length;
    if (i == 0) {
      list.markerBits = resizeMarkerBits(list.markerBits, waveform->signal.channels);
    } else if (waveform->signal.channels != list.markerBits.size()) {
      throw WaveformGeneratorValueException(
          ErrorMessages::format(224, "join", waveName, channelCount(*waveform),
                                list.markerBits.size()),
          i + 1);
    }
    orMarkerBits(list.markerBits, waveform->signal.channelMarkerBits);
    list.allPlaceholders = list.allPlaceholders && waveform->signal.isPlaceholder;
    list.waves.push_back(std::move(waveform));
  }
  // In frames per joint. Three waves of 10 frames with a transition of 4 give 3 * 10 + 2 * 4 = 38
  // frames.
  std::size_t transition = 0;
  if (i < args.size()) {
    // A transition needs a wave on both sides. Without one, all arguments were text and there are
    // at least two, so the subtraction of 1 below can't wrap.
    if (list.waves.size() < 2) {
      throw WaveformGeneratorException(ErrorMessages::get(86));
    }
    transition = argToUint(args[i], argumentLabel(i + 1, "interpolation length"), "join");
  }
  // Every joint gets its transition, placeholders or not.
  total += (list.waves.size() - 1) * transition;
  if (list.allPlaceholders) {
    return Signal::placeholder(total, list.markerBits);
  }
  const std::size_t channels = list.markerBits.size();
  checkLength(total, channels, 0, "join");
  Signal result(total, list.markerBits);
  std::vector<double> last;
  std::vector<double> first;
  std::vector<std::uint8_t> lastMarkers;
  std::vector<std::uint8_t> firstMarkers;
  for (std::size_t k = 0; k < list.waves.size(); ++k) {
    list.waves[k]->signal.expandPlaceholder();
    if (list.waves[k]->signal.length != 0) {
      appendAll(result, list.waves[k]->signal);
    }
    // The last wave has no joint after it.
    if (transition != 0 && k + 1 < list.waves.size()) {
      Signal& next = list.waves[k + 1]->signal;
      // Expanded one round early, because the transition needs its first frame now.
      next.expandPlaceholder();
      // An empty side of a joint counts as a frame of zeros.
      frameOf(result, channels, false, last, lastMarkers);
      // The left side above is the end of everything joined so far. After an empty wave that is
      // the end of the previous transition, which already ran down to zero.
      frameOf(next, channels, true, first, firstMarkers);
      appendAll(result, interpolate(transition, last, first, lastMarkers, firstMarkers));
    }
  }
  // The length is taken from the samples actually appended.
  result.length = result.samples.size() / channels;
  return result;
}

Signal WaveformGenerator::interpolate(std::size_t length, const std::vector<double>& last,
                                      const std::vector<double>& first,
                                      const std::vector<std::uint8_t>& lastMarkers,
                                      const std::vector<std::uint8_t>& firstMarkers) {
  const std::size_t channels = last.size();
  Signal transition(length, std::vector<std::uint8_t>(channels, 0));
  const double steps = static_cast<double>(length);
  // Counts from 1 to length, so the starting frame isn't repeated but the target is reached: from
  // 0 to 1 in 4 steps gives 0.25, 0.5, 0.75, 1. With a length of 0 the loop doesn't run and
  // nothing is divided by 0.
  for (std::size_t i = 1; i <= length; ++i) {
    for (std::size_t j = 0; j < channels; ++j) {
      // Markers can't be interpolated, so each transition frame carries those of both sides: 1 and
      // 2 give 3.
      transition.append((first[j] - last[j]) * static_cast<double>(i) / steps + last[j],
                        lastMarkers[j] | firstMarkers[j]);
    }
  }
  return transition;
}

// Makes one signal whose frames hold the frames of all the waves side by side, so the channel
// counts add up. The waves may differ in channels and length.
Signal WaveformGenerator::interleaveChannels(const std::vector<Value>& args) {
  if (args.size() < 2) {
    throw atLeast("interleave", 2, args.size());
  }
  std::size_t count = args.size();
  std::size_t minimumLength = 0;
  // A number at the end is a minimum length, not a wave. It is taken off count, so the loop below
  // sees only waves, and at least two must remain.
  if (args.back().tag() == ValueTag::uint32) {
    minimumLength = args.back().toUint();
    if (--count < 2) {
      throw atLeast("interleave", 3, args.size());
    }
  }
  WaveList list;
  for (std::size_t i = 0; i < count; ++i) {
    if (args[i].tag() != ValueTag::text) {
      throw WaveformGeneratorException(ErrorMessages::format(79, "interleave"));
    }
    const std::string waveName = args[i].toString();
    auto waveform = wavetable_->getWaveform(waveName);
    if (!waveform) {
      throw WaveformGeneratorValueException(ErrorMessages::format(87, "interleave", waveName),
                                            i + 1);
    }
    wavetable_->loadWaveform(waveform);
    const Signal& s = waveform->signal;
    // Marker bits are appended, not merged: each input keeps its own channels in the result. Waves
    // of 1 and 2 channels give 3 entries.
    list.markerBits.insert(list.markerBits.end(), s.channelMarkerBits.begin(),
                           s.channelMarkerBits.end());
    list.allPlaceholders = list.allPlaceholders && s.isPlaceholder;
    list.maxLength = std::max(list.maxLength, s.length);
    list.waves.push_back(std::move(waveform));
  }
  const std::size_t length = std::max(list.maxLength, minimumLength);
  // At least one wave is shorter than the result and will be filled up with zeros.
  if (std::any_of(list.waves.begin(), list.waves.end(),
                  [&](const auto& w) { return w->signal.length < length; })) {
    warn(ErrorMessages::get(227));
  }
  if (list.allPlaceholders) {
    return Signal::placeholder(length, list.markerBits);
  }
  checkLength(length, list.markerBits.size(), 0, "interleave");
  for (const auto& waveform : list.waves) {
    waveform->signal.expandPlaceholder();
  }
  Signal result(length, list.markerBits);
  // Takes frame j of every wave before going on to j + 1. One-channel waves a and b come out as a0
  // b0 a1 b1.
  for (std::size_t j = 0; j < length; ++j) {
    for (const auto& waveform : list.waves) {
      if (j < waveform->signal.length) {
        appendFrame(result, waveform->signal, j);
      } else {
        // A wave that has ended still fills its channels, or the samples after it would slip into
        // the wrong channel.
        appendZeroFrame(result, waveform->signal.channels);
      }
    }
  }
  return result;
}

Signal WaveformGenerator::interleave(const std::vector<Value>& args) {
  Signal result = interleaveChannels(args);
  // The samples stay as they are and are only read as one channel: 4 frames of 2 channels become 8
  // frames of 1. The length is multiplied before channels is overwritten, since it needs the old
  // count.
  result.length *= result.channels;
  result.channels = 1;
  result.channelMarkerBits.resize(1);
  return result;
}

Signal WaveformGenerator::grow(const std::vector<Value>& args) {
  if (args.size() < 2) {
    throw atLeast("grow", 2, args.size());
  }
  if (args[0].tag() != ValueTag::text) {
    throw WaveformGeneratorException(ErrorMessages::format(77, "grow"));
  }
  if (args[1].tag() != ValueTag::uint32) {
    throw WaveformGeneratorException(ErrorMessages::format(78, "grow"));
  }
  const std::string waveName = args[0].toString();
  auto waveform = wavetable_->getWaveform(waveName);
  if (!waveform) {
    throw WaveformGeneratorValueException(ErrorMessages::format(87, "grow", waveName), 1);
  }
  wavetable_->loadWaveform(waveform);
  warn(ErrorMessages::get(227));
  const std::size_t length = args[1].toUint();
  const Signal& s = waveform->signal;
  if (s.isPlaceholder) {
    return Signal::placeholder(length, s.channelMarkerBits);
  }
  checkLength(length, s.channels, 2, "grow");
  Signal result(length, s.channelMarkerBits);
  // Runs to the requested length, whichever is longer: a wave of 4 frames grown to 6 gets two zero
  // frames, while a length of 3 keeps just its first three.
  for (std::size_t j = 0; j < length; ++j) {
    if (j < s.length) {
      appendFrame(result, s, j);
    } else {
      appendZeroFrame(result, s.channels);
    }
  }
  return result;
}

Signal WaveformGenerator::circshift(const std::vector<Value>& args) {
  if (args.size() != 2) {
    throw expectedCount("circshift", 2, args.size());
  }
  const auto waveform = argToWaveform(args[0], argumentLabel(1, "wave"), 1, "circshift");
  const std::uint32_t n = argToUint(args[1], argumentLabel(2, "n"), "circshift");
  // A copy, so the rotation leaves the source waveform as it was.
  Signal result = waveform->signal;
  // Nothing to rotate in an empty wave; the shift is taken in 64 bits, so
  // channels x n never wraps into another rotation.
  if (result.isPlaceholder || result.samples.empty()) {
    return result;
  }
  // n counts frames, the shift counts samples. With 2 channels, 4 frames and n = 5 it is 10 % 8 =
  // 2, one frame. Both factors of the rotation are multiples of the channels, so whole frames
  // move.
  const std::size_t shift = std::uint64_t{result.channels} * n % result.samples.size();
  // Rotates to the left: the sample at shift becomes the first. The markers take the same shift to
  // stay with their samples.
  std::rotate(result.samples.begin(), result.samples.begin() + shift, result.samples.end());
  std::rotate(result.markers.begin(), result.markers.begin() + shift, result.markers.end());
  result.length = result.samples.size() / result.channels;
  return result;
}

// Takes the frames between two indices, both included, and returns them backwards when from is the
// larger. Equal indices are a separate case with no frames.
Signal WaveformGenerator::cut(const std::vector<Value>& args) {
  if (args.size() != 3) {
    throw expectedCount("cut", 3, args.size());
  }
  const auto waveform = argToWaveform(args[0], argumentLabel(1, "wave"), 1, "cut");
  const std::size_t from = argToUint(args[1], argumentLabel(2, "from"), "cut");
  const std::size_t to = argToUint(args[2], argumentLabel(3, "to"), "cut");
  const Signal& s = waveform->signal;
  // Checked before the equal case below, so two equal indices outside the wave are still an error.
  // An empty wave has no valid index at all.
  if (from >= s.length) {
    throw WaveformGeneratorValueException(ErrorMessages::format(85, argumentLabel(2, "from"), "cut"),
                                          2);
  }
  if (to >= s.length) {
    throw WaveformGeneratorValueException(ErrorMessages::format(85, argumentLabel(3, "to"), "cut"),
                                          3);
  }
  if (from == to) {
    // Empty, but with the wave's channels: every signal has at least one.
    Signal empty = Signal::placeholder(0, std::vector<std::uint8_t>(s.channels, 0));
    empty.isPlaceholder = s.isPlaceholder;
    return empty;
  }
  const std::size_t low = std::min(from, to);
  const std::size_t high = std::max(from, to);
  if (s.isPlaceholder) {
    // Both ends count: 2 to 5 gives 4 frames, the same number as the copy of real samples below.
    return Signal::placeholder(high - low + 1, s.channelMarkerBits);
  }
  const std::size_t c = s.channels;
  Signal frames(std::vector<double>(s.samples.begin() + low * c, s.samples.begin() + (high + 1) * c),
                std::vector<std::uint8_t>(s.markers.begin() + low * c,
                                          s.markers.begin() + (high + 1) * c),
                s.channelMarkerBits);
  return from < to ? frames : reverse(frames);
}

// Reverses the order of the frames but not of the channels within them: a0 b0 a1 b1 becomes a1 b1
// a0 b0. cut() uses it for descending ranges and flip() for whole waves.
Signal WaveformGenerator::reverse(const Signal& signal) {
  Signal result = signal;
  // A placeholder has no samples to turn round, and the test for 0 channels guards the division
  // below.
  if (signal.isPlaceholder || signal.channels == 0) {
    return result;
  }
  const std::size_t c = signal.channels;
  const std::size_t frames = signal.samples.size() / c;
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t from = (frames - 1 - k) * c;
    // Reads from the untouched input, since result is being overwritten from the front.
    std::copy_n(signal.samples.begin() + from, c, result.samples.begin() + k * c);
    std::copy_n(signal.markers.begin() + from, c, result.markers.begin() + k * c);
  }
  return result;
}

Signal WaveformGenerator::flip(const std::vector<Value>& args) {
  if (args.size() != 1) {
    throw expectedCount("flip", 1, args.size());
  }
  return reverse(argToWaveform(args[0], argumentLabel(1, "waveform"), 1, "flip")->signal);
}

// Applies a linear recursive filter with the feed-forward coefficients b and the feedback
// coefficients a to x. With b = {1}, a = {1, -0.5} and x = {1, 0, 0} the output is 1, 0.5, 0.25. b
// and a are read as flat lists of samples, and the markers of x are not read.
Signal WaveformGenerator::filter(const std::vector<Value>& args) {
  if (args.size() < 3) {
    throw expectedCount("filter", 3, args.size());
  }
  const auto bWave = argToWaveform(args[0], argumentLabel(1, "b"), 1, "filter");
  const auto aWave = argToWaveform(args[1], argumentLabel(2, "a"), 2, "filter");
  const auto xWave = argToWaveform(args[2], argumentLabel(3, "x"), 3, "filter");
  for (const auto& w : {bWave, aWave, xWave}) {
    w->signal.expandPlaceholder();
  }
  const std::vector<double>& b = bWave->signal.samples;
  const std::vector<double>& a = aWave->signal.samples;
  const Signal& x = xWave->signal;
  if (a.empty()) {
    throw WaveformGeneratorValueException("wave a needs at least one sample", 0);
  }
  // Each output is divided by a[0] below.
  if (a[0] == 0.0) {
    throw WaveformGeneratorValueException("first element of wave a can't be zero", 0);
  }
  if (b.empty()) {
    throw WaveformGeneratorValueException("wave b needs at least one sample", 0);
  }
  if (x.channels != 1) {
    throw WaveformGeneratorValueException("the filter function just supports one channel waveforms",
                                          0);
  }
  if (x.length == 0) {
    return x;
  }
  const std::size_t n = x.samples.size();
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    double yi = 0.0;
    // Feedback from outputs already computed; j starts at 1 because a[0] belongs to the output
    // being computed. The bound j <= i treats everything before the first sample as zero.
    for (std::size_t j = 1; j < a.size() && j <= i; ++j) {
      yi = yi - a[j] * y[i - j];
    }
    for (std::size_t j = 0; j < b.size() && j <= i; ++j) {
      yi = b[j] * x.samples[i - j] + yi;
    }
    // Stored only after the division, so later rounds feed back the final output value.
    y[i] = yi / a[0];
  }
  return Signal(y, 1);
}

Signal WaveformGenerator::scale(const std::vector<Value>& args) {
  if (args.size() != 2) {
    throw expectedCount("scale", 2, args.size());
  }
  const auto waveform = argToWaveform(args[0], argumentLabel(1, "wave"), 1, "scale");
  const double factor = argToDouble(args[1], argumentLabel(2, "factor"), "scale");
  const Signal& s = waveform->signal;
  if (s.isPlaceholder) {
    return Signal::placeholder(s.length, s.channelMarkerBits);
  }
  Signal result(s.length, std::vector<std::uint8_t>(s.channels, 0));
  bool beyond = false;
  for (std::size_t q = 0; q < s.samples.size(); ++q) {
    const double value = s.samples[q] * factor;
    // Out-of-range values are passed on unclipped: 0.6 times 2 is appended as 1.2. The flag
    // gathers them into a single warning after the loop.
    beyond = beyond || beyondUnitAmplitude(value);
    result.append(value, s.markers[q]);
  }
  result.length = s.length;
  if (beyond) {
    warn(ErrorMessages::format(81, "scale"));
  }
  return result;
}

Signal WaveformGenerator::vect(const std::vector<Value>& args) {
  // More than 100 values only cause a warning; all of them still go into the wave.
  if (args.size() > 100) {
    warn(ErrorMessages::format(220, 100));
  }
  Signal result(args.size());
  for (std::size_t k = 0; k < args.size(); ++k) {
    // Arguments are numbered from 1 in messages, hence k + 1. Each value becomes one sample with
    // no marker set.
    result.append(argToAmplitude(args[k], argumentLabel(k + 1, "amplitude"), "vect"), 0);
  }
  return result;
}

}  // namespace qvn::korl
