/*
 * Turns serial texts and node paths into a number and renders it back as text. The constructor and
 * fromPath both go through serialNumber, which drops a DEV prefix and lets only decimal digits
 * reach the conversion. The path iterator finds levels one at a time, as views, without copying
 * the text.
 */
#include "paths/device_serial.hpp"

#include <initializer_list>
#include <locale>

#include <boost/lexical_cast.hpp>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

bool beginsWithDev(std::string_view text) {
  if (text.size() < 3) {
    return false;
  }
  const std::locale locale;
  return std::toupper(text[0], locale) == 'D' && std::toupper(text[1], locale) == 'E' &&
         std::toupper(text[2], locale) == 'V';
}

// The digit check must come first: lexical_cast to an unsigned type accepts a sign and would turn
// "-1" into 4294967295. Its bad_lexical_cast for 4294967296 is not caught in
// extractFromDevPlusNumbers.
std::uint32_t digitsOnlyNumber(const std::string& text) {
  checkNumbersOnlySerial(text);
  return boost::lexical_cast<std::uint32_t>(text);
}

std::uint32_t serialNumber(const std::string& text) {
  return beginsWithDev(text) ? extractFromDevPlusNumbers(text) : digitsOnlyNumber(text);
}

struct SerialRange {
  std::uint32_t first;
  std::uint32_t last;
};

bool inRanges(std::uint32_t serial, std::initializer_list<SerialRange> ranges) {
  for (const SerialRange& range : ranges) {
    if (serial >= range.first && serial <= range.last) {
      return true;
    }
  }
  return false;
}

}  // namespace

DeviceSerial::DeviceSerial(const std::string& text) : number_(serialNumber(text)) {}

DeviceSerial DeviceSerial::fromPath(std::string_view path) {
  PathLevels levels = splitPathLevels(path);
  if (levels.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Can't extract device serial from path " + std::string(path)));
  }
  return DeviceSerial(serialNumber(std::string(*levels.begin())));
}

std::string DeviceSerial::toString() const {
  // Empty means not rendered yet. Leading zeros are gone by now: "DEV0012" gives "DEV12".
  if (text_.empty()) {
    text_ = "DEV" + std::to_string(number_);
  }
  return text_;
}

std::string DeviceSerial::toLowercaseString() const {
  return "dev" + toString().substr(3);
}

void checkNumbersOnlySerial(const std::string& text) {
  if (text.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Empty device serial supplied."));
  }
  const std::locale locale;
  for (char c : text) {
    if (!std::isdigit(c, locale)) {
      BOOST_THROW_EXCEPTION(Exception("Invalid device serial supplied ('" + text + "')."));
    }
  }
}

std::uint32_t extractFromDevPlusNumbers(const std::string& text) {
  try {
    // A text under three characters becomes empty, since substr(3) would throw std::out_of_range;
    // the catch then replaces the empty-serial error.
    return digitsOnlyNumber(text.size() < 3 ? std::string() : text.substr(3));
  } catch (const Exception&) {
    BOOST_THROW_EXCEPTION(Exception("Invalid device serial supplied ('" + text + "')."));
  }
}

PathLevels::const_iterator::const_iterator(std::string_view path, std::size_t start)
    : path_(path), start_(start) {
  start_ = path_.find_first_not_of('/', start_);
  // Nothing but slashes left: start_ takes the text size, as in end(), so trailing slashes add no
  // level.
  if (start_ == std::string_view::npos) {
    start_ = path_.size();
  }
  // In "/dev1234/demods/0" the first level starts at 1 and the next slash is at 8, so the length
  // is 7. Without another slash, substr cuts at the end of the text.
  level_ = path_.substr(start_, path_.find('/', start_) - start_);
}

PathLevels::const_iterator& PathLevels::const_iterator::operator++() {
  *this = const_iterator(path_, start_ + level_.size());
  return *this;
}

PathLevels::const_iterator PathLevels::const_iterator::operator++(int) {
  const_iterator before = *this;
  ++*this;
  return before;
}

PathLevels splitPathLevels(std::string_view path) {
  return PathLevels(path);
}

// Serials 14000 to 15999 and those from 24000 up fall in none of these ranges.
bool isKrtSerial(std::uint32_t serial) {
  return inRanges(serial, {{0, 1999}, {18000, 19999}});
}
bool isPlxSerial(std::uint32_t serial) {
  return inRanges(serial, {{2000, 2999}, {20000, 21999}});
}
bool isTvSerial(std::uint32_t serial) {
  return inRanges(serial, {{3000, 7999}});
}
bool isNoraxSerial(std::uint32_t serial) {
  return inRanges(serial, {{8000, 9999}});
}
bool isRyleSerial(std::uint32_t serial) {
  return inRanges(serial, {{10000, 11999}});
}
bool isWmbSerial(std::uint32_t serial) {
  return inRanges(serial, {{12000, 13999}});
}
bool isWmbaccSerial(std::uint32_t serial) {
  return inRanges(serial, {{16000, 17999}});
}
bool isDznSerial(std::uint32_t serial) {
  return inRanges(serial, {{22000, 23999}});
}

}  // namespace qvn
