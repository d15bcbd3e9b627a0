#pragma once

#include <cstdint>
#include <deque>
#include <string>

// Path levels and sample signals named in text, as the modules write them.

namespace qvn {

// The index written at a level of the path (levels count from 0; empty
// pieces between slashes make no level). Throws QVAPIException when the path
// has no such level or the level is not all decimal digits, and
// boost::bad_lexical_cast when its number does not fit 64 bits.
std::uint64_t extractIndexFromPathLevel(const std::string& path, std::uint64_t level);

// A node path with a base signal name and the operations applied to it,
// read from text of the form path.signal.op.op. Parsing never fails.
class PathSignalPair {
 public:
  // path kept as given; the text holds the signal part only.
  PathSignalPair(std::string path, const std::string& signalText);
  // The text holds the path part first.
  explicit PathSignalPair(const std::string& text);

  void parse(const std::string& text, bool withPathPart);
  // path.signalText, or the path alone without a signal text.
  std::string toString() const;

  std::string path;
  std::string signal;
  std::string signalText;
  std::deque<std::string> operations;
};

}  // namespace qvn
