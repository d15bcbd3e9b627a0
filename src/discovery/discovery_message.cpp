/*
 * Converts between discovery JSON and the record types: DiscoveryMessage::serialize writes a
 * request, and parseDiscoveryHeader and parseDiscoveryAnswer read what comes back. The readers
 * fetch a member through one lookup that gives null for a missing key, then apply the rule for the
 * wanted type, so odd input ends in a default instead of an error. Texts are cut at the first NUL
 * and numbers may arrive as JSON integers or as decimal texts. Nested lists go through
 * readRecords, which calls the record's own fromJson for each object in the array.
 */
#include "discovery/discovery_message.hpp"

#include <array>
#include <cctype>
#include <limits>
#include <optional>

#include "foundation/json_dismantling.hpp"

namespace qvn {

namespace {

// Indexed by the numeric value of DiscoveryMessageKind, so the order here has to follow the enum;
// slot 0 stands for Unknown.
constexpr std::array<const char*, 4> kKindTexts = {
    "", "qv-discovery-request", "qv-discovery-answer", "qv-discovery-identify"};

// The pointer leads into the object itself and holds only as long as that object is neither
// changed nor destroyed.
const DiscoveryJson* member(const DiscoveryJson& object, const std::string& key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An optional sign and digits that make up the whole text, as a magnitude
// within the given number of bits.
std::optional<std::uint64_t> strictDecimal(const std::string& text, unsigned bits,
                                           bool& negative) {
  std::size_t at = 0;
  negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  if (at == text.size()) {
    return std::nullopt;
  }
  // A shift by 64 would be undefined, so the full width takes its limit from numeric_limits.
  const std::uint64_t limit =
      bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (!std::isdigit(c)) {
      return std::nullopt;
    }
    const unsigned digit = c - '0';
    // Tests before multiplying, so value itself cannot wrap. With 16 bits the limit is 65535:
    // after 6553 a digit 5 passes, as (65535 - 5) / 10 is 6553, while a digit 6 gives 6552 and is
    // refused.
    if (value > (limit - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// A JSON integer of the signed 64-bit kind; nlohmann keeps non-negative ones
// as unsigned, and only those beyond INT64_MAX are of the other kind.
std::optional<std::int64_t> signedInteger(const DiscoveryJson& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

// Zero or more "0" then one "1", after an optional "+".
bool isOneText(const std::string& text) {
  std::size_t at = (!text.empty() && text[0] == '+') ? 1 : 0;
  while (at < text.size() && text[at] == '0') {
    ++at;
  }
  // "+001" stops at its last character and is true; "10" stops at the first with one more behind
  // it and is false.
  return at + 1 == text.size() && text[at] == '1';
}

// True for JSON true, for a non-zero integer and for a text that spells one. The text "true" is
// false, and so are fractions and integers beyond INT64_MAX.
bool jsonBool(const DiscoveryJson& object, const std::string& key) {
  const DiscoveryJson* value = member(object, key);
  if (value == nullptr) {
    return false;
  }
  if (value->is_boolean()) {
    return value->get<bool>();
  }
  if (auto integer = signedInteger(*value)) {
    return *integer != 0;
  }
  if (value->is_string()) {
    return isOneText(jsonCString(*value, ""));
  }
  return false;
}

std::string memberString(const DiscoveryJson& object, const std::string& key) {
  const DiscoveryJson* value = member(object, key);
  return value == nullptr ? std::string() : jsonCString(*value, "");
}

// Versions travel as JSON strings, the form serialize writes; a bare number such as 3 reads as 0.
std::uint32_t memberVersion(const DiscoveryJson& object, const std::string& key) {
  const DiscoveryJson* value = member(object, key);
  if (value == nullptr || !value->is_string()) {
    return 0;
  }
  return parseDiscoveryVersion(jsonCString(*value, "0"));
}

template <class Record>
std::vector<Record> readRecords(const DiscoveryJson& object, const std::string& key) {
  std::vector<Record> records;
  const DiscoveryJson* value = member(object, key);
  if (value == nullptr || !value->is_array()) {
    return records;
  }
  for (const auto& element : *value) {
    if (element.is_object()) {
      records.push_back(Record::fromJson(element));
    }
  }
  return records;
}

// Built in place: a tree of its own would have to be dropped, which takes
// memory, when adding it to the object failed for want of memory.
void putIdArray(DiscoveryJson& object, const char* key, const std::vector<std::string>& ids) {
  DiscoveryJson& array = object[key];
  array = DiscoveryJson::array();
  for (const auto& id : ids) {
    if (!id.empty()) {
      array.push_back(id);
    }
  }
}

}  // namespace

std::string toUpperText(std::string text) {
  for (char& c : text) {
    // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the step through unsigned char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

DiscoveryMessage::DiscoveryMessage(std::uint32_t version, std::string id, std::uint32_t sections,
                                   std::vector<std::string> deviceIds,
                                   std::vector<std::string> serverIds)
    : version(version),
      id(std::move(id)),
      sections_(sections),
      deviceIds_(std::move(deviceIds)),
      serverIds_(std::move(serverIds)) {}

std::string DiscoveryMessage::serialize() const {
  DiscoveryJson object = DiscoveryJson::object();
  // Declared after the tree, so it is destroyed first, while the tree it refers to still exists.
  const DismantledOnExit<DiscoveryJson> dropped{object};
  // Room for every member it may hold: a member vector that grows copies
  // its members and drops the old ones.
  object.get_ptr<DiscoveryJson::object_t*>()->reserve(6);
  object["request"] = discoveryKindText(kind);
  object["version"] = std::to_string(version);
  object["id"] = id;
  // Zero is left out, and a reader gets the same 0 from the missing member.
  if (minDiscoveryVersion != 0) {
    object["minDiscoveryVersion"] = std::to_string(minDiscoveryVersion);
  }
  if ((sections_ & devicesSection) != 0) {
    putIdArray(object, "devices", deviceIds_);
  }
  if ((sections_ & serversSection) != 0) {
    putIdArray(object, "servers", serverIds_);
  }
  return object.dump();
}

std::string discoveryKindText(DiscoveryMessageKind kind) {
  const auto index = static_cast<std::int32_t>(kind);
  // The range test keeps a value cast from outside the enum from indexing past the table.
  return index >= 1 && index <= 3 ? kKindTexts[static_cast<std::size_t>(index)] : "";
}

DiscoveryMessageKind readMessageKind(const DiscoveryJson& object) {
  const std::string text = memberString(object, "request");
  // Starts at 1, so a missing "request", which reads as the empty text, is never matched against
  // slot 0.
  for (std::int32_t index = 1; index <= 3; ++index) {
    if (text == kKindTexts[static_cast<std::size_t>(index)]) {
      return static_cast<DiscoveryMessageKind>(index);
    }
  }
  return DiscoveryMessageKind::Unknown;
}

// Cuts out the blanks-sign-digits head of the text and leaves the number itself to strictDecimal.
// " 3.1" gives 3, "-1" wraps to 4294967295, and "x" leaves an empty piece and gives 0.
std::uint32_t parseDiscoveryVersion(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
    ++at;
  }
  std::size_t end = at;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) {
    ++end;
  }
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  bool negative = false;
  const auto magnitude = strictDecimal(text.substr(at, end - at), 32, negative);
  if (!magnitude) {
    return 0;
  }
  const auto value = static_cast<std::uint32_t>(*magnitude);
  return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

DiscoveryHeader parseDiscoveryHeader(const DiscoveryJson& object) {
  DiscoveryHeader header;
  header.kind = readMessageKind(object);
  header.version = memberVersion(object, "version");
  header.id = memberString(object, "id");
  header.minDiscoveryVersion = memberVersion(object, "minDiscoveryVersion");
  header.origin = memberString(object, "origin");
  return header;
}

DiscoveryAnswer parseDiscoveryAnswer(const DiscoveryJson& object) {
  DiscoveryAnswer answer;
  // Assigns just the header part of the answer, so both parsers share one way of reading it.
  static_cast<DiscoveryHeader&>(answer) = parseDiscoveryHeader(object);
  answer.devices = readRecords<DiscoveredDevice>(object, "devices");
  answer.servers = readRecords<DiscoveredServer>(object, "servers");
  return answer;
}

// Reads one device and brings some wire values into the form used here: an owner "none" in any
// letter case becomes empty, the exact status "free" becomes "Available", and a minServRev of 0
// becomes -1.
DiscoveredDevice DiscoveredDevice::fromJson(const DiscoveryJson& object) {
  DiscoveredDevice device;
  device.serial = memberString(object, "serial");
  device.type = memberString(object, "type");
  device.address = memberString(object, "address");
  device.interfaces = toDeviceInterfaceSet(jsonStringList(object, "interfaces", {}));
  device.connected = parseDeviceInterface(memberString(object, "connected"));
  device.connectedServerUid = memberString(object, "connectedServerUid");
  device.available = jsonBool(object, "available");
  device.owner = memberString(object, "owner");
  if (toUpperText(device.owner) == "NONE") {
    device.owner.clear();
  }
  device.status = memberString(object, "status");
  if (device.status == "free") {
    device.status = "Available";
  }
  device.statusFlags = jsonInt(object, "statusFlags", 0);
  device.options = memberString(object, "options");
  device.firmwareRev = jsonInt(object, "firmwareRev", 0);
  device.minServRev = jsonInt(object, "minServRev", 0);
  // A missing member has already been read as 0, so absent and explicit zero both end as -1.
  if (device.minServRev == 0) {
    device.minServRev = -1;
  }
  device.qvComVersion = jsonInt(object, "qvComVersion", 0);
  device.lastRefresh = jsonInteger<std::int64_t>(object, "lastRefresh", 0);
  return device;
}

// Devices nested in the server are read by the same rules as those at the top level of an answer.
DiscoveredServer DiscoveredServer::fromJson(const DiscoveryJson& object) {
  DiscoveredServer server;
  server.uid = memberString(object, "uid");
  server.type = memberString(object, "type");
  server.addresses = jsonStringList(object, "addresses", {});
  // Read at 16 bits: the JSON number 65537 keeps its low bits and gives 1, while the text "65537"
  // does not fit and gives 0.
  server.port = jsonInteger<std::uint16_t>(object, "port", 0);
  server.apiVersion = jsonInt(object, "apiVersion", 0);
  server.serverVersion = memberString(object, "serverVersion");
  server.minClientRev = jsonInt(object, "minClientRev", 0);
  server.devices = readRecords<DiscoveredDevice>(object, "devices");
  return server;
}

bool DiscoveredServer::isDataServer() const { return toUpperText(type) == "DATASERVER"; }

std::string deviceInterfaceText(std::int32_t value) {
  return value == device_interface::none ? std::string() : deviceInterfaceToString(value);
}

std::set<DeviceInterface> toDeviceInterfaceSet(const std::vector<std::string>& texts) {
  std::set<DeviceInterface> set;
  for (const auto& text : texts) {
    const DeviceInterface value = parseDeviceInterface(text);
    // An empty text parses to none and would otherwise stand in the set as if it were an
    // interface. Repeated names collapse into one entry.
    if (value != device_interface::none) {
      set.insert(value);
    }
  }
  return set;
}

template <class T>
T jsonInteger(const DiscoveryJson& object, const std::string& key, T fallback) {
  // digits leaves out the sign bit, so it is added back: 31 + 1 gives 32 for int32_t.
  constexpr unsigned bits = std::numeric_limits<T>::digits + (std::numeric_limits<T>::is_signed ? 1 : 0);
  const DiscoveryJson* value = member(object, key);
  if (value == nullptr) {
    return fallback;
  }
  if (auto integer = signedInteger(*value)) {
    return static_cast<T>(*integer);
  }
  if (!value->is_string()) {
    return fallback;
  }
  bool negative = false;
  const auto magnitude = strictDecimal(jsonCString(*value, ""), bits, negative);
  if (!magnitude) {
    return fallback;
  }
  // Works on the unsigned type, where negation wraps instead of overflowing. For int32_t the text
  // "4294967295" gives -1; for uint16_t "-1" gives 65535.
  const auto low = static_cast<std::make_unsigned_t<T>>(*magnitude);
  return static_cast<T>(negative ? static_cast<std::make_unsigned_t<T>>(0u - low) : low);
}

// The template's body is visible only here, so a further integer type needs its own line or its
// callers fail to link.
template std::int64_t jsonInteger<std::int64_t>(const DiscoveryJson&, const std::string&, std::int64_t);
template std::int32_t jsonInteger<std::int32_t>(const DiscoveryJson&, const std::string&, std::int32_t);
template std::uint16_t jsonInteger<std::uint16_t>(const DiscoveryJson&, const std::string&,
                                                  std::uint16_t);

std::int32_t jsonInt(const DiscoveryJson& object, const std::string& key, std::int32_t fallback) {
  return jsonInteger<std::int32_t>(object, key, fallback);
}

// The fallback is for a missing key only. A member that is no array gives an empty list, and an
// element that is no string keeps its place as an empty text.
std::vector<std::string> jsonStringList(const DiscoveryJson& object, const std::string& key,
                                        std::vector<std::string> fallback) {
  const DiscoveryJson* value = member(object, key);
  if (value == nullptr) {
    return fallback;
  }
  std::vector<std::string> texts;
  if (value->is_array()) {
    for (const auto& element : *value) {
      texts.push_back(jsonCString(element, ""));
    }
  }
  return texts;
}

std::string jsonToString(const DiscoveryJson& value, const std::string& fallback) {
  return jsonCString(value, fallback);
}

std::string jsonCString(const DiscoveryJson& value, const std::string& fallback) {
  if (!value.is_string()) {
    return fallback;
  }
  const auto& text = value.get_ref<const std::string&>();
  // Without a NUL, find gives npos and substr returns the whole text.
  return text.substr(0, text.find('\0'));
}

}  // namespace qvn
