#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace qvn::test {

// The bytes of the elements as a vector node holds them.
template <class T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) {
    std::memcpy(bytes.data(), values.data(), bytes.size());
  }
  return bytes;
}

}  // namespace qvn::test
