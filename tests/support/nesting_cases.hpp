#pragma once

#include <string>

namespace qvn::test {

// Documents nested exactly to a bound of 32 levels and one level beyond it, each
// with an empty container and with a number innermost: a depth check that counts
// only values, or only containers that hold something, lets one of them through.
struct NestingCase {
  int levels;
  const char* innermost;
  bool taken;
};

inline constexpr NestingCase kNestingAround32[] = {
    {32, "", true}, {32, "1", true}, {33, "", false}, {33, "1", false}};

// count JSON arrays, one inside the other, around innermost.
inline std::string nestedArrays(int count, const char* innermost) {
  return std::string(count, '[') + innermost + std::string(count, ']');
}

}  // namespace qvn::test
