#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "discovery/device_address.hpp"
#include "discovery/discovered_device_properties.hpp"
#include "discovery/multicast_discovery.hpp"

// The discovery service of both front ends: resolves a device address to a
// device id and the way to reach it (find), lists the devices the data
// servers report (findAll), and answers property queries from what those two
// stored. Only find and findAll touch the network, each with one discovery
// run on the calling thread. Not thread-safe: one caller at a time.

namespace qvn {

class DiscoveredServerIndex;

class CoreDefaultDeviceConnectivity {
 public:
  // All address kinds, ports 8019, 8017, 8018, hop limit 1, 2000 ms window.
  CoreDefaultDeviceConnectivity();
  // Tests shorten the window and may shrink what one run keeps.
  CoreDefaultDeviceConnectivity(std::uint32_t addressKinds, std::vector<std::uint16_t> ports,
                                unsigned multicastHops, std::chrono::milliseconds window,
                                DiscoveryRunBudget runBudget = {});

  // The device id of the address ("DEV" + serial, or the host upper-cased);
  // asks the network only for a serial without a host. Refused addresses
  // throw as parseDeviceAddress does; discovery failures fall back to the
  // address alone with a warning. An interrupted wait
  // (threading::InterruptedException) passes on.
  std::string find(const std::string& address);
  // Ids of every device the data servers report, in natural order.
  std::vector<std::string> findAll();

  // QVAPIException "Device not found." (0x801B) for an id not stored; the id
  // is looked up upper-cased.
  DiscoveredDeviceProperties get(const std::string& deviceId) const;
  // The record as indented JSON, every value a string.
  std::string getJson(const std::string& deviceId) const;
  // QVAPIException (0x800E) for names outside the property tables.
  std::int64_t getPropInteger(const std::string& deviceId, const std::string& name) const;
  std::string getPropString(const std::string& deviceId, const std::string& name) const;

 private:
  DeviceConnectionInfo makeConnectionInfo(const DiscoveredDevice& candidate,
                                          const DiscoveredServerIndex& servers) const;
  void store(const std::string& key, const DeviceConnectionInfo& info);

  std::map<std::string, DiscoveredDeviceProperties> store_;
  MulticastDiscovery discovery_;
  std::chrono::milliseconds window_;
};

}  // namespace qvn
