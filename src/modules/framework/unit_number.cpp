/*
 * Turns the digits of a node path into a number that saturates instead of wrapping, so that an
 * oversized unit number cannot pass the limit test as a small one.
 */
#include "modules/framework/unit_number.hpp"

#include <limits>

#include "foundation/logging/log_record.hpp"

namespace qvn {

// Expects only the characters 0 to 9; an empty text gives 0.
std::uint64_t parseUnitNumber(const std::string& digits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t number = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying. For digit 5 the bound is 1844674407370955161, which still yields
    // exactly 18446744073709551615; any larger prefix saturates.
    if (number > (kMax - digit) / 10) {
      return kMax;
    }
    number = number * 10 + digit;
  }
  return number;
}

bool unitNumberFits(std::uint64_t number, const std::string& path,
                    const std::string& consequence) {
  if (number < kUnitCountLimit) {
    return true;
  }
  logging::LogRecord(logging::error) << "The unit number in '" << path << "' is not below "
                                     << kUnitCountLimit
                                     << ", more units than a device has. " << consequence;
  return false;
}

}  // namespace qvn
