/*
 * Checks the mapping between interface names and bit values in both directions, with 16 as the
 * answer for text not recognised.
 */
#include <gtest/gtest.h>

#include "paths/device_interface.hpp"

namespace qvn {
namespace {

// Case and surrounding blanks do not matter, but blanks alone give 16 where empty text gives 0.
// Lists are not parsed.
TEST(DeviceInterfaceTest, Parse) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"USB", 1},  {"usb", 1},   {" PCIe ", 8},  {"\tpcie\n", 8}, {"1gbe", 2},  {"1GbE", 2},
      {"none", 0}, {"NONE", 0},  {"", 0},        {"   ", 16},      {"USB,PCIe", 16},
      {"Ethernet", 16}, {"unknown", 16}, {"US", 16},
  };
  for (auto [text, value] : cases) {
    EXPECT_EQ(parseDeviceInterface(text), value) << '"' << text << '"';
  }
}

TEST(DeviceInterfaceTest, Print) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "none"}, {1, "USB"}, {2, "1GbE"}, {8, "PCIe"}, {3, "USB,1GbE"}, {11, "USB,1GbE,PCIe"},
      {16, "unknown"}, {17, "USB,unknown"}, {12, "PCIe,unknown"}, {4, ""},
  };
  for (auto [value, text] : cases) {
    EXPECT_EQ(deviceInterfaceToString(value), text) << value;
  }
  // Unlike the printer above, this names single values, so 3 is unknown rather than a list.
  const std::pair<std::int32_t, const char*> names[] = {
      {0, "none"}, {1, "USB"}, {2, "1GbE"}, {8, "PCIe"}, {3, "unknown"}, {16, "unknown"},
  };
  for (auto [value, text] : names) {
    EXPECT_EQ(deviceInterfaceName(value), text) << value;
  }
}

}  // namespace
}  // namespace qvn
