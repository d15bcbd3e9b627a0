#pragma once

#include <cstdint>
#include <string>

namespace qvn {

namespace device_interface {
// Physical links between a data server and a device; flags that combine.
// unknown is what parsing gives for a text that names no link.
enum DeviceInterface : std::int32_t {
  none = 0,
  usb = 1,
  gbe1 = 2,
  pcie = 8,
  unknown = 16,
};
}  // namespace device_interface
using device_interface::DeviceInterface;

// "USB", "1GbE", "PCIe" or "none", in any letter case and with white space
// around it; any other text (a list included) gives unknown, the empty text
// none. Never throws.
DeviceInterface parseDeviceInterface(const std::string& text);

// The known flags of a set joined by ",", followed by "unknown" when the
// value exceeds their sum; "none" for 0.
std::string deviceInterfaceToString(std::int32_t interfaces);

// The text of one value, "unknown" for anything but 0, 1, 2 and 8.
std::string deviceInterfaceName(std::int32_t value);

}  // namespace qvn
