/*
 * Sorts the wave arguments of a play-like call into per-core entries with local channel numbers,
 * then answers what the builtins ask about them: the longest wave, the waves of a core and its
 * play mask. collect comes first: it finds where the waves end, fills entries and sets
 * varDependent, and the queries read entries afterwards. Wave lengths come from the wavetable once
 * findWaveform has loaded them, so the builtins return on varDependent before they ask for a
 * length. The free functions read the rate from the arguments behind the waves.
 */
#include "korl/builtins/play_arguments.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "korl/builtins/builtin_support.hpp"

namespace qvn::korl {

namespace {

using namespace builtin_support;

bool isWaveName(const EvalResultValue& arg) {
  return arg.type == var_type::string || arg.type == var_type::wave;
}

// The numbered form needs this to hold for the first argument of a group; the positional form
// refuses an argument for which it holds.
bool isChannelOrWave(const EvalResultValue& arg) {
  return arg.type == var_type::var || isNumber(arg);
}

constexpr std::int32_t kLowestRate = -1;
constexpr std::int32_t kHighestRate = 15;
// Auxiliary rates are written 2 higher than they are used. kDefaultAuxRate is already the used
// value and equals a written 7.
constexpr std::int32_t kAuxRateOffset = 2;
constexpr std::int32_t kDefaultAuxRate = 5;
// With 7 bits a slot, the 14 mask bits hold two slots.
constexpr std::int32_t kSlotBits = 7;
constexpr std::int32_t kMaskBits = 14;

}  // namespace

// The tag is tested first so that toString is not called on a value without content; callers take
// the empty text as a slot that names no wave.
std::string textOf(const EvalResultValue& value) {
  return value.value.tag() == ValueTag::none ? std::string() : value.value.toString();
}

// channelLimit is computed from the member channelsPerCore, which therefore has to stay declared
// before it in the class. With 2 channels per core and 4 cores the limit is 8 and entries starts
// as 4 empty lists.
PlayArguments::PlayArguments(const AWGCompilerConfig& config, std::shared_ptr<Wavetable> wavetable,
                             WarningCallback warningCallback, std::string builtin, bool auxiliary)
    : wavetable(std::move(wavetable)),
      warningCallback(std::move(warningCallback)),
      builtin(std::move(builtin)),
      channelsPerCore(auxiliary ? config.maxAuxPlayChannels : config.maxPlayChannels),
      channelLimit(static_cast<std::uint16_t>(channelsPerCore * config.coreCount)),
      entries(config.coreCount) {}

// The last wave name marks the end: in playWave(1, w1, 2, w2, 3) waveEnd is 4 and the 3 is left
// over as the rate. Without a wave name waveEnd stays at args.size(), so a call of plain numbers
// ends in the kNoWaveform refusal.
std::size_t PlayArguments::collect(const Arguments& args) {
  if (args.empty()) refuse(kNoWaveName, builtin);
  std::size_t waveEnd = args.size();
  for (std::size_t i = args.size(); i-- > 0;) {
    if (isWaveName(args[i])) {
      waveEnd = i + 1;
      break;
    }
  }
  varDependent = std::any_of(args.begin(), args.end(), dependsOnVar);
  const std::size_t count = isWaveName(args[0]) ? collectPositional(args, 0, waveEnd)
                                                : collectNumbered(args, 0, waveEnd);
  // Matters for the numbered form, where count is the number of entries made; addPositional has
  // already stopped the positional form at the limit.
  if (count > channelLimit) {
    refuseValue(0, kTooManyChannels, builtin, channelLimit, static_cast<std::uint32_t>(count));
  }
  return waveEnd;
}

// Here channel counts from 0, while entries hold local channels from 1: with 4 per core, channel 5
// goes to core 1 as local channel 2. On false, entries is unchanged.
bool PlayArguments::addPositional(std::size_t channel, const EvalResultValue& value) {
  if (channel >= channelLimit) return false;
  entries[channel / channelsPerCore].push_back(
      {value, {static_cast<std::int32_t>(channel % channelsPerCore + 1)}});
  return true;
}

// Hands out channels from left to right. If w1 has two channels, playWave(w1, w2) puts w1 on
// channel 1, a filler on channel 2 and w2 on channel 3.
std::size_t PlayArguments::collectPositional(const Arguments& args, std::size_t first,
                                             std::size_t last) {
  std::size_t c = 0;
  auto add = [&](const EvalResultValue& value, std::size_t position) {
    if (!addPositional(c, value)) {
      refuseValue(position, kChannelRange, static_cast<std::uint32_t>(c + 1), channelLimit);
    }
    ++c;
  };
  for (std::size_t p = first; p < last; ++p) {
    const EvalResultValue& a = args[p];
    if (isChannelOrWave(a)) refuseValue(p, kMixedChannels, builtin);
    add(a, p);
    // An unbound name cannot be looked up yet, so it takes a single channel.
    if (dependsOnVar(a)) continue;
    const auto waveform = findWaveform(textOf(a), p);
    // The constType marks the entry as a filler; longestWaveLength and waveValues skip it by that
    // type.
    const EvalResultValue filler{var_type::constType, value_kind::none, Value(std::int32_t{-1}), -1};
    for (std::uint16_t extra = 1; extra < waveform->signal.channels; ++extra) add(filler, p);
  }
  return c;
}

// Reads groups of channel numbers followed by their wave. With 2 channels per core, (1, 2, 3, w)
// makes two entries for w: core 0 with local channels 1 and 2, core 1 with local channel 1.
std::size_t PlayArguments::collectNumbered(const Arguments& args, std::size_t first,
                                           std::size_t last) {
  std::size_t made = 0;
  for (std::size_t p = first; p < last; ++p) {
    if (!isChannelOrWave(args[p])) refuseValue(p, kMixedChannels, builtin);
    // Starts afresh for each wave, so the kChannelTwice test compares the numbers in front of one
    // wave.
    std::map<std::size_t, std::vector<std::int32_t>> channelsOfCore;
    for (; args[p].type == var_type::constType; ++p) {
      if (!dependsOnVar(args[p])) {
        const std::int32_t n = args[p].value.toInt();
        if (n <= 0 || n > channelLimit) refuseValue(p, kChannelRange, n, channelLimit);
        std::vector<std::int32_t>& channels = channelsOfCore[(n - 1) / channelsPerCore];
        const std::int32_t local = (n - 1) % channelsPerCore + 1;
        if (std::find(channels.begin(), channels.end(), local) != channels.end()) {
          refuseValue(p, kChannelTwice, n);
        }
        channels.push_back(local);
      }
      // Stops the inner loop from running past the waves when no wave follows the numbers.
      if (p + 1 == last) refuseValue(p + 1, kNoWaveform, builtin);
    }
    const EvalResultValue& wave = args[p];
    const std::string text = textOf(wave);
    if (!dependsOnVar(wave) && !text.empty()) {
      const auto channels = findWaveform(text, p)->signal.channels;
      if (channels > 1) refuseValue(p, kWaveChannels, text, 1, channels);
    }
    for (auto& [core, channels] : channelsOfCore) {
      entries[core].push_back({wave, channels});
      ++made;
    }
  }
  return made;
}

// Loads before it returns, because the callers read signal.channels from the result. A loading
// failure is rethrown with the argument's position.
std::shared_ptr<Waveform> PlayArguments::findWaveform(const std::string& text,
                                                      std::size_t position) {
  auto waveform = wavetable->getWaveform(text);
  if (!waveform) refuseValue(position, kNoSuchWaveform, text);
  if (waveform->notUnique) {
    warningCallback(
        ErrorMessages::format(kWaveNotUnique, text, waveform->file ? waveform->file->path : ""));
  }
  try {
    wavetable->loadWaveform(waveform);
  } catch (const WavetableException& e) {
    throw CustomFunctionsValueException(e.what(), position);
  }
  return waveform;
}

// Fillers and empty names do not count, so the result is 0 if no wave is named. Refusals use
// position 0 because entries do not keep argument positions.
std::int32_t PlayArguments::longestWaveLength() const {
  std::int32_t longest = 0;
  for (const auto& core : entries) {
    for (const Entry& entry : core) {
      const std::string text = textOf(entry.value);
      if (entry.value.type == var_type::constType || text.empty()) continue;
      const auto waveform = wavetable->getWaveform(text);
      if (!waveform) refuseValue(0, kWaveNotFound, text);
      if (!waveform->file && waveform->generator.empty()) refuseValue(0, kWaveUninitialised);
      // Play lengths are 32-bit signed: a longer one would wrap and the play
      // would play nothing.
      constexpr auto kLongest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
      if (waveform->signal.length > kLongest) {
        throw CustomFunctionsValueException(waveformTooLongText(text, waveform->signal.length), 0);
      }
      longest = std::max(longest, static_cast<std::int32_t>(waveform->signal.length));
    }
  }
  return longest;
}

std::vector<EvalResultValue> PlayArguments::waveValues(std::size_t core) const {
  std::vector<EvalResultValue> values;
  for (const Entry& entry : entries[core]) {
    // Entries with an empty name stay in, since firstWaveSlotEmpty looks for them.
    if (entry.value.type != var_type::constType) values.push_back(entry.value);
  }
  return values;
}

// Outside DIO the slot is the entry's index k: channel 1 in entry 0 clears bit 0 and channel 2 in
// entry 1 clears bit 8, which leaves 0x3EFE.
std::int32_t PlayArguments::playMask(std::size_t core, bool dio) const {
  std::int32_t mask = (1 << kMaskBits) - 1;
  const std::vector<Entry>& coreEntries = entries[core];
  for (std::size_t k = 0; k < coreEntries.size(); ++k) {
    const Entry& entry = coreEntries[k];
    // The skipped entry still advances k, so the wave after it keeps its own slot.
    if (!dio && textOf(entry.value).empty()) continue;
    for (std::int32_t c : entry.channels) {
      // A DIO play drives the last bit of a channel's slot.
      const std::size_t bit = dio ? static_cast<std::size_t>(6 + kSlotBits * (c - 1))
                                  : static_cast<std::size_t>(c - 1) + kSlotBits * k;
      if (bit < static_cast<std::size_t>(kMaskBits)) mask &= ~(1 << bit);
    }
  }
  return mask;
}

std::int32_t playRateOf(const EvalResultValue& value, const std::string& builtin, bool auxiliary,
                        std::size_t position) {
  if (!isNumber(value)) refuse(kRateNotConst, builtin, varTypeToString(value.type));
  const std::int32_t rate = value.value.toInt() - (auxiliary ? kAuxRateOffset : 0);
  // Four bits hold a rate; the play duration shifts by it.
  if (!dependsOnVar(value) && (rate < kLowestRate || rate > kHighestRate)) {
    refuseValue(position, kInvalidValue, static_cast<std::uint32_t>(position + 1), builtin);
  }
  return rate;
}

std::int32_t parsePlayRate(const PlayArguments::Arguments& args, std::size_t waveEnd,
                           const std::string& builtin, bool auxiliary) {
  // The defaults are returned as used values, with no auxiliary offset to subtract.
  if (waveEnd >= args.size()) return auxiliary ? kDefaultAuxRate : kLowestRate;
  if (args.size() - waveEnd > 1) refuseValue(waveEnd, kMixedChannels, builtin);
  return playRateOf(args[waveEnd], builtin, auxiliary, waveEnd);
}

bool unboundRate(const PlayArguments::Arguments& args, std::size_t waveEnd) {
  return waveEnd < args.size() && dependsOnVar(args[waveEnd]);
}

// ("", w) gives true; a single empty name gives false, as there is no second slot to tell it from.
bool firstWaveSlotEmpty(const std::vector<EvalResultValue>& values) {
  return values.size() >= 2 && textOf(values.front()).empty();
}

}  // namespace qvn::korl
