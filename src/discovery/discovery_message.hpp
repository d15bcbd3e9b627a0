#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "paths/device_interface.hpp"

namespace qvn {

// What a discovery datagram is; the texts on the wire are compared exactly.
enum class DiscoveryMessageKind : std::int32_t {
  Unknown = 0,
  Request = 1,
  Answer = 2,
  Identify = 3,
};

// Which id lists a request carries.
enum DiscoverySections : std::uint32_t {
  devicesSection = 1,
  serversSection = 2,
};

// Reading is lenient: a missing member or one of an unexpected JSON kind gives
// the member's default, never an error. Keys are looked up exactly.
using DiscoveryJson = nlohmann::ordered_json;

// A request as the client sends it: one compact JSON object.
class DiscoveryMessage {
 public:
  DiscoveryMessage(std::uint32_t version, std::string id, std::uint32_t sections,
                   std::vector<std::string> deviceIds, std::vector<std::string> serverIds);

  // Header members first, then "devices" and "servers" for the sections set;
  // empty ids are left out of their arrays.
  std::string serialize() const;
  std::uint32_t sections() const { return sections_; }

  DiscoveryMessageKind kind = DiscoveryMessageKind::Request;
  std::uint32_t version = 0;
  std::string id;
  std::uint32_t minDiscoveryVersion = 0;
  std::string origin;

 private:
  std::uint32_t sections_ = 0;
  std::vector<std::string> deviceIds_;
  std::vector<std::string> serverIds_;
};

// One instrument as a data server reports it.
struct DiscoveredDevice {
  std::string serial;
  std::string type;
  std::string address;
  std::set<DeviceInterface> interfaces;
  DeviceInterface connected = device_interface::none;
  std::string connectedServerUid;
  bool available = false;
  std::string owner;
  std::string status;
  std::int32_t statusFlags = 0;
  std::string options;
  std::int32_t firmwareRev = 0;
  std::int32_t minServRev = 0;
  std::int32_t qvComVersion = 0;
  std::int64_t lastRefresh = 0;

  static DiscoveredDevice fromJson(const DiscoveryJson& object);
  bool notConnected() const { return connected == device_interface::none; }
  void setAddress(std::string text) { address = std::move(text); }
};

// One data server and the devices it reports.
struct DiscoveredServer {
  std::string uid;
  std::string type;
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  std::int32_t apiVersion = 0;
  std::string serverVersion;
  std::int32_t minClientRev = 0;
  std::vector<DiscoveredDevice> devices;

  static DiscoveredServer fromJson(const DiscoveryJson& object);
  // "dataserver" in any letter case.
  bool isDataServer() const;
  void clearAddresses() { addresses.clear(); }
  void addAddress(std::string text) { addresses.push_back(std::move(text)); }
};

struct DiscoveryHeader {
  DiscoveryMessageKind kind = DiscoveryMessageKind::Unknown;
  std::uint32_t version = 0;
  std::string id;
  std::uint32_t minDiscoveryVersion = 0;
  std::string origin;
};

struct DiscoveryAnswer : DiscoveryHeader {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
};

// The wire text of a kind; "" outside Request..Identify.
std::string discoveryKindText(DiscoveryMessageKind kind);
DiscoveryMessageKind readMessageKind(const DiscoveryJson& object);

// Both take an object the caller has already checked to be one. Array
// elements that are not objects are skipped.
DiscoveryHeader parseDiscoveryHeader(const DiscoveryJson& object);
DiscoveryAnswer parseDiscoveryAnswer(const DiscoveryJson& object);

// The empty text for none, else the names of the set flags joined by ",".
std::string deviceInterfaceText(std::int32_t value);
// Unknown names give unknown (16), empty texts are left out.
std::set<DeviceInterface> toDeviceInterfaceSet(const std::vector<std::string>& texts);

// Member readers shared by the record readers.
std::int32_t jsonInt(const DiscoveryJson& object, const std::string& key, std::int32_t fallback);
// The integer rule on 16, 32 or 64 bits: an integer gives its low bits; a text
// of an optional sign and decimal digits that fit the width unsigned gives
// that number, negated modulo 2^width for "-"; anything else the fallback.
template <class T>
T jsonInteger(const DiscoveryJson& object, const std::string& key, T fallback);
std::vector<std::string> jsonStringList(const DiscoveryJson& object, const std::string& key,
                                        std::vector<std::string> fallback);
// A string gives its text up to the first NUL; any other kind the fallback.
std::string jsonToString(const DiscoveryJson& value, const std::string& fallback);
std::string jsonCString(const DiscoveryJson& value, const std::string& fallback);

// Each byte upper-cased by the default locale's mapping.
std::string toUpperText(std::string text);

// Like std::stoul in base 10 on a 32-bit unsigned: leading blanks, an optional
// sign and the longest run of digits; 0 when no digits or out of range.
std::uint32_t parseDiscoveryVersion(const std::string& text);

}  // namespace qvn
