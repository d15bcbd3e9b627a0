#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "paths/device_family.hpp"

namespace qvn {

// An installed option of a device, codes 0 to 26.
enum class DeviceOption : std::int32_t {
  mc = 0,
  imp, hf, pll, pid, mod, dm, sig, awg, dig, eth10g, pwa, swp, rub, box,
  mem, web, cnt, seq, grp, rt, iq, sync, trg, dio, fb, lna,
};

// The code of an option text as a device reports it (exact, case-sensitive);
// throws Exception for an empty or unlisted text.
DeviceOption toDeviceOption(const std::string& text);
// The option the text names exactly; nothing for any other text.
std::optional<DeviceOption> findDeviceOption(const std::string& text);

// Whether the text is the model name of an accessory that KRT devices list
// among their options although it is no device option.
bool isAccessoryModelName(const std::string& text);

// The canonical text of an option for a family; the empty text for codes
// outside 0 to 26.
std::string optionName(DeviceOption option, DeviceFamily family);

// The option set of a device type: each code once, listed in the byte order
// of the canonical texts of its family.
class DeviceOptions {
 public:
  using Names = std::map<std::string, DeviceOption>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DeviceOption;
    using difference_type = std::ptrdiff_t;
    using pointer = const DeviceOption*;
    using reference = const DeviceOption&;

    explicit const_iterator(Names::const_iterator at) : at_(at) {}
    reference operator*() const { return at_->second; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    Names::const_iterator at_;
  };

  DeviceOptions() = default;
  explicit DeviceOptions(DeviceFamily family) : family_(family) {}

  // Adds a code; a code already present is kept as it is.
  void add(DeviceOption option);

  bool contains(DeviceOption option) const { return codes_.count(option) != 0; }
  std::size_t size() const { return codes_.size(); }
  bool empty() const { return codes_.empty(); }
  DeviceFamily family() const { return family_; }
  const Names& names() const { return names_; }
  const_iterator begin() const { return const_iterator(names_.begin()); }
  const_iterator end() const { return const_iterator(names_.end()); }

 private:
  std::unordered_set<DeviceOption> codes_;
  Names names_;
  DeviceFamily family_ = family::none;
};

// The newline-separated option text of a device: trimmed as a whole, then
// split at every newline; the pieces are not trimmed.
std::vector<std::string> parseDeviceOptions(const std::string& text);

// Throws as toDeviceOption for the first text it cannot convert.
DeviceOptions makeDeviceOptions(const std::vector<std::string>& texts, DeviceFamily family);

// The canonical texts (for the given family) in the set's order, joined by
// the separator.
std::string optionNamesToString(const DeviceOptions& options, DeviceFamily family,
                                const std::string& separator);

}  // namespace qvn
