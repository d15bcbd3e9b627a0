#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korl/common/awg_compiler_config.hpp"
#include "korl/scope/eval_results.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {

// The wave arguments of one play-like call, sorted by core of the group and
// local channel: the positional form playWave(w1, w2) or the numbered form
// playWave(1, w1, 2, w2). Refusals are CustomFunctionsValueExceptions tied to
// the offending argument's position (0-based). Lives for one call.
class PlayArguments {
 public:
  using Arguments = std::vector<EvalResultValue>;
  using WarningCallback = std::function<void(const std::string&)>;

  struct Entry {
    EvalResultValue value;
    // Local channels, from 1.
    std::vector<std::int32_t> channels;
  };

  // Auxiliary plays spread over the auxiliary outputs of a core.
  PlayArguments(const AWGCompilerConfig& config, std::shared_ptr<Wavetable> wavetable,
                WarningCallback warningCallback, std::string builtin, bool auxiliary);

  // One past the last wave argument; message 154 for no arguments.
  std::size_t collect(const Arguments& args);
  bool addPositional(std::size_t channel, const EvalResultValue& value);
  // Loaded; message 222 for an unknown name, warning 230 for a name two
  // files share.
  std::shared_ptr<Waveform> findWaveform(const std::string& text, std::size_t position);
  // The play length of the call: the longest named waveform.
  std::int32_t longestWaveLength() const;

  // The core's entries that name a wave (not the fillers of multi-channel
  // waves), in order.
  std::vector<EvalResultValue> waveValues(std::size_t core) const;
  // The bits of the play mask the core's entries drive cleared; DIO plays
  // use the DIO layout.
  std::int32_t playMask(std::size_t core, bool dio) const;

  std::shared_ptr<Wavetable> wavetable;
  WarningCallback warningCallback;
  std::string builtin;
  std::uint16_t channelsPerCore;
  std::uint16_t channelLimit;
  std::vector<std::vector<Entry>> entries;
  bool varDependent = false;

 private:
  std::size_t collectPositional(const Arguments& args, std::size_t first, std::size_t last);
  std::size_t collectNumbered(const Arguments& args, std::size_t first, std::size_t last);
};

// The name or text of a value; empty for a value without content.
std::string textOf(const EvalResultValue& value);

// The rate of the arguments after the waves (-1, or 5 for auxiliary plays,
// when there are none).
std::int32_t parsePlayRate(const PlayArguments::Arguments& args, std::size_t waveEnd,
                           const std::string& builtin, bool auxiliary);
// A rate argument: message 156 unless a number, 107 outside -1 to 15 after
// the auxiliary offset of -2 (an unbound parameter's range waits for its
// calls).
std::int32_t playRateOf(const EvalResultValue& value, const std::string& builtin, bool auxiliary,
                        std::size_t position);
// The rate after the waves is a parameter not bound yet: the builtins' own
// limits on it wait for its calls.
bool unboundRate(const PlayArguments::Arguments& args, std::size_t waveEnd);
// At least two values and the first one names nothing.
bool firstWaveSlotEmpty(const std::vector<EvalResultValue>& values);

}  // namespace qvn::korl
