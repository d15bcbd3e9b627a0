/*
 * Turns a subscription, given as a node path, a signal word and a list of operations, into the
 * signal info that says which sample values to read and how to process them. The path is matched
 * against regular expressions to find its kind, the kind selects the word table, and the word
 * yields an index and a mode. makeSignalInfo then consumes the operations from the front in a
 * fixed order. A refused request is logged and answered with null instead of an exception. The
 * tables and patterns are constant and shared by all calls.
 */
#include "modules/daq/daq_signal_info.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/framework/unit_number.hpp"

namespace qvn {
namespace {

// One accepted word and the index it reads. Several words may share an index, as trigin3 and
// trigdio0 both do with 100.
struct SignalWord {
  const char* word;
  std::int64_t index;
};
using SignalTable = std::vector<SignalWord>;

// Bits of the demodulator's and the impedance unit's trigger words.
const SignalWord kHardwareTriggerWords[] = {
    {"trigin3", 100},         {"trigdio0", 100},        {"trigin4", 101},
    {"trigdio1", 101},        {"trigin1", 102},         {"trigin2", 103},
    {"trigout3", 104},        {"trigout4", 105},        {"trigout1", 106},
    {"trigout2", 107},        {"trigdemod1phase", 108}, {"trigdemod4phase", 108},
    {"trigdemod2phase", 109}, {"trigdemod8phase", 109}, {"trigawgtrig1", 110},
    {"trigawgtrig2", 111},    {"trigawgtrig3", 112},    {"trigawgtrig4", 113},
    {"trigawgmarker1", 114},  {"trigawgmarker2", 115},  {"trigawgmarker3", 116},
    {"trigawgmarker4", 117},  {"trigawgseq", 118},
};

// Appends the shared trigger words behind the table's own entries. Since lookUp returns the first
// match, an own entry would win over a trigger word of the same name.
SignalTable withHardwareTriggers(SignalTable table) {
  table.insert(table.end(), std::begin(kHardwareTriggerWords), std::end(kHardwareTriggerWords));
  return table;
}

// The index alone does not define a signal: theta and df both read 3, x and xiy both read 0.
// chooseDemodValue tells them apart by the word, so a new word that needs a special mode needs a
// branch there as well.
const SignalTable kDemodSignals = withHardwareTriggers({
    {"x", 0},
    {"y", 1},
    {"r", 2},
    {"theta", 3},
    {"df", 3},
    {"frequency", 4},
    {"phase", 5},
    {"auxin0", 6},
    {"auxin1", 7},
    {"dio", 8},
    {"trigger", 9},
    {"xiy", 0},
});

// z starts at the index of realz; chooseImpedanceValue adds index 1, that of imagz, as its second
// part.
const SignalTable kImpedanceSignals = withHardwareTriggers({
    {"realz", 0},
    {"imagz", 1},
    {"absz", 2},
    {"phasez", 3},
    {"frequency", 4},
    {"param0", 6},
    {"param1", 7},
    {"drive", 10},
    {"bias", 11},
    {"z", 0},
});

const SignalTable kAuxInSignals = {{"auxin0", 0}, {"auxin1", 1}};

const SignalTable kCounterSignals = {
    {"value", 0},        {"trigin3", 100},      {"trigin4", 101},      {"trigin1", 102},
    {"trigin2", 103},    {"triginhd1", 100},    {"triginhd2", 101},    {"triginhd3", 102},
    {"triginhd4", 103},  {"triginhd5", 104},    {"triginhd6", 105},    {"triginhd7", 106},
    {"triginhd8", 107},  {"trigawgtrig1", 110}, {"trigawgtrig2", 111}, {"trigawgtrig3", 112},
    {"trigawgtrig4", 113}, {"trigawgseq", 118},
};

// The numbering differs from the other tables: trigin1 is 100 here but 102 for demodulators and
// counters. A word must therefore be looked up in the table of its own path kind.
const SignalTable kTriggerStreamSignals = {
    {"trigin1", 100},      {"trigin2", 101},      {"trigin3", 102},      {"trigin4", 103},
    {"trigin5", 104},      {"trigin6", 105},      {"trigin7", 106},      {"trigin8", 107},
    {"trigawgtrig1", 110}, {"trigawgtrig2", 111}, {"trigawgtrig3", 112}, {"trigawgtrig4", 113},
    {"trigmiss1", 120},    {"trigmiss2", 121},    {"trigmiss3", 122},    {"trigmiss4", 123},
    {"trigmiss5", 124},    {"trigmiss6", 125},    {"trigmiss7", 126},    {"trigmiss8", 127},
};

// Compares exactly, so words are case-sensitive although the paths are not. An empty word matches
// no entry and gives nullopt.
std::optional<std::int64_t> lookUp(const SignalTable& table, const std::string& word) {
  const auto found = std::find_if(table.begin(), table.end(),
                                  [&](const SignalWord& entry) { return word == entry.word; });
  return found != table.end() ? std::optional<std::int64_t>(found->index) : std::nullopt;
}

struct PathPattern {
  DaqPathKind kind;
  boost::regex pattern;
};

// Compiles the expressions once, on the first call, and hands out the same list afterwards.
// daqPathKind takes the first entry that matches, so the order matters if two patterns ever
// overlap.
const std::vector<PathPattern>& pathPatterns() {
  static const std::vector<PathPattern> patterns = [] {
    const auto icase = boost::regex::perl | boost::regex::icase;
    return std::vector<PathPattern>{
        {DaqPathKind::demodSample, boost::regex("/dev[0-9]+/demods/[0-9]+/sample", icase)},
        {DaqPathKind::impedanceSample, boost::regex("/dev[0-9]+/imps/[0-9]+/sample", icase)},
        {DaqPathKind::auxInSample, boost::regex("/dev[0-9]+/auxins/[0-9]+/sample", icase)},
        {DaqPathKind::counterSample, boost::regex("/dev[0-9]+/cnts/[0-9]+/sample", icase)},
        {DaqPathKind::triggerStreamSample,
         boost::regex("/dev[0-9]+/triggers/streams/[0-9]+/sample", icase)},
        {DaqPathKind::boxcarSample, boost::regex("/dev[0-9]+/boxcars/[0-9]+/sample", icase)},
        {DaqPathKind::pidStream,
         boost::regex("/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)", icase)},
    };
  }();
  return patterns;
}

// Logs the refusal; makeSignalInfo then answers null.
std::shared_ptr<DataAcquisitionModuleSigInfo> refuse(logging::Severity severity,
                                                     const std::string& text) {
  logging::LogRecord(severity) << text;
  // The typed null lets makeSignalInfo return this call directly; the choose functions discard it
  // and return nullopt.
  return nullptr;
}

// What a signal word resolves to. The defaults describe a plain value at index 0, and imagIndex
// counts only in complex mode.
struct ValueChoice {
  std::int64_t sampleIndex = 0;
  std::int64_t imagIndex = 0;
  std::int32_t mode = kPlainValue;
  // A complex x + iy that an FFT may filter; the impedance's z is not.
  bool complex = false;
};

std::optional<ValueChoice> chooseDemodValue(const std::string& word) {
  const auto index = lookUp(kDemodSignals, word);
  if (!index) {
    refuse(logging::error, "Unknown or not supported demod signal '" + word + "'. Ignored.");
    return std::nullopt;
  }
  // Sets sampleIndex alone; the other members keep their defaults unless a branch below changes
  // them.
  ValueChoice choice{*index};
  if (word == "theta") {
    choice.mode = kPhaseValue;
  } else if (word == "df") {
    choice.mode = kPhaseDerivative;
  } else if (word == "xiy") {
    choice.imagIndex = 1;
    choice.mode = kComplexValue;
    choice.complex = true;
  }
  return choice;
}

std::optional<ValueChoice> chooseImpedanceValue(const std::string& word) {
  if (word.empty()) {
    refuse(logging::error, "Node level subscription is not supported for impedance. Ignored.");
    return std::nullopt;
  }
  const auto index = lookUp(kImpedanceSignals, word);
  if (!index) {
    refuse(logging::error, "Unknown or not supported impedance signal '" + word + "'. Ignored.");
    return std::nullopt;
  }
  ValueChoice choice{*index};
  if (word == "phasez") {
    choice.mode = kPhaseValue;
  } else if (word == "z") {
    // The complex flag stays false here, which is what later makes makeSignalInfo refuse a filter
    // on z.
    choice.imagIndex = 1;
    choice.mode = kComplexValue;
  }
  return choice;
}

std::optional<ValueChoice> chooseTabledValue(const SignalTable& table, const std::string& word,
                                             const char* unitName) {
  const auto index = lookUp(table, word);
  if (!index) {
    refuse(logging::error,
           std::string("Unknown or not supported ") + unitName + " signal '" + word + "'. Ignored.");
    return std::nullopt;
  }
  return ValueChoice{*index};
}

std::optional<ValueChoice> chooseValue(const std::string& path, const std::string& word) {
  switch (daqPathKind(path)) {
    case DaqPathKind::demodSample:
      return chooseDemodValue(word);
    case DaqPathKind::impedanceSample:
      return chooseImpedanceValue(word);
    case DaqPathKind::auxInSample:
      if (word.empty()) {
        refuse(logging::error, "Node level subscription is not supported for auxins. Ignored.");
        return std::nullopt;
      }
      return chooseTabledValue(kAuxInSignals, word, "auxin");
    case DaqPathKind::counterSample:
      return chooseTabledValue(kCounterSignals, word, "counter");
    case DaqPathKind::triggerStreamSample:
      return chooseTabledValue(kTriggerStreamSignals, word, "trigger");
    default:
      // Boxcar, PID and unrecognised paths have no word table: whatever the word, the plain value
      // at index 0 is chosen and nothing is refused.
      return ValueChoice{};
  }
}

std::int32_t complexSelectorOf(const std::string& word) {
  static const std::pair<const char*, std::int32_t> kSelectors[] = {
      {"real", kSelectReal}, {"imag", kSelectImag}, {"abs", kSelectAbs}, {"phase", kSelectPhase}};
  for (const auto& [name, code] : kSelectors) {
    if (word == name) {
      return code;
    }
  }
  return kSelectNone;
}

// Removes the front word only if it matches, so a failed attempt leaves the list intact for the
// next candidate.
bool takeWord(std::deque<std::string>& words, const char* word) {
  if (words.empty() || words.front() != word) {
    return false;
  }
  words.pop_front();
  return true;
}

}  // namespace

// Merges this signal's indices into the caller's list without duplicates, keeping the existing
// order. With x already there as [0], xiy makes it [0, 1].
void DataAcquisitionModuleSigInfo::apply(std::vector<std::uint64_t>& sampleIndices) {
  const auto add = [&](std::int64_t index) {
    const auto value = static_cast<std::uint64_t>(index);
    if (std::find(sampleIndices.begin(), sampleIndices.end(), value) == sampleIndices.end()) {
      sampleIndices.push_back(value);
    }
  };
  add(sampleIndex);
  if (mode == kComplexValue) {
    add(imagIndex);
  }
}

DaqPathKind daqPathKind(const std::string& path) {
  for (const PathPattern& entry : pathPatterns()) {
    // A search, not a full match: text before or after the matched part of the path is tolerated.
    if (boost::regex_search(path, entry.pattern)) {
      return entry.kind;
    }
  }
  return DaqPathKind::other;
}

bool isEquisampledPath(const std::string& path) {
  const DaqPathKind kind = daqPathKind(path);
  return kind == DaqPathKind::boxcarSample || kind == DaqPathKind::pidStream;
}

// Unlike daqPathKind, this requires the path to end in "sample". "/dev12/demods/3/sample" passes
// "3", the second group, to parseUnitNumber; a path that does not match gives nullopt.
std::optional<std::uint64_t> demodIndexFromPath(const std::string& path) {
  static const boost::regex pattern("(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$",
                                    boost::regex::perl | boost::regex::icase);
  boost::smatch match;
  if (!boost::regex_search(path, match, pattern)) {
    return std::nullopt;
  }
  return parseUnitNumber(match[2].str());
}

std::shared_ptr<DataAcquisitionModuleSigInfo> makeSignalInfo(const PathSignalPair& pair) {
  const std::optional<ValueChoice> value = chooseValue(pair.path, pair.signal);
  if (!value) {
    return nullptr;
  }
  auto info = std::make_shared<DataAcquisitionModuleSigInfo>(pair.signal);
  info->sampleIndex = value->sampleIndex;
  info->imagIndex = value->imagIndex;
  info->mode = value->mode;

  // A copy, because takeWord consumes it while the caller's pair stays unchanged.
  std::deque<std::string> words = pair.operations;
  // The accepted order is fft with its selector, filter, pwr, then avg or std. For example fft,
  // abs, pwr, avg empties the list, whereas avg, pwr leaves pwr behind and is refused at the end.
  if (takeWord(words, "fft")) {
    info->fft = true;
    info->complexSelector = words.empty() ? kSelectNone : complexSelectorOf(words.front());
    if (info->complexSelector == kSelectNone) {
      return refuse(logging::error,
                    "The signal selector 'fft' must be followed by a complex selector, "
                    "one of 'real', 'imag', 'abs', or 'phase'. Signal ignored.");
    }
    words.pop_front();
  }
  if (takeWord(words, "filter")) {
    const std::int32_t selector = info->complexSelector;
    if (!value->complex ||
        (selector != kSelectReal && selector != kSelectImag && selector != kSelectAbs)) {
      return refuse(logging::error,
                    "The signal selector 'filter' can only be applied to 'abs', 'real', or "
                    "'imag' complex selector of demodulator FFT(X+iY). Signal ignored.");
    }
    // Replaces the selector, so whether real, imag or abs was asked for is no longer recorded in
    // the info.
    info->complexSelector = kSelectFilter;
  }
  info->pwr = takeWord(words, "pwr");
  info->avg = takeWord(words, "avg");
  // avg and std exclude each other: after avg, a following std is not taken and ends up as an
  // unsupported extension.
  info->std = !info->avg && takeWord(words, "std");
  if (info->complexSelector == kSelectFilter && (info->pwr || info->avg || info->std)) {
    return refuse(logging::error,
                  "No further operations can be applied to the filter output. Signal ignored.");
  }
  // Whatever no step consumed is unknown, repeated or out of order, and it rejects the whole
  // signal instead of being ignored.
  if (!words.empty()) {
    return refuse(logging::warning, "Unsupported signal extensions '" +
                                        boost::algorithm::join(words, ".") +
                                        "'. Signal ignored.");
  }
  return info;
}

// Throws for an empty pointer, but returns null when the info is of another type. The result is
// not owning and is valid only as long as the shared pointer's object lives.
DataAcquisitionModuleSigInfo* get(const std::shared_ptr<ModuleSigInfo>& info) {
  if (!info) {
    BOOST_THROW_EXCEPTION(Exception("Signal info missing - check subscription."));
  }
  return dynamic_cast<DataAcquisitionModuleSigInfo*>(info.get());
}

}  // namespace qvn
