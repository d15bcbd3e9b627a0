/*
 * Runs network discovery and turns what the servers report into one stored property record per
 * device id, from which the query methods then answer. Both find and findAll index the reported
 * servers, settle on one candidate per device, flatten it in makeConnectionInfo and hand it to
 * store, which fills gaps with family defaults chosen by the flags. The getters go through get and
 * never start a discovery, so an id has to be stored by find or findAll first. A new record
 * replaces the old one under its id, and nothing here removes records.
 */
#include "discovery/core_default_device_connectivity.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"
#include "nodedata/natural_compare.hpp"

namespace qvn {

namespace {

// Lower is preferred. Values outside the listed four rank 4, behind even none.
int interfacePriority(DeviceInterface value) {
  switch (value) {
    case device_interface::pcie:
      return 0;
    case device_interface::usb:
      return 1;
    case device_interface::gbe1:
      return 2;
    case device_interface::none:
      return 3;
    default:
      return 4;
  }
}

// Starting at 3 makes a device without interfaces, or with only unlisted ones, rank like none. For
// usb and gbe1 the steps are min(3, 1) = 1, then min(1, 2) = 1.
int bestInterfaceRank(const DiscoveredDevice& device) {
  int rank = 3;
  for (DeviceInterface value : device.interfaces) {
    rank = std::min(rank, interfacePriority(value));
  }
  return rank;
}

// Smaller wins in compareCandidates: loopback first, then an empty address, then every other
// address alike.
int addressRank(const std::string& address) {
  if (address == "127.0.0.1") return 1;
  return address.empty() ? 200 : 255;
}

// Orders by three keys: records naming a connected server come first, then those for which
// notConnected() holds, and then unconnected ones go by address and the rest by best interface.
// Equal candidates compare false both ways, so the stable sort in find leaves them in discovery
// order.
bool compareCandidates(const DiscoveredDevice& a, const DiscoveredDevice& b) {
  if (a.connectedServerUid.empty() != b.connectedServerUid.empty()) {
    return !a.connectedServerUid.empty();
  }
  if (a.notConnected() != b.notConnected()) {
    return a.notConnected();
  }
  if (a.notConnected()) {
    return addressRank(a.address) < addressRank(b.address);
  }
  return bestInterfaceRank(a) < bestInterfaceRank(b);
}

std::vector<std::string> interfaceTexts(std::vector<DeviceInterface> values) {
  std::vector<std::string> texts;
  for (DeviceInterface value : values) texts.push_back(deviceInterfaceText(value));
  return texts;
}

// The TV family's interfaces, fastest link first.
std::vector<std::string> orderedInterfaces(const std::set<DeviceInterface>& merged) {
  std::vector<DeviceInterface> ordered(merged.begin(), merged.end());
  // Sorting has to come before the conversion to text, since the ranking works on the enum values.
  // Stability keeps unlisted interfaces, which all rank 4, in the set's order.
  std::stable_sort(ordered.begin(), ordered.end(), [](DeviceInterface a, DeviceInterface b) {
    return interfacePriority(a) < interfacePriority(b);
  });
  return interfaceTexts(ordered);
}

// Cuts newlines off both ends and drops blank lines between: "\nA\n\nB\n" has first = 1 and its
// last other character at 4, so 4 + 1 - 1 = 4 characters remain and the result is A, B. Empty or
// newline-only text gives one empty string, not an empty list.
std::vector<std::string> splitOptions(const std::string& text) {
  const std::size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) {
    return {""};
  }
  std::vector<std::string> options;
  std::istringstream lines(text.substr(first, text.find_last_not_of('\n') + 1 - first));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) options.push_back(line);
  }
  return options;
}

// A discovered device keeps its reported list even when that is empty; the fixed lists serve only
// addresses that were parsed but not discovered. The family is read only once its flag is known to
// be set.
std::vector<std::string> fallbackInterfaces(const DeviceConnectionInfo& info) {
  if ((info.flags & DeviceConnectionInfo::discovered) != 0) {
    return info.interfaces;
  }
  if ((info.flags & DeviceConnectionInfo::familyKnown) == 0) {
    return {};
  }
  switch (info.family) {
    case family::krt:
      return {"USB"};
    case family::plx:
    case family::norax:
    case family::wmb:
    case family::ryle:
    case family::dzn:
      return {"USB", "1GbE"};
    case family::tv:
      return {"PCIe"};
    case family::wmbacc:
      return {"1GbE"};
    default:
      return {};
  }
}

// Tests the flag first, so a family field nobody filled in cannot match by its initial value.
bool familyIs(const DeviceConnectionInfo& info, DeviceFamily value) {
  return (info.flags & DeviceConnectionInfo::familyKnown) != 0 && info.family == value;
}

// Works byte by byte and passes bytes from 0x80 up unchanged, which keeps UTF-8 sequences whole.
// Without the cast to unsigned char, those bytes would be negative where char is signed and would
// be taken for control characters.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i > 0 ? "\n" : "") + texts[i];
  return out;
}

// Being noreturn, it lets the property getters end in this call without a return statement.
[[noreturn]] void propertyNotFound(const std::string& name, const char* type) {
  BOOST_THROW_EXCEPTION(QVAPIException("Property '" + name + "' of type " + type + " not found.",
                                       result::commandFailed));
}

}  // namespace

// The lookups a run's answers need, made in one pass so that each costs no
// more than a map access: a run can hold thousands of records.
class DiscoveredServerIndex {
 public:
  // The maps keep pointers into the given vector, which must outlive the index and stay
  // unmodified; both callers hold it in a const local declared before the index. For a repeated
  // uid, try_emplace keeps the first record while the plain assignment keeps the last.
  explicit DiscoveredServerIndex(const std::vector<DiscoveredServer>& servers) {
    for (const DiscoveredServer& server : servers) {
      firstByUid_.try_emplace(server.uid, &server);
      lastByUid_[server.uid] = &server;
      for (const DiscoveredDevice& device : server.devices) {
        // Collects from all servers, including those find and findAll skip for not being data
        // servers. The key is the serial as reported, without upper-casing.
        interfacesBySerial_[device.serial].insert(device.interfaces.begin(),
                                                  device.interfaces.end());
      }
    }
  }

  const DiscoveredServer* firstWithUid(const std::string& uid) const { return find(firstByUid_, uid); }
  // Differs from firstWithUid only when a uid was reported more than once. The first record
  // supplies an owner's addresses, the last one the server version and minimum client revision.
  const DiscoveredServer* lastWithUid(const std::string& uid) const { return find(lastByUid_, uid); }
  // Every interface of the serial's records in every server.
  const std::set<DeviceInterface>& interfacesOf(const std::string& serial) const {
    // Gives an unknown serial something to refer to, since the function returns a reference.
    static const std::set<DeviceInterface> none;
    const auto found = interfacesBySerial_.find(serial);
    return found == interfacesBySerial_.end() ? none : found->second;
  }

 private:
  using ByUid = std::unordered_map<std::string, const DiscoveredServer*>;
  static const DiscoveredServer* find(const ByUid& map, const std::string& uid) {
    const auto found = map.find(uid);
    return found == map.end() ? nullptr : found->second;
  }

  ByUid firstByUid_;
  ByUid lastByUid_;
  std::unordered_map<std::string, std::set<DeviceInterface>> interfacesBySerial_;
};

CoreDefaultDeviceConnectivity::CoreDefaultDeviceConnectivity()
    : CoreDefaultDeviceConnectivity(discovery::allAddressKinds, discovery::defaultPorts(), 1,
                                    discovery::defaultWindow) {}

CoreDefaultDeviceConnectivity::CoreDefaultDeviceConnectivity(std::uint32_t addressKinds,
                                                             std::vector<std::uint16_t> ports,
                                                             unsigned multicastHops,
                                                             std::chrono::milliseconds window,
                                                             DiscoveryRunBudget runBudget)
    : discovery_(addressKinds, std::move(ports), multicastHops, runBudget), window_(window) {}

// Parsing stands outside the try block, so a refused address throws and stores nothing. The info
// starts as the parsed address and is replaced only when discovery yields a candidate; either way
// it is stored, overwriting even an earlier discovered record of this id.
std::string CoreDefaultDeviceConnectivity::find(const std::string& address) {
  const DeviceConnectionInfo parsed = parseDeviceAddress(address);
  // A known serial wins over a host: serial 1000 gives DEV1000. Both forms are upper-case, as the
  // lookup in get requires.
  const std::string id = (parsed.flags & DeviceConnectionInfo::serialKnown) != 0
                             ? "DEV" + std::to_string(parsed.serial)
                             : toUpperText(parsed.host);
  DeviceConnectionInfo info = parsed;
  if ((parsed.flags & DeviceConnectionInfo::hostKnown) == 0) {
    try {
      discovery_.find(id, window_);
      const std::vector<DiscoveredServer> servers = discovery_.servers();
      const DiscoveredServerIndex index(servers);
      std::vector<DiscoveredDevice> candidates;
      // Makes one copy of the device per server address, so that the sort can choose among
      // addresses as well. A server without addresses adds nothing.
      const auto addCandidates = [&](const DiscoveredDevice& device, const DiscoveredServer& server) {
        for (const std::string& a : server.addresses) {
          candidates.push_back(device);
          candidates.back().setAddress(a);
        }
      };
      bool pinned = false;
      for (const DiscoveredServer& server : servers) {
        // Tested between servers, not between devices, so the remaining records of the pinning
        // server are still read.
        if (pinned) break;
        if (!server.isDataServer()) continue;
        for (const DiscoveredDevice& device : server.devices) {
          if (toUpperText(device.serial) != id) continue;
          // A uid that no reported server carries gives null, and the device then counts as
          // reachable through the server that reported it.
          const DiscoveredServer* owner =
              device.connectedServerUid.empty() ? nullptr
                                                : index.firstWithUid(device.connectedServerUid);
          // A later record of this server naming its owner pins the device
          // anew; records without one add nothing once it is pinned.
          if (owner != nullptr) {
            // Discards the routes through servers that merely reported the device; only the
            // owner's addresses count from here on. If the owner has none, the list stays empty
            // and, unless a later record of this server pins again, the parsed address is stored.
            candidates.clear();
            addCandidates(device, *owner);
            pinned = true;
          } else if (!pinned) {
            addCandidates(device, server);
          }
        }
      }
      if (!candidates.empty()) {
        // The front element becomes the record, so on a tie the earliest reported route wins.
        std::stable_sort(candidates.begin(), candidates.end(), compareCandidates);
        info = makeConnectionInfo(candidates.front(), index);
      }
    } catch (const threading::InterruptedException&) {
      // Leaves before store is reached, so an interrupted call changes no record.
      throw;
    } catch (const std::exception& e) {
      logging::LogRecord(logging::warning)
          << "Discovery failed. Will fall back to access device by name resolution. " << e.what();
      info = parsed;
    }
  }
  store(id, info);
  return id;
}

// Unlike find, this catches nothing: a failed discovery reaches the caller before any record is
// stored. Records from earlier calls stay available through get even if their devices are not in
// this result.
std::vector<std::string> CoreDefaultDeviceConnectivity::findAll() {
  discovery_.findAll(window_);
  const std::vector<DiscoveredServer> servers = discovery_.servers();
  const DiscoveredServerIndex index(servers);
  std::vector<DiscoveredDevice> candidates;
  // Holds positions instead of pointers, because growing the candidates vector may move its
  // elements.
  std::unordered_map<std::string, std::size_t> candidateOfId;
  std::size_t withoutSerial = 0;
  for (const DiscoveredServer& server : servers) {
    if (!server.isDataServer()) continue;
    for (const DiscoveredDevice& device : server.devices) {
      // An empty serial (or one starting with NUL, read up to it) is no id.
      if (device.serial.empty()) {
        ++withoutSerial;
        continue;
      }
      // Ids are stored upper-case, so records differing in case are one device.
      const auto [entry, added] = candidateOfId.try_emplace(toUpperText(device.serial), candidates.size());
      if (added) {
        candidates.push_back(device);
      }
      // Bound only after the push, which could have invalidated it. A repeated record can change
      // nothing but the address; type, status and the rest stay those of the first.
      DiscoveredDevice& candidate = candidates[entry->second];
      if (!device.connectedServerUid.empty()) {
        const DiscoveredServer* owner = index.firstWithUid(device.connectedServerUid);
        if (owner != nullptr && !owner->addresses.empty()) {
          // Takes the owner's first address without ranking, and the last record naming an owner
          // with addresses decides.
          candidate.setAddress(owner->addresses.front());
        }
      }
    }
  }
  if (withoutSerial > 0) {
    logging::LogRecord(logging::warning)
        << "Discovery left out " << withoutSerial << " device records without a serial.";
  }
  std::vector<std::string> ids;
  for (const DiscoveredDevice& candidate : candidates) {
    const std::string id = toUpperText(candidate.serial);
    store(id, makeConnectionInfo(candidate, index));
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return naturalCompare(a, b) < 0; });
  return ids;
}

// The candidate's address must be final by now, as it becomes the host unchecked, even when empty.
// No port flag is set, so store picks the port by family.
DeviceConnectionInfo CoreDefaultDeviceConnectivity::makeConnectionInfo(
    const DiscoveredDevice& candidate, const DiscoveredServerIndex& servers) const {
  DeviceConnectionInfo info;
  info.flags = DeviceConnectionInfo::familyKnown | DeviceConnectionInfo::hostKnown |
               DeviceConnectionInfo::discovered;
  info.host = candidate.address;
  info.devicetype = candidate.type;
  info.family = familyFromName(candidate.type);
  // For the TV family the interfaces of all records with this serial are merged and sorted: usb
  // from one server and pcie from another give pcie, then usb. Other families list only the
  // candidate's own, in the order it holds them.
  info.interfaces =
      info.family == family::tv
          ? orderedInterfaces(servers.interfacesOf(candidate.serial))
          : interfaceTexts({candidate.interfaces.begin(), candidate.interfaces.end()});
  info.connected = deviceInterfaceText(candidate.connected);
  info.available = candidate.available;
  info.owner = candidate.owner;
  info.status = candidate.status;
  info.statusflags = static_cast<std::uint32_t>(candidate.statusFlags);
  info.options = splitOptions(candidate.options);
  // With no matching server, the version and minimum client revision keep their initial values.
  if (const DiscoveredServer* server = servers.lastWithUid(candidate.connectedServerUid)) {
    info.serverversion = server->serverVersion;
    info.minclientrev = static_cast<std::uint32_t>(server->minClientRev);
  }
  info.firmwarerev = static_cast<std::uint32_t>(candidate.firmwareRev);
  info.minserverrev = static_cast<std::uint32_t>(candidate.minServRev);
  return info;
}

// Builds a fresh record and replaces the old one whole, so no field of an earlier discovery
// lingers. The key must already be upper-case, or get will not find it.
void CoreDefaultDeviceConnectivity::store(const std::string& key, const DeviceConnectionInfo& info) {
  DiscoveredDeviceProperties p;
  p.deviceid = key;
  if ((info.flags & DeviceConnectionInfo::hostKnown) != 0) {
    p.serveraddress = info.host;
  } else {
    // Without a host, a TV device gets a name built from its serial, such as tv-dev1000 for 1000;
    // the others, an unknown family included, get loopback.
    p.serveraddress = familyIs(info, family::tv) ? "tv-dev" + std::to_string(info.serial)
                                                 : "127.0.0.1";
  }
  if ((info.flags & DeviceConnectionInfo::portKnown) != 0) {
    p.serverport = info.port;
  } else {
    // Discovered devices take this branch too. An unknown family gets the same port and API level
    // as every family but krt.
    p.serverport = familyIs(info, family::krt) ? 8005 : 8004;
  }
  p.apilevel = familyIs(info, family::krt) ? 1 : 6;
  p.interfaces = fallbackInterfaces(info);
  // For an address that was not discovered, these fields keep the defaults of a new record.
  if ((info.flags & DeviceConnectionInfo::discovered) != 0) {
    p.serverversion = info.serverversion;
    p.minclientrev = info.minclientrev;
    p.devicetype = info.devicetype;
    p.connected = info.connected;
    p.available = info.available;
    p.owner = info.owner;
    p.status = info.status;
    p.statusflags = info.statusflags;
    p.options = info.options;
    p.firmwarerev = info.firmwarerev;
    p.minserverrev = info.minserverrev;
    p.discoverable = true;
  }
  store_[key] = std::move(p);
}

// Returns a copy, so a later find or findAll does not alter what the caller holds.
DiscoveredDeviceProperties CoreDefaultDeviceConnectivity::get(const std::string& deviceId) const {
  const auto found = store_.find(toUpperText(deviceId));
  if (found == store_.end()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Device not found.", result::deviceNotFound));
  }
  return found->second;
}

std::string CoreDefaultDeviceConnectivity::getJson(const std::string& deviceId) const {
  const DiscoveredDeviceProperties p = get(deviceId);
  std::ostringstream out;
  bool first = true;
  // Writes the separator in front of each entry: the first call opens the object, later ones add
  // the comma. Every entry has to pass through here, or the commas go wrong.
  const auto key = [&](const char* name) {
    out << (first ? "{\n" : ",\n") << "    \"" << name << "\": ";
    first = false;
  };
  const auto text = [&](const char* name, const std::string& value) {
    key(name);
    out << '"' << jsonEscaped(value) << '"';
  };
  // The unary plus promotes narrow types to int, so a byte-wide 65 would print as 65 and not as a
  // letter. The digits then go out quoted, like any text.
  const auto number = [&](const char* name, auto value) {
    std::ostringstream digits;
    digits << +value;
    text(name, digits.str());
  };
  // Drops empty entries, and writes an empty string instead of an array when none remain, as with
  // the single empty option splitOptions returns for blank text.
  const auto list = [&](const char* name, const std::vector<std::string>& values) {
    std::vector<std::string> kept;
    std::copy_if(values.begin(), values.end(), std::back_inserter(kept),
                 [](const std::string& v) { return !v.empty(); });
    if (kept.empty()) {
      return text(name, "");
    }
    key(name);
    out << "[\n";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      out << "        \"" << jsonEscaped(kept[i]) << '"' << (i + 1 < kept.size() ? ",\n" : "\n");
    }
    out << "    ]";
  };
  number("timestamp", p.timestamp);
  text("deviceid", p.deviceid);
  text("devicetype", p.devicetype);
  text("serveraddress", p.serveraddress);
  number("serverport", p.serverport);
  number("apilevel", p.apilevel);
  text("serverversion", p.serverversion);
  number("minclientrev", p.minclientrev);
  text("discoverable", p.discoverable ? "true" : "false");
  list("interfaces", p.interfaces);
  text("connected", p.connected);
  text("available", p.available ? "true" : "false");
  text("owner", p.owner);
  text("status", p.status);
  number("statusflags", p.statusflags);
  list("options", p.options);
  number("firmwarerev", p.firmwarerev);
  number("minserverrev", p.minserverrev);
  // No entry ends its own line, so the line break before the closing brace is added here.
  out << "\n}\n";
  return out.str();
}

std::int64_t CoreDefaultDeviceConnectivity::getPropInteger(const std::string& deviceId,
                                                           const std::string& name) const {
  const DiscoveredDeviceProperties p = get(deviceId);
  // The size must equal the number of entries: a spare slot would hold a null key, and comparing a
  // string with null is undefined. An unknown device throws in get before the name is looked at.
  const std::array<std::pair<const char*, std::int64_t>, 9> table{{
      {"timestamp", static_cast<std::int64_t>(p.timestamp)},
      {"serverport", p.serverport},
      {"apilevel", static_cast<std::int32_t>(p.apilevel)},
      {"discoverable", p.discoverable ? 1 : 0},
      {"available", p.available ? 1 : 0},
      {"statusflags", p.statusflags},
      {"minclientrev", p.minclientrev},
      {"firmwarerev", p.firmwarerev},
      {"minserverrev", p.minserverrev},
  }};
  for (const auto& [key, value] : table) {
    if (name == key) return value;
  }
  propertyNotFound(name, "Integer");
}

std::string CoreDefaultDeviceConnectivity::getPropString(const std::string& deviceId,
                                                         const std::string& name) const {
  const DiscoveredDeviceProperties p = get(deviceId);
  // Lists are joined with newlines and, unlike in getJson, keep their empty entries. This table
  // and the integer one share no name, so asking the wrong getter throws.
  const std::array<std::pair<const char*, std::string>, 9> table{{
      {"deviceid", p.deviceid},
      {"devicetype", p.devicetype},
      {"serveraddress", p.serveraddress},
      {"interfaces", joinLines(p.interfaces)},
      {"connected", p.connected},
      {"owner", p.owner},
      {"status", p.status},
      {"options", joinLines(p.options)},
      {"serverversion", p.serverversion},
  }};
  for (const auto& [key, value] : table) {
    if (name == key) return value;
  }
  propertyNotFound(name, "String");
}

}  // namespace qvn
