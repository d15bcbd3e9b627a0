#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvn {

// The properties of one device that a discovery found, as the discovery
// object hands them to its callers.
struct DiscoveredDeviceProperties {
  std::uint64_t timestamp = 0;
  std::string deviceid;
  std::string devicetype;
  std::string serveraddress;
  std::uint16_t serverport = 0;
  std::uint32_t apilevel = 0;
  std::string serverversion;
  std::uint32_t minclientrev = 0;
  bool discoverable = false;
  std::vector<std::string> interfaces;
  std::string connected;
  bool available = false;
  std::string owner;
  std::string status;
  std::uint32_t statusflags = 0;
  std::vector<std::string> options;
  std::uint32_t firmwarerev = 0;
  std::uint32_t minserverrev = 0;
};

}  // namespace qvn
