/*
 * Restores a device's settings from its entry in a parsed settings file. loadDeviceSettings
 * fetches the device's type, warns where the entry does not fit the device, asks the session for
 * the device's settings nodes and passes that list to loadListedSettings. There the automatic
 * functions are switched off first; then the listed nodes are looked up in the entry one after
 * another and written as complex, vector or scalar values. The list, not the file, decides which
 * nodes are written and in what order, so orderExtRefNodes rearranges it beforehand. Scalars are
 * written asynchronously, which is why a sync must follow them.
 */
#include "modules/device_settings/settings_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include "foundation/exception.hpp"
#include "foundation/input_bounds.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/device_settings/settings_format.hpp"
#include "paths/device_serial.hpp"
#include "paths/node_paths.hpp"
#include "paths/vector_element_type.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

namespace pt = boost::property_tree;

// The value 15 sets the four lowest flag bits together (1 + 2 + 4 + 8), while kListSettings is the
// settings bit on its own.
constexpr std::uint32_t kListSettingsLeaves = 15;  // recursive, absolute, leaves, settings
constexpr std::uint32_t kListSettings = 0x8;

bool endsWith(const std::string& text, const std::string& suffix) {
  return boost::algorithm::ends_with(text, suffix);
}

// The name becomes part of a "."-separated path, so it must not contain a dot itself.
std::string attributeOr(const pt::ptree& element, const std::string& name,
                        const std::string& fallback) {
  return element.get<std::string>(pt::ptree::path_type("<xmlattr>." + name, '.'), fallback);
}

// A name that does not parse as a device serial counts as not KRT, which sends listSettingsNodes
// to the JSON listing.
bool isKrtDevice(const std::string& device) {
  try {
    return isKrtSerial(DeviceSerial(device).number());
  } catch (const std::exception&) {
    return false;
  }
}

// A part of a complex leaf; infinities and NaN read back as the writer gave
// them.
double complexPart(const pt::ptree& leaf, const char* name) {
  // A missing part makes get_child throw, and a bad text throws below. loadListedSettings catches
  // both and records the node as failed.
  const std::string& text = leaf.get_child(name).data();
  if (const std::optional<double> value = parseSettingsDouble(text)) {
    return *value;
  }
  BOOST_THROW_EXCEPTION(pt::ptree_bad_data("conversion of data to type \"d\" failed", text));
}

// Both parts are converted before the session is called, so a bad part leaves the node unwritten.
void loadComplexNode(ClientSession& session, const std::string& path, const pt::ptree& leaf) {
  const double imag = complexPart(leaf, "imag");
  const double real = complexPart(leaf, "real");
  session.setComplex(NodePath(path), {real, imag});
}

void setVectorFromText(ClientSession& session, std::int64_t code, const std::string& path,
                       const std::string& text) {
  // An unsupported code is logged and the function returns normally, so the node does not appear
  // among the failed ones.
  if (!isSettingsVectorType(code)) {
    logging::LogRecord(logging::error) << "Unsupported CoreVectorData type " << code
                                       << " found while loading settings " << path;
    return;
  }
  const auto type = static_cast<std::uint32_t>(code);
  const std::vector<std::uint8_t> bytes = settingsTextToVector(type, text);
  // The session takes a count of elements, not bytes: "1,2,3" as 16-bit integers makes 6 bytes and
  // a count of 3.
  session.setVector(NodePath(path), bytes.data(), type, bytes.size() / elementTypeSize(type));
}

void loadVectorNode(ClientSession& session, const std::string& path, const pt::ptree& leaf) {
  const std::int64_t code = parseVectorTypeAttribute(attributeOr(leaf, "vectortype", ""));
  setVectorFromText(session, code, path, leaf.data());
}

void setScalarNode(ClientSession& session, const SettingsNodeEntry& entry, double value) {
  if (entry.type == "Double") {
    session.asyncSetDouble(NodePath(entry.path), value);
    return;
  }
  if (entry.type.find("Integer") == std::string::npos) {
    logging::LogRecord(logging::warning)
        << "Unexpected settings type: " << entry.type << " . Will treat it as Integer.";
  }
  // The writer gives an integer as a double: -2^63 stays exact and 2^63-1
  // becomes 2^63, which therefore stands for it. Beyond, the truncation has
  // no value to give.
  constexpr double kEnd = 9223372036854775808.0;  // 2^63
  // The negated form also refuses NaN, for which both comparisons are false. Values inside the
  // range lose their fraction in the cast, so 2.7 becomes 2.
  if (!(value >= -kEnd && value <= kEnd)) {
    BOOST_THROW_EXCEPTION(QVAPIException("The value is beyond the range of an integer node"));
  }
  const std::int64_t integer = value == kEnd ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(value);
  session.asyncSetInt(NodePath(entry.path), integer);
}

// Names at most ten nodes to keep the message short: with 12 failures it lists ten and ends in "
// and 2 more".
std::string describeFailedNodes(const std::string& device, const std::vector<std::string>& failed) {
  constexpr std::size_t kNamed = 10;
  std::string text = std::to_string(failed.size()) + " settings of " + device +
                     " could not be loaded (every other one was): ";
  for (std::size_t i = 0; i < failed.size() && i < kNamed; ++i) {
    text += (i == 0 ? "" : ", ") + failed[i];
  }
  if (failed.size() > kNamed) {
    text += " and " + std::to_string(failed.size() - kNamed) + " more";
  }
  return text;
}

}  // namespace

// The result points into the tree and is valid while the tree lives unchanged. Without a
// "settings" root, the first top-level element of that name is returned and its attribute is not
// compared. Otherwise the first match in file order wins, and an element that lacks the attribute
// compares as "unknown".
const pt::ptree* findDeviceSettings(const pt::ptree& tree, const std::string& elementName,
                                    const std::string& attributeName, const std::string& value) {
  const auto settings = tree.find("settings");
  if (settings == tree.not_found()) {
    const auto single = tree.find(elementName);
    return single != tree.not_found() ? &single->second : nullptr;
  }
  for (const auto& [name, child] : settings->second) {
    if (name == elementName && attributeOr(child, attributeName, "unknown") == value) {
      return &child;
    }
  }
  return nullptr;
}

// Differences in type, serial or options are logged and do not stop the load. An entry without
// "options" does: get_child throws, and since loadDeviceSettings calls this first, nothing has
// been written to the device by then.
void checkDeviceSettings(const pt::ptree& entry, const std::string& device,
                         const DeviceType& current) {
  const DeviceType fileType = makeDeviceType(attributeOr(entry, "deviceType", "<unknown>"), "");
  if (fileType.modelCode() != current.modelCode()) {
    logging::LogRecord(logging::warning)
        << "Current device type '" << current
        << "' does not match the one saved in the settings file: '" << fileType << "'";
  }
  const std::string serial = attributeOr(entry, "deviceSerial", "<unknown>");
  if (serial != device) {
    logging::LogRecord(logging::warning)
        << "Current device serial '" << device
        << "' differs from the one saved in the settings file: '" << serial << "'";
  }
  for (const auto& [name, option] : entry.get_child("options")) {
    const std::string& text = option.data();
    try {
      if (!current.hasOption(toDeviceOption(text))) {
        logging::LogRecord(logging::warning) << "Current device does not have the option '"
                                             << text << "' which is present in the settings file";
      }
    } catch (const Exception&) {
      // Reached when toDeviceOption does not know the text. Names containing DEMOD or PLL and
      // accessory model names are passed over without a warning.
      if (text.find("DEMOD") == std::string::npos && text.find("PLL") == std::string::npos &&
          !isAccessoryModelName(text)) {
        logging::LogRecord(logging::warning)
            << "Unknown option ('" << text
            << "') found in the settings file. Consider upgrading to a newer Orvion version.";
      }
    }
  }
}

std::vector<SettingsNodeEntry> listSettingsNodesKrt(ClientSession& session,
                                                    const std::string& device) {
  std::vector<SettingsNodeEntry> entries;
  for (std::string& path :
       session.listNodes(NodePaths(NodePath("/" + device)), kListSettingsLeaves)) {
    // This listing yields paths without types, so "Double" is filled in and setScalarNode will
    // write these nodes' scalars as doubles.
    entries.push_back({std::move(path), "Double"});
  }
  return entries;
}

std::vector<SettingsNodeEntry> listSettingsNodesJson(ClientSession& session,
                                                     const std::string& device) {
  return parseSettingsListing(
      session.listNodesJson(NodePaths(NodePath("/" + device)), kListSettings).str());
}

namespace {

// Reads the listing as it is parsed, keeping each member's "Type" and
// nothing else: a json tree of the listing, dropped part-way when memory runs
// out, takes memory to drop and ends the process. A member that comes again
// replaces the earlier one in its place, as in a parsed tree.
class SettingsListingReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using Json = nlohmann::json;

  // Checks the members in listing order and throws for the first that is incomplete. The entries
  // are moved out, so this is to be called once, after the parse.
  std::vector<SettingsNodeEntry> take() {
    if (!isObject_) {
      BOOST_THROW_EXCEPTION(Exception("The settings listing is not an object"));
    }
    for (const Member& member : members_) {
      if (!member.isObject) {
        BOOST_THROW_EXCEPTION(
            Exception("The listing of '" + member.entry.path + "' is not an object"));
      }
      if (!member.hasType) {
        BOOST_THROW_EXCEPTION(
            Exception("The listing of '" + member.entry.path + "' has no \"Type\""));
      }
      if (!member.typeIsString) {
        BOOST_THROW_EXCEPTION(
            Exception("The \"Type\" of '" + member.entry.path + "' is not a string"));
      }
    }
    std::vector<SettingsNodeEntry> entries;
    entries.reserve(members_.size());
    for (Member& member : members_) {
      entries.push_back(std::move(member.entry));
    }
    return entries;
  }

  bool null() override { return value(false, nullptr); }
  bool boolean(bool) override { return value(false, nullptr); }
  bool number_integer(number_integer_t) override { return value(false, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(false, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(false, nullptr); }
  bool string(string_t& text) override { return value(false, &text); }
  bool binary(binary_t&) override { return value(false, nullptr); }
  bool start_object(std::size_t) override {
    // The value is recorded before the depth grows, so a container counts at the level where it
    // stands. For {"/a":{"Type":"Double"}} the outer object is seen at depth 0, the member's
    // object at depth 1 and the text "Double" at depth 2.
    value(true, nullptr);
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    value(false, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }
  // At depth 1 a key is a node path and begins a member; at depth 2 it is a property of that
  // member, of which "Type" alone matters. Deeper keys are ignored.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      const auto same = std::find_if(members_.begin(), members_.end(),
                                     [&](const Member& m) { return m.entry.path == name; });
      if (same == members_.end()) {
        members_.push_back({{name, {}}, false, false, false});
        current_ = members_.size() - 1;
      } else {
        current_ = static_cast<std::size_t>(same - members_.begin());
        // The flags are reset along with the entry, so nothing of the earlier member counts for
        // the later one.
        members_[current_] = {{name, {}}, false, false, false};
      }
    } else if (depth_ == 2) {
      typeComes_ = name == "Type";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library numbers its exceptions by kind in the hundreds: 101 gives 1, a parse error, and
    // 406 gives 4, out of range. The cast restores the concrete type, since throwing the base
    // reference would slice the exception and handlers for the derived type would miss it.
    switch ((e.id / 100) % 100) {
      case 1:
        throw *static_cast<const nlohmann::detail::parse_error*>(&e);
      case 4:
        throw *static_cast<const nlohmann::detail::out_of_range*>(&e);
      default:
        throw *static_cast<const nlohmann::detail::other_error*>(&e);
    }
  }

 private:
  // The three flags record what was seen during the parse; take() judges them afterwards, when the
  // path can be named in the error.
  struct Member {
    SettingsNodeEntry entry;
    bool isObject;
    bool hasType;
    bool typeIsString;
  };

  // A value at the depth it starts at (before a container opens).
  bool value(bool object, const std::string* text) {
    if (depth_ == 0) {
      isObject_ = object;
    } else if (!isObject_) {
      // Inside a listing that is no object: there are no members to mark,
      // and take() refuses it.
    } else if (depth_ == 1) {
      members_[current_].isObject = object;
    } else if (depth_ == 2 && typeComes_) {
      Member& member = members_[current_];
      member.hasType = true;
      member.typeIsString = text != nullptr;
      member.entry.type = text != nullptr ? *text : std::string();
      typeComes_ = false;
    }
    return true;
  }
  // Clearing the flag keeps a "Type" key from reaching beyond the object it belongs to.
  bool close() {
    --depth_;
    typeComes_ = false;
    return true;
  }

  // Number of objects and arrays open at the moment.
  std::size_t depth_ = 0;
  bool isObject_ = false;
  // True between a member's "Type" key and the value that follows it.
  bool typeComes_ = false;
  // An index, because adding to members_ may move its elements and would leave a pointer dangling.
  std::size_t current_ = 0;
  std::vector<Member> members_;
};

}  // namespace

std::vector<SettingsNodeEntry> parseSettingsListing(const std::string& json) {
  // The listing nests three levels; the common JSON parse bound of 32 leaves
  // room and still refuses a server's runaway nesting.
  constexpr std::size_t kMaxListingDepth = 32;
  // Both bounds are checked before the parser sees the text.
  checkDocumentSize(json.size(), "The settings listing");
  checkJsonDepth(json, "The settings listing", kMaxListingDepth);
  SettingsListingReader reader;
  // The returned flag needs no test: the handlers return true throughout, and parse_error throws
  // instead of returning.
  nlohmann::json::sax_parse(json, &reader);
  return reader.take();
}

// Puts each reference's DEMODSELECT ahead of its ENABLE, so that the load writes the selection
// before it enables the reference. An ENABLE found first swaps places with the later DEMODSELECT,
// and entries between them stay put; if DEMODSELECT already comes first, nothing moves. The search
// for number n + 1 resumes where n was found, and the first number with no ENABLE from there on
// ends the work.
void orderExtRefNodes(std::vector<SettingsNodeEntry>& entries) {
  auto scan = entries.begin();
  for (int n = 0;; ++n) {
    const std::string enable = "/EXTREFS/" + std::to_string(n) + "/ENABLE";
    const std::string select = "/EXTREFS/" + std::to_string(n) + "/DEMODSELECT";
    scan = std::find_if(scan, entries.end(),
                        [&](const SettingsNodeEntry& e) { return endsWith(e.path, enable); });
    if (scan == entries.end()) {
      return;
    }
    const auto found = std::find_if(
        scan, entries.end(), [&](const SettingsNodeEntry& e) { return endsWith(e.path, select); });
    if (found != entries.end()) {
      std::iter_swap(scan, found);
    }
  }
}

// Builds one regular expression from the alternatives that suit the device. In the krt family the
// PLL and PID nodes depend on their own options, while for other families the PID option brings in
// both groups.
std::string switchOffPattern(const DeviceType& type) {
  std::vector<const char*> parts{".*/SIGOUTS/.*/AUTORANGE", ".*/EXTREFS/.*/ENABLE"};
  const char* const pll[] = {".*/PLLS/.*/ENABLE", ".*/PLLS/.*/AUTOCOEFF", ".*/PLLS/.*/AUTOBW"};
  const char* const pid = ".*/PIDS/.*/ENABLE";
  if (type.family() == family::krt) {
    if (type.hasOption(DeviceOption::pll)) {
      parts.insert(parts.end(), std::begin(pll), std::end(pll));
    }
    if (type.hasOption(DeviceOption::pid)) {
      parts.push_back(pid);
    }
  } else if (type.hasOption(DeviceOption::pid)) {
    parts.push_back(pid);
    parts.insert(parts.end(), std::begin(pll), std::end(pll));
  }
  if (type.hasOption(DeviceOption::imp)) {
    parts.push_back(".*/IMPS/.*/ENABLE");
  }
  if (type.hasOption(DeviceOption::box)) {
    parts.push_back(".*/INPUTPWAS/.*/INPUTINTERLOCK");
  }
  std::string pattern;
  for (const char* part : parts) {
    pattern += (pattern.empty() ? "" : "|") + std::string(part);
  }
  return pattern;
}

void switchOffAutomatics(ClientSession& session, const std::vector<SettingsNodeEntry>& entries,
                         const DeviceType& type) {
  const boost::regex pattern(switchOffPattern(type), boost::regex::perl | boost::regex::icase);
  for (const SettingsNodeEntry& entry : entries) {
    // regex_match must cover the whole path, hence the leading ".*" in the patterns. Case is
    // ignored.
    if (boost::regex_match(entry.path, pattern)) {
      session.asyncSetInt(NodePath(entry.path), 0);
    }
  }
  // The zeros are synchronized before loadListedSettings writes the first stored value. A matched
  // node whose value is missing from the file stays at 0.
  session.sync();
}

// With device "dev1", "/DEV1/DEMODS/0/RATE" becomes "demods.0.rate" and then "demods.ch0.rate".
// The prefix is needed because an XML element name cannot start with a digit. The path is lowered
// before the device is cut out, so the device name has to be given in lower case.
std::string settingsElementKey(const std::string& path, const std::string& device) {
  std::string key = boost::algorithm::to_lower_copy(path, std::locale::classic());
  boost::algorithm::replace_first(key, "/" + device + "/", "");
  boost::algorithm::replace_all(key, "/", ".");
  static const boost::regex kDigitLevel("\\.([0-9])", boost::regex::perl);
  return boost::regex_replace(key, kDigitLevel, "\\.ch$1",
                              boost::match_default | boost::format_perl);
}

// Returns false for a leaf with neither attribute, which tells the caller to treat it as a scalar.
// A QVAPIException from a vector is logged and dropped here, while one from a complex value goes
// up to the caller and counts as a failure.
bool loadStructuredNode(ClientSession& session, const std::string& path, const pt::ptree& leaf) {
  if (leaf.get_child_optional(pt::ptree::path_type("<xmlattr>.complextype", '.'))) {
    loadComplexNode(session, path, leaf);
    return true;
  }
  if (!leaf.get_child_optional(pt::ptree::path_type("<xmlattr>.vectortype", '.'))) {
    return false;
  }
  try {
    loadVectorNode(session, path, leaf);
  } catch (const QVAPIException&) {
    logging::LogRecord(logging::warning)
        << "Error writing vector setting to the path '" << path << "' - ignored.";
  }
  return true;
}

void loadScalarNode(ClientSession& session, const SettingsNodeEntry& entry, const pt::ptree& leaf) {
  const double value = readSettingsScalar(leaf.data());
  // Text that is no number, or a stored "nan", leaves the node without a write.
  if (std::isnan(value)) {
    return;
  }
  try {
    setScalarNode(session, entry, value);
  } catch (const QVAPIException&) {
    std::ostringstream text;
    text << value;
    logging::LogRecord(logging::warning) << "Error setting the value '" << text.str()
                                         << "' to the path '" << entry.path << "' - ignored.";
  }
}

std::vector<SettingsNodeEntry> listSettingsNodes(ClientSession& session,
                                                 const std::string& device) {
  std::vector<SettingsNodeEntry> entries = isKrtDevice(device)
                                               ? listSettingsNodesKrt(session, device)
                                               : listSettingsNodesJson(session, device);
  // Both kinds of listing get the same reordering, so callers receive a list that is ready to
  // load.
  orderExtRefNodes(entries);
  return entries;
}

void loadDeviceSettings(ClientSession& session, const pt::ptree& entry, const std::string& device) {
  const DeviceType current = getDeviceType(session, device);
  checkDeviceSettings(entry, device, current);
  loadListedSettings(session, entry, device, current, listSettingsNodes(session, device));
}

// Entries must come in the order they are to be written, as listSettingsNodes gives them. A listed
// node that the entry lacks is logged and not counted as a failure.
void loadListedSettings(ClientSession& session, const pt::ptree& entry, const std::string& device,
                        const DeviceType& current, const std::vector<SettingsNodeEntry>& entries) {
  switchOffAutomatics(session, entries, current);
  const pt::ptree& nodes = entry.get_child("nodes");
  std::vector<std::string> failed;
  for (const SettingsNodeEntry& listed : entries) {
    const std::string key = settingsElementKey(listed.path, device);
    const auto leaf = nodes.get_child_optional(pt::ptree::path_type(key, '.'));
    if (!leaf) {
      logging::LogRecord(logging::warning) << "Path '" << key << "' not found in settings file.";
      continue;
    }
    // One node that cannot be set must not leave the rest of the device
    // unrestored.
    try {
      if (!loadStructuredNode(session, listed.path, *leaf)) {
        loadScalarNode(session, listed, *leaf);
      }
    } catch (const std::exception& e) {
      logging::LogRecord(logging::warning)
          << "Error loading the setting of '" << listed.path << "': " << e.what() << " - skipped.";
      failed.push_back("'" + listed.path + "' (" + e.what() + ")");
    }
  }
  // Synchronizes the scalar writes before failures are reported, so the exception comes after the
  // remaining nodes have been dealt with.
  session.sync();
  if (!failed.empty()) {
    BOOST_THROW_EXCEPTION(Exception(describeFailedNodes(device, failed)));
  }
}

}  // namespace qvn
