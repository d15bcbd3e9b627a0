/*
 * Builds folder and file names for saves and translates numeric grid settings into words. Both
 * name makers run their text through normalized and append a zero-padded number; makeFileStem
 * first flattens a node path into one name part.
 */
#include "save/base/save_naming.hpp"

#include <fmt/format.h>

#include "foundation/text_escaping.hpp"

namespace qvn {
namespace {

// Decoding comes first, so that a numeric reference already in the name is not escaped as plain
// text.
std::string normalized(std::string name) {
  decodeNumericCharacterReferences(name);
  escapeXml(name);
  return name;
}

}  // namespace

std::string makeIndexedName(std::string name, std::uint64_t index) {
  // Three digits are a minimum: 7 gives "_007", 1234 gives "_1234".
  return fmt::format("{}_{:03d}", normalized(std::move(name)), index);
}

std::string makeSequenceFileName(std::string name, std::uint64_t number,
                                 const std::string& extension) {
  return fmt::format("{}_{:05d}.{}", normalized(std::move(name)), number, extension);
}

// "/a/b.c/" becomes "a_b_c"; a path that is empty or only slashes gives an empty stem.
std::string makeFileStem(const std::string& nodePath) {
  const auto first = nodePath.find_first_not_of('/');
  if (first == std::string::npos) {
    return {};
  }
  std::string stem = nodePath.substr(first, nodePath.find_last_not_of('/') - first + 1);
  for (char& c : stem) {
    if (c == '/' || c == '.') {
      c = '_';
    }
  }
  return stem;
}

const char* gridDirectionName(std::uint32_t direction) {
  switch (direction) {
    case 1: return "reverse";
    case 2: return "bidirectional";
    default: return "forward";
  }
}

const char* interpolationName(std::uint32_t gridMode) {
  switch (gridMode) {
    case 0: return "off";
    case 2: return "linear";
    case 3: return "lanczos";
    case 4: return "exact";
    // Mode 1 and unknown modes both end here.
    default: return "nearest";
  }
}

const char* gridOperationName(std::uint32_t operation) {
  switch (operation) {
    case 1: return "average";
    case 2: return "stdev";
    default: return "replace";
  }
}

}  // namespace qvn
