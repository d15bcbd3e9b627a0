#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "paths/device_family.hpp"

namespace qvn {

// What an address text fixes about a device, completed later from a discovery
// answer. flags says which fields are valid.
struct DeviceConnectionInfo {
  enum Flags : std::uint64_t {
    familyKnown = 1,
    serialKnown = 2,
    hostKnown = 4,
    portKnown = 8,
    discovered = 16,
  };

  std::uint64_t flags = 0;
  DeviceFamily family = family::none;
  std::string devicetype;
  std::uint32_t serial = 0;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> interfaces;
  std::string connected;
  bool available = false;
  std::string owner;
  std::string status;
  std::uint32_t statusflags = 0;
  std::vector<std::string> options;
  std::string serverversion;
  std::uint32_t minclientrev = 0;
  std::uint32_t firmwarerev = 0;
  std::uint32_t minserverrev = 0;
};

// Reads "dev3000", "tv-dev3000", "tv-dev3000.local:8004", "192.168.1.10:8004"
// or any host name with an optional port. Refusals throw QVAPIException with
// code 0x801B; a port beyond 16 bits or a serial beyond 32 bits throws the
// number conversion's std::bad_cast. Safe to call from several threads.
DeviceConnectionInfo parseDeviceAddress(const std::string& address);

}  // namespace qvn
