/*
 * Fixes what parseDeviceAddress reads from an address text: device family and serial, host and
 * port, with a flag for each part found. One table lists accepted addresses with the expected
 * fields, a second lists refusals with their messages, and the last test covers numbers too large
 * for their field, which fail with a different exception type.
 */
#include "discovery/device_address.hpp"

#include <typeinfo>

#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "foundation/logging/severity.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

// Of the accepted addresses only lab-pc:8004 leaves this record; an IP address or a device name
// with a port does not.
constexpr auto kPortRecord = "Port is specified. Will force port.";

TEST(DeviceAddressTest, AcceptedAddresses) {
  struct Case {
    std::string address;
    // Sum of one bit per part found: 1 family, 2 serial, 4 host, 8 port. krt-dev1000.local:8005
    // has all four and gives 15; dev3000:8004 has no host and gives 11.
    std::uint64_t flags;
    DeviceFamily family;
    std::uint32_t serial;
    std::string host;
    std::uint16_t port;
    bool portRecord;
  };
  const Case cases[] = {
      {"192.168.1.10:8004", 12, family::none, 0, "192.168.1.10", 8004, false},
      {"127.0.0.1:8004", 12, family::none, 0, "127.0.0.1", 8004, false},
      {"999.1.1.1:80", 12, family::none, 0, "999.1.1.1", 80, false},
      {"dev3000", 3, family::tv, 3000, "", 0, false},
      {"DEV3000", 3, family::tv, 3000, "", 0, false},
      {"dev1999", 3, family::krt, 1999, "", 0, false},
      {"dev18500", 3, family::krt, 18500, "", 0, false},
      {"dev2500", 3, family::plx, 2500, "", 0, false},
      {"dev21000", 3, family::plx, 21000, "", 0, false},
      {"dev8000", 3, family::norax, 8000, "", 0, false},
      {"dev10000", 3, family::ryle, 10000, "", 0, false},
      {"dev13999", 3, family::wmb, 13999, "", 0, false},
      {"dev16000", 3, family::wmbacc, 16000, "", 0, false},
      {"dev23999", 3, family::dzn, 23999, "", 0, false},
      {"dev15000", 2, family::none, 15000, "", 0, false},
      {"tv-dev3000", 3, family::tv, 3000, "", 0, false},
      {"TV-DEV3000", 3, family::tv, 3000, "", 0, false},
      {"plx-dev3000", 3, family::plx, 3000, "", 0, false},
      {"wmbacc-dev1", 3, family::wmbacc, 1, "", 0, false},
      {"krt-dev1000.local:8005", 15, family::krt, 1000, "krt-dev1000.local", 8005, false},
      {"TV-dev3000.lab.local", 7, family::tv, 3000, "TV-dev3000.lab.local", 0, false},
      {"dev3000:8004", 11, family::tv, 3000, "", 8004, false},
      {"dev", 4, family::none, 0, "dev", 0, false},
      {"lab-pc", 4, family::none, 0, "lab-pc", 0, false},
      {"lab-pc:8004", 12, family::none, 0, "lab-pc", 8004, true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each address keeps an earlier record from counting for a later one.
    test::LogCapture log(logging::debug);
    const DeviceConnectionInfo info = parseDeviceAddress(c.address);
    EXPECT_EQ(info.flags, c.flags) << c.address;
    EXPECT_EQ(info.family, c.family) << c.address;
    EXPECT_EQ(info.serial, c.serial) << c.address;
    EXPECT_EQ(info.host, c.host) << c.address;
    EXPECT_EQ(info.port, c.port) << c.address;
    EXPECT_EQ(log.contains(kPortRecord), c.portRecord) << c.address;
  }
}

TEST(DeviceAddressTest, RefusedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.10", "Plain IP should be provided with explicit port number."},
      {"dev3000.local", "Use prefixed device name (e.g. 'tv-devNNN') in hostname context."},
      {"lab-pc:abc", "No valid device serial string."},
      {"a:b:1", "No valid device serial string."},
      {"", "No valid device serial string."},
      {"::1", "No valid device serial string."},
  };
  for (const auto& [address, message] : cases) {
    try {
      parseDeviceAddress(address);
      // Reached only when nothing was thrown; the loop then goes on with the remaining addresses.
      ADD_FAILURE() << "accepted '" << address << "'";
    } catch (const QVAPIException& e) {
      EXPECT_EQ(e.what(), message) << address;
      EXPECT_EQ(e.errorCode(), 0x801B) << address;
    }
  }
}

TEST(DeviceAddressTest, NumbersBeyondTheirWidthFailInTheConversion) {
  // Each number is past the top of its type: ports end at 65535, and 4294967296 is 2^32, one more
  // than a 32-bit serial can hold. std::bad_cast also matches exceptions derived from it.
  for (const char* address : {"lab-pc:70000", "dev3000:65536", "dev4294967296"}) {
    EXPECT_THROW(parseDeviceAddress(address), std::bad_cast) << address;
  }
}

}  // namespace
}  // namespace qvn
