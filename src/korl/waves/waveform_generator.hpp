#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/transfer_callbacks.hpp"
#include "korl/common/signal.hpp"
#include "korl/common/value.hpp"
#include "korl/common/waveform.hpp"
#include "korl/scope/eval_results.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

// The waveform builtins of one compilation: computes a builtin's samples
// from its constant arguments and keeps the result in the wavetable, where
// identical calls of a shareable builtin find it again. Builtins name their
// arguments in messages as "<position> (<parameter>)" and fail with
// WaveformGeneratorException or, for a bad value of one argument,
// WaveformGeneratorValueException with its position; conversion errors of
// Value pass through. A failed call adds nothing to the wavetable. Belongs to
// the compiling thread.
class WaveformGenerator {
 public:
  using Builtin = std::function<Signal(const std::vector<Value>&)>;
  using WarningReporter = std::function<void(const std::string&)>;

  // The most samples (over all channels) the compiler generates for one
  // waveform; the device's memory may hold more.
  static constexpr std::uint64_t kMostGeneratedSamples = std::uint64_t{1} << 28;

  WaveformGenerator(std::shared_ptr<Wavetable> wavetable, WarningReporter reportWarning);
  // The builtins hold a pointer to this object.
  WaveformGenerator(const WaveformGenerator&) = delete;
  WaveformGenerator& operator=(const WaveformGenerator&) = delete;

  // The waveform of builtin name on args; a deprecated name warns first and
  // still runs its own builtin. WaveformGeneratorValueException "calling
  // unknown function '<name>'" (index 0) for an unknown name.
  std::shared_ptr<Waveform> evaluate(const std::string& name, const std::vector<Value>& args);
  // evaluate, as a wave value naming the waveform.
  std::shared_ptr<EvalResults> generate(const std::string& name, const std::vector<Value>& args);
  bool hasFunction(const std::string& name) const;
  // The registered builtin; WaveformGeneratorValueException as evaluate for
  // an unknown name.
  const Builtin& builtin(const std::string& name) const;
  // An all-zero wave of that length exists and is marked for loading.
  void prepareZeroWave(unsigned length);
  // The earlier waveform of an identical call of a shareable builtin (its
  // use count raised), else a new one from builtin(args).
  std::shared_ptr<Waveform> findOrGenerate(const std::string& name, const std::vector<Value>& args,
                                           const Builtin& builtin);

  // Argument readers: a text argument is refused with "argument <label> of
  // <builtin> must be a const". An amplitude outside [-1, 1] is warned
  // about and kept.
  double argToDouble(const Value& value, const std::string& label,
                     const std::string& builtin) const;
  double argToAmplitude(const Value& value, const std::string& label, const std::string& builtin);
  std::uint32_t argToUint(const Value& value, const std::string& label,
                          const std::string& builtin) const;
  // argToUint of a length in samples (argument 1), refused by checkLength.
  std::uint32_t argToLength(const Value& value, const std::string& label,
                            const std::string& builtin, bool allocates = true) const;
  // Refuses, before any sample is allocated, a waveform of length x channels
  // samples beyond what the target's waveform memory above its base address
  // holds ("<builtin> waveform of '<n>' samples does not fit the waveform
  // memory of '<most>' samples") and, unless nothing is allocated now
  // (placeholders), beyond kMostGeneratedSamples ("... exceeds the
  // compiler's bound of '268435456' generated samples per waveform"), at
  // index.
  void checkLength(std::uint64_t length, std::uint64_t channels, std::size_t index,
                   const std::string& builtin, bool allocates = true) const;
  // A text that names a waveform gives it, loaded. An unknown name fails
  // with "tried to '<builtin>' the unknown waveform '<name>'" at index,
  // anything else with "argument <label> of <builtin> must be a string".
  std::shared_ptr<Waveform> argToWaveform(const Value& value, const std::string& label,
                                          std::size_t index, const std::string& builtin);
  // As Value::toInt; a value beyond 32 bits fails with "argument <label> of
  // <builtin> out of range, <negative|positive> overflow" at index.
  std::int32_t argToInt(const Value& value, const std::string& label, std::size_t index,
                        const std::string& builtin) const;

  // The waveform operations of the play builtins.
  int channelCount(const Waveform& waveform) const;
  // (wave name, unsigned length): the wave cut or zero-extended to the
  // length, with the warning that waves were brought to one length.
  Signal grow(const std::vector<Value>& args);
  // (wave names..., [unsigned minimum length]): one frame of every wave per
  // time step, shorter waves zero-extended to the longest.
  Signal interleaveChannels(const std::vector<Value>& args);
  // The frames in reverse order.
  static Signal reverse(const Signal& signal);
  // length frames leading from frame last to frame first, which is the last
  // of them; markers are those of both ends.
  static Signal interpolate(std::size_t length, const std::vector<double>& last,
                            const std::vector<double>& first,
                            const std::vector<std::uint8_t>& lastMarkers,
                            const std::vector<std::uint8_t>& firstMarkers);

  // The shape builtins.
  Signal zeros(const std::vector<Value>& args);
  Signal rect(const std::vector<Value>& args);
  Signal ramp(const std::vector<Value>& args);
  Signal sine(const std::vector<Value>& args);
  Signal cosine(const std::vector<Value>& args);
  Signal sawtooth(const std::vector<Value>& args);
  Signal triangle(const std::vector<Value>& args);
  Signal gauss(const std::vector<Value>& args);
  Signal drag(const std::vector<Value>& args);
  Signal sinc(const std::vector<Value>& args);
  Signal rrc(const std::vector<Value>& args);
  Signal blackman(const std::vector<Value>& args);
  Signal hamming(const std::vector<Value>& args);
  Signal hann(const std::vector<Value>& args);
  Signal chirp(const std::vector<Value>& args);

  // The combinators.
  Signal add(const std::vector<Value>& args);
  Signal multiply(const std::vector<Value>& args);
  Signal join(const std::vector<Value>& args);
  Signal interleave(const std::vector<Value>& args);
  Signal circshift(const std::vector<Value>& args);
  Signal cut(const std::vector<Value>& args);
  Signal flip(const std::vector<Value>& args);
  Signal filter(const std::vector<Value>& args);
  Signal scale(const std::vector<Value>& args);
  Signal vect(const std::vector<Value>& args);

  // Noise, markers and placeholders. randomGauss and randomUniform draw from
  // the thread's randomEngine and stop early, keeping what they made, when
  // cancelCallback asks to (polled every 65536 samples); rand has a
  // generator of its own per call, so equal calls give equal samples.
  Signal randomGauss(const std::vector<Value>& args);
  Signal rand(const std::vector<Value>& args);
  Signal randomUniform(const std::vector<Value>& args);
  Signal lfsrGaloisMarker(const std::vector<Value>& args);
  Signal marker(const std::vector<Value>& args);
  Signal mask(const std::vector<Value>& args);
  Signal ones(const std::vector<Value>& args);
  Signal placeholder(const std::vector<Value>& args);

  // Asked by long builtins whether to stop; gone counts as no.
  std::weak_ptr<CancelCallback> cancelCallback;

 private:
  struct Periodic;
  Periodic readPeriodic(const std::string& name, const std::vector<Value>& args);
  Signal sawtoothTriangle(const std::vector<Value>& args, const std::string& name, double rise);
  struct Pulse;
  Pulse readPulse(const std::string& name, const std::vector<Value>& args, std::size_t maxCount,
                  const char* shapeParameter);
  struct Window;
  Window readWindow(const std::string& name, const std::vector<Value>& args, bool hasAlpha);
  struct WaveList;
  WaveList scanWaveforms(const std::string& name, const std::vector<Value>& args);
  template <class Combine>
  Signal combine(const std::string& name, const std::vector<Value>& args, Combine combineAt);
  template <class Uniform>
  Signal gaussianNoise(const std::string& name, const std::vector<Value>& args, Uniform uniform,
                       bool cancellable);
  Signal markerWave(const std::vector<Value>& args, const std::string& name,
                    const char* countParameter, const char* valueParameter);
  // Whether the compilation asked to stop; polled by the long builtins.
  static bool stopRequested(const std::shared_ptr<CancelCallback>& cancel, std::size_t sample);
  void warn(const std::string& text) const;

  std::unordered_map<std::string, Builtin> functionTable_;
  std::unordered_map<std::string, std::string> deprecatedNames_;
  std::set<std::string> neverSharedFunctions_;
  std::shared_ptr<Wavetable> wavetable_;
  WarningReporter reportWarning_;
};

// "<position> (<parameter>)", as messages name a builtin's arguments.
std::string argumentLabel(std::size_t position, const char* parameter);

// The first n entries, or zero entries appended up to n.
std::vector<std::uint8_t> resizeMarkerBits(std::vector<std::uint8_t> bits, std::size_t n);

}  // namespace qvn::korl
