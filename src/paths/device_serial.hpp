#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace qvn {

// The serial number of a device, read from "DEV1234" (any letter case),
// "1234" or the first level of a node path such as "/dev1234/demods/0".
// Compared by number alone. The canonical text is cached on first use, so
// one object is rendered by one thread at a time; hand copies to others.
class DeviceSerial {
 public:
  // Throws Exception for a text that is not one of the three forms, and
  // boost::bad_lexical_cast for a number above 4294967295.
  explicit DeviceSerial(const std::string& text);
  static DeviceSerial fromPath(std::string_view path);

  std::uint32_t number() const { return number_; }
  // "DEV1234".
  std::string toString() const;
  // "dev1234", the device's branch in node paths.
  std::string toLowercaseString() const;

  friend bool operator==(const DeviceSerial& a, const DeviceSerial& b) {
    return a.number_ == b.number_;
  }
  friend bool operator!=(const DeviceSerial& a, const DeviceSerial& b) { return !(a == b); }
  friend bool operator<(const DeviceSerial& a, const DeviceSerial& b) {
    return a.number_ < b.number_;
  }

 private:
  explicit DeviceSerial(std::uint32_t number) : number_(number) {}

  std::uint32_t number_;
  mutable std::string text_;
};

// Throws Exception unless the text is a non-empty run of decimal digits.
void checkNumbersOnlySerial(const std::string& text);
// The number of a text that begins with "DEV" in any letter case; throws
// Exception quoting the whole text when the rest is not a number.
std::uint32_t extractFromDevPlusNumbers(const std::string& text);

// The non-empty levels of a path text, in order, as views into that text.
class PathLevels {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = const std::string_view&;

    const_iterator(std::string_view path, std::size_t start);
    reference operator*() const { return level_; }
    pointer operator->() const { return &level_; }
    const_iterator& operator++();
    const_iterator operator++(int);
    bool operator==(const const_iterator& other) const { return start_ == other.start_; }
    bool operator!=(const const_iterator& other) const { return start_ != other.start_; }

   private:
    std::string_view path_;
    std::size_t start_;
    std::string_view level_;
  };

  explicit PathLevels(std::string_view path) : path_(path) {}
  const_iterator begin() const { return const_iterator(path_, 0); }
  const_iterator end() const { return const_iterator(path_, path_.size()); }
  bool empty() const { return begin() == end(); }

 private:
  std::string_view path_;
};

// The levels are views into path, valid while the caller's text lives.
PathLevels splitPathLevels(std::string_view path);

// Serial ranges of the families (inclusive).
bool isKrtSerial(std::uint32_t serial);
bool isPlxSerial(std::uint32_t serial);
bool isTvSerial(std::uint32_t serial);
bool isNoraxSerial(std::uint32_t serial);
bool isRyleSerial(std::uint32_t serial);
bool isWmbSerial(std::uint32_t serial);
bool isWmbaccSerial(std::uint32_t serial);
bool isDznSerial(std::uint32_t serial);

}  // namespace qvn
