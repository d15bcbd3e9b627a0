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
  void warn(const std::string& text) const;

  std::unordered_map<std::string, Builtin> functionTable_;
  std::unordered_map<std::string, std::string> deprecatedNames_;
  std::set<std::string> neverSharedFunctions_;
  std::shared_ptr<Wavetable> wavetable_;
  WarningReporter reportWarning_;
};

// "<position> (<parameter>)", as messages name a builtin's arguments.
std::string argumentLabel(std::size_t position, const char* parameter);

}  // namespace qvn::korl
