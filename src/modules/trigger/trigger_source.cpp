/*
 * Turns a node path and a signal name into the numbers that select what an evaluator reads, by
 * lookup in fixed tables. The path is matched against an ordered list of patterns, and the
 * matching kind supplies both its signal table and its mask table. Two lookups share that step:
 * one gives a signal index, where names beginning with trig collapse to 254, and the other gives
 * the bit of the exact trigger name. Inside, a miss is an empty optional, which the two public
 * functions turn into an exception.
 */
#include "modules/trigger/trigger_source.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "session/path_signal_pair.hpp"

namespace qvn {
namespace {

// A signal name, or every name that begins with it when `prefix` is set.
struct SignalName {
  const char* name;
  // Set for families of names: freq with the prefix flag also accepts frequency, while phase
  // without it leaves phasez to its own entry and index.
  bool prefix;
  std::int64_t index;
};

// Tested in order.
const std::vector<SignalName> kDemodulatorSignals = {
    {"x", false, 0},      {"realz", false, 0},  {"y", false, 1},      {"imagz", false, 1},
    {"r", false, 2},      {"absz", false, 2},   {"theta", false, 3},  {"angle", false, 3},
    {"phasez", false, 3}, {"freq", true, 4},    {"phase", false, 5},  {"auxin0", false, 6},
    {"param0", false, 6}, {"auxin1", false, 7}, {"param1", false, 7}, {"dio", false, 8},
    {"trig", true, 254},
};
const std::vector<SignalName> kAuxInSignals = {{"auxin0", false, 6}, {"auxin1", false, 7}};
const std::vector<SignalName> kCounterSignals = {{"value", false, 9}, {"trig", true, 254}};
const std::vector<SignalName> kTriggerStreamSignals = {{"", true, 254}};

struct MaskName {
  const char* name;
  std::int64_t mask;
};

// Auxiliary input paths point here, so a hardware trigger lookup on them finds no entry and fails.
const std::vector<MaskName> kNoMasks;
// Names that share a mask are aliases of one bit, such as trigin3 and trigdio0 at 0x1. Bits belong
// to the path kind: trigin1 is 0x4 here but 0x1 for a trigger stream, so a mask has a meaning only
// with samples of its own kind.
const std::vector<MaskName> kDemodulatorMasks = {
    {"trigin3", 0x1},           {"trigdio0", 0x1},          {"trigin4", 0x2},
    {"trigdio1", 0x2},          {"trigin1", 0x4},           {"trigin2", 0x8},
    {"trigout3", 0x10},         {"trigout4", 0x20},         {"trigout1", 0x40},
    {"trigout2", 0x80},         {"trigdemod4phase", 0x100}, {"trigdemod1phase", 0x100},
    {"trigdemod8phase", 0x200}, {"trigdemod2phase", 0x200}, {"trigawgtrig1", 0x400},
    {"trigawgtrig2", 0x800},    {"trigawgtrig3", 0x1000},   {"trigawgtrig4", 0x2000},
    {"trigawgmarker1", 0x4000}, {"trigawgmarker2", 0x8000}, {"trigawgmarker3", 0x10000},
    {"trigawgmarker4", 0x20000},
};
const std::vector<MaskName> kCounterMasks = {
    {"trigin3", 0x1},        {"triginhd1", 0x1},      {"trigin4", 0x2},        {"triginhd2", 0x2},
    {"trigin1", 0x4},        {"triginhd3", 0x4},      {"trigin2", 0x8},        {"triginhd4", 0x8},
    {"triginhd5", 0x10},     {"triginhd6", 0x20},     {"triginhd7", 0x40},     {"triginhd8", 0x80},
    {"trigawgtrig1", 0x400}, {"trigawgtrig2", 0x800}, {"trigawgtrig3", 0x1000},
    {"trigawgtrig4", 0x2000},
};
const std::vector<MaskName> kTriggerStreamMasks = {
    {"trigin1", 0x1},      {"trigin2", 0x2},      {"trigin3", 0x4},      {"trigin4", 0x8},
    {"trigin5", 0x10},     {"trigin6", 0x20},     {"trigin7", 0x40},     {"trigin8", 0x80},
    {"trigawgtrig1", 0x1}, {"trigawgtrig2", 0x2}, {"trigawgtrig3", 0x4}, {"trigawgtrig4", 0x8},
    {"trigmiss1", 0x1},    {"trigmiss2", 0x2},    {"trigmiss3", 0x4},    {"trigmiss4", 0x8},
    {"trigmiss5", 0x10},   {"trigmiss6", 0x20},   {"trigmiss7", 0x40},   {"trigmiss8", 0x80},
};

// A node path pattern, matched against the whole lower-cased path, with the
// signal names and hardware trigger names of its samples.
struct PathKind {
  const char* pattern;
  const std::vector<SignalName>* signals;
  const std::vector<MaskName>* masks;
};

// In the order the kinds are decided.
const std::array<PathKind, 5> kPathKinds{{
    {"/dev[0-9]+/demods/[0-9]+/sample", &kDemodulatorSignals, &kDemodulatorMasks},
    {"/dev[0-9]+/imps/[0-9]+/sample", &kDemodulatorSignals, &kDemodulatorMasks},
    {"/dev[0-9]+/auxins/[0-9]+/sample", &kAuxInSignals, &kNoMasks},
    {"/dev[0-9]+/cnts/[0-9]+/sample", &kCounterSignals, &kCounterMasks},
    {"/dev[0-9]+/triggers/streams/[0-9]+/sample", &kTriggerStreamSignals, &kTriggerStreamMasks},
}};

// The compiled list holds one expression per entry of kPathKinds in the same order, because the
// index of the match selects the kind. It is built once, on the first call. The result points into
// the static table, so callers need not free it, and is null when no pattern fits.
const PathKind* pathKind(const std::string& path) {
  static const std::vector<boost::regex> compiled = [] {
    std::vector<boost::regex> made;
    for (const PathKind& kind : kPathKinds) {
      made.emplace_back(kind.pattern);
    }
    return made;
  }();
  const std::string lower = boost::algorithm::to_lower_copy(path);
  for (std::size_t i = 0; i < kPathKinds.size(); ++i) {
    if (boost::regex_match(lower, compiled[i])) {
      return &kPathKinds[i];
    }
  }
  return nullptr;
}

std::optional<std::int64_t> signalIndex(const PathSignalPair& source) {
  const PathKind* kind = pathKind(source.path);
  if (kind == nullptr) {
    return std::nullopt;
  }
  const std::string signal = boost::algorithm::to_lower_copy(source.signal);
  for (const SignalName& entry : *kind->signals) {
    // On a demodulator path TrigIn3 is compared as trigin3, matches nothing before the trig prefix
    // and gives 254. An unknown name such as trigfoo gives 254 too and is rejected only by the
    // exact comparison in hardwareMask().
    if (entry.prefix ? boost::algorithm::starts_with(signal, entry.name) : signal == entry.name) {
      return entry.index;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> hardwareMask(const PathSignalPair& source) {
  const PathKind* kind = pathKind(source.path);
  if (kind == nullptr) {
    return std::nullopt;
  }
  const std::string signal = boost::algorithm::to_lower_copy(source.signal);
  for (const MaskName& entry : *kind->masks) {
    if (signal == entry.name) {
      return entry.mask;
    }
  }
  return std::nullopt;
}

// The source as the user set it.
std::string sourceText(const PathSignalPair& source) {
  // Without a signal the dot is left out, so the message shows the bare path.
  return source.signal.empty() ? source.path : source.path + "." + source.signal;
}

// The hardware lookup names the signal part even when it is empty.
std::string hardwareSourceText(const PathSignalPair& source) {
  return source.path + "." + source.signal;
}

}  // namespace

std::int64_t signalIndexFromNode(const PathSignalPair& source) {
  // The test is on the optional and not on the number, since index 0 is a valid result.
  if (const auto index = signalIndex(source)) {
    return *index;
  }
  BOOST_THROW_EXCEPTION(
      QVAPIException("Illegal source path/signal for trigger: " + sourceText(source) + "."));
}

std::int64_t hwTriggerIndexFromNode(const PathSignalPair& source) {
  if (const auto mask = hardwareMask(source)) {
    return *mask;
  }
  BOOST_THROW_EXCEPTION(
      QVAPIException("Illegal source path/signal for HW trigger: " + hardwareSourceText(source) + "."));
}

}  // namespace qvn
