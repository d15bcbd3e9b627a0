/*
 * Takes text apart: a number out of one level of a slash-separated path, and a dotted text into
 * path, signal and operations. Both constructors go through parse, which fills the public fields;
 * toString joins path and signalText again.
 */
#include "session/path_signal_pair.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

constexpr std::array<const char*, 7> kOperations{"avg", "fft", "std", "pwr", "replace", "sd",
                                                 "comp"};

// The match is exact and case-sensitive, so "AVG" counts as a signal name.
bool isOperation(const std::string& part) {
  return std::any_of(kOperations.begin(), kOperations.end(),
                     [&](const char* name) { return part == name; });
}

std::string levelText(const char* problem, std::uint64_t level, const std::string& path) {
  return std::string(problem) + " at level " + std::to_string(level) + " in path " + path;
}

}  // namespace

std::uint64_t extractIndexFromPathLevel(const std::string& path, std::uint64_t level) {
  std::vector<std::string> levels;
  boost::algorithm::split(levels, path, [](char c) { return c == '/'; });
  // Leading, trailing or doubled slashes yield empty pieces; dropping them makes level 2 of
  // "/dev1/demods/3/sample" the "3" and keeps empty text from passing the digit check below.
  levels.erase(std::remove(levels.begin(), levels.end(), std::string()), levels.end());
  if (level >= levels.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException(levelText("Index not found", level, path)));
  }
  const std::string& digits = levels[level];
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    BOOST_THROW_EXCEPTION(QVAPIException(levelText("Invalid index string", level, path)));
  }
  return boost::lexical_cast<std::uint64_t>(digits);
}

PathSignalPair::PathSignalPair(std::string path, const std::string& signalText)
    : path(std::move(path)) {
  // parse reads the member path to decide about operations, so path must be set before this call.
  parse(signalText, false);
}

PathSignalPair::PathSignalPair(const std::string& text) { parse(text, true); }

void PathSignalPair::parse(const std::string& text, bool withPathPart) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, text, [](char c) { return c == '.'; });
  auto next = parts.begin();
  if (withPathPart && next != parts.end()) {
    path = *next++;
  }
  // Under "/local", in any letter case, even a first piece "avg" is the signal.
  const bool operationsKnown = !boost::algorithm::istarts_with(path, "/local");
  // "/dev1/demods/0/sample.x.avg" gives signal "x", operations {"avg"} and signalText "x.avg";
  // without ".x", "avg" goes straight to the operations.
  if (next != parts.end() && !(operationsKnown && isOperation(*next))) {
    signal = *next;
    signalText = *next;
    ++next;
  }
  operations.clear();
  // Pieces from here on are not checked against the known names.
  for (; next != parts.end(); ++next) {
    operations.push_back(*next);
    if (!signalText.empty()) {
      signalText += ".";
    }
    signalText += *next;
  }
}

std::string PathSignalPair::toString() const {
  return signalText.empty() ? path : path + "." + signalText;
}

}  // namespace qvn
