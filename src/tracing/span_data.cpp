/*
 * Supplies the validity test for span identities, the hex text of ids and the wall-clock time
 * stamps used for spans and events.
 */
#include "tracing/span_data.hpp"

#include <algorithm>
#include <chrono>

namespace qvn::tracing {

bool SpanContext::isValid() const {
  const auto nonZero = [](std::uint8_t b) { return b != 0; };
  // Both ids must have a non-zero byte; a trace id alone is not enough.
  return std::any_of(traceId.begin(), traceId.end(), nonZero) &&
         std::any_of(spanId.begin(), spanId.end(), nonZero);
}

// Writes two digits per byte, high half first: the bytes 10 and 255 give "0aff".
std::string toHex(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::uint64_t unixNanoNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace qvn::tracing
