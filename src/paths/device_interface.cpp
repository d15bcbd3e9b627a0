/*
 * Turns interface flags into text and text into a flag, all from one table. Parsing accepts a
 * single name, so a list of several that deviceInterfaceToString joins does not parse back.
 */
#include "paths/device_interface.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace qvn {
namespace {

struct InterfaceText {
  DeviceInterface value;
  const char* text;
};

constexpr InterfaceText kInterfaceTexts[] = {
    {device_interface::none, "none"},
    {device_interface::usb, "USB"},
    {device_interface::gbe1, "1GbE"},
    {device_interface::pcie, "PCIe"},
};

constexpr std::int32_t kKnownFlags =
    device_interface::usb | device_interface::gbe1 | device_interface::pcie;

void appendListed(std::string& list, const std::string& text) {
  if (!list.empty()) {
    list += ',';
  }
  list += text;
}

}  // namespace

DeviceInterface parseDeviceInterface(const std::string& text) {
  // Tested before trimming: white space alone matches no entry and gives unknown, not none.
  if (text.empty()) {
    return device_interface::none;
  }
  const std::string trimmed = boost::algorithm::trim_copy(text);
  // The classic locale keeps the comparison independent of the global one.
  const std::locale classic = std::locale::classic();
  for (const InterfaceText& entry : kInterfaceTexts) {
    if (boost::algorithm::iequals(trimmed, entry.text, classic)) {
      return entry.value;
    }
  }
  return device_interface::unknown;
}

std::string deviceInterfaceToString(std::int32_t interfaces) {
  // The bit test below can never pick the entry of value 0, so 0 is answered here.
  if (interfaces == device_interface::none) {
    return deviceInterfaceName(interfaces);
  }
  std::string list;
  for (const InterfaceText& entry : kInterfaceTexts) {
    if ((interfaces & entry.value) != 0) {
      appendListed(list, entry.text);
    }
  }
  // 17 gives "USB,unknown": it exceeds the sum of the known flags, 11, and no value above 11 has
  // an entry of its own.
  if (interfaces > kKnownFlags) {
    appendListed(list, deviceInterfaceName(interfaces));
  }
  return list;
}

std::string deviceInterfaceName(std::int32_t value) {
  for (const InterfaceText& entry : kInterfaceTexts) {
    if (entry.value == value) {
      return entry.text;
    }
  }
  return "unknown";
}

}  // namespace qvn
