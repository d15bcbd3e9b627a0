#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "paths/device_family.hpp"
#include "simserver/device_model.hpp"

namespace qvn::simserver {

// A simulated device as the synchronisation logic sees it.
struct SyncDevice {
  std::string serial;  // lower case, the branch name
  DeviceFamily family;
  double clockbase;    // device ticks per second
};

// What the group lock and the devices' sync logic may do to the node tree.
// Every call is made with the model's lock held; paths are full and lower
// case and name nodes that exist.
class MdsNodes {
 public:
  virtual ~MdsNodes() = default;

  virtual std::int64_t integer(const std::string& path) const = 0;
  virtual double number(const std::string& path) const = 0;
  // A change that subscribers are sent, whatever the node's access.
  virtual void set(const std::string& path, NodeValue value) = 0;
  // Server ticks now.
  virtual std::uint64_t now() const = 0;
  // The device clock at a server time.
  virtual std::uint64_t deviceTicksAt(const std::string& serial, std::uint64_t at) const = 0;
  // From now on the device clock reads ticks at server time at.
  virtual void loadClock(const std::string& serial, std::uint64_t ticks, std::uint64_t at) = 0;
  // The device clock gains this many of its ticks per second of server
  // time from now on (negative: loses).
  virtual void setDrift(const std::string& serial, double ticksPerSecond) = 0;
  // In the order the server lists them.
  virtual const std::vector<SyncDevice>& devices() const = 0;
};

}  // namespace qvn::simserver
