#pragma once

#include <cctype>
#include <exception>
#include <sstream>
#include <string>

#include "save/mat/mat_base.hpp"

namespace qvn::test {

// Bytes from hexadecimal digits; spaces and '|' only separate.
inline std::string bytesFromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    }
  }
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Lower-case hex in groups of four bytes, for readable failures.
inline std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) {
      out += ' ';
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The element counted and written as a nested element.
inline std::string writtenBytes(MATBase& element) {
  updateByteCounts(element);
  std::ostringstream out;
  element.serialize(out);
  return out.str();
}

template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

}  // namespace qvn::test
