#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

// Reading one device's entry out of a settings file for a load, in one pass
// over a read-only map of the file: whatever the file holds beside the entry
// and the nodes the device lists costs no memory, and the caller can stop the
// pass at any time.

namespace qvn {

// Bounds on a settings file that a load reads.
inline constexpr std::uint64_t kMaxSettingsFileBytes = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxSettingsDepth = 256;
inline constexpr std::size_t kMaxSettingsOptions = 1024;

// The caller's interruption predicate answered true.
class SettingsScanInterrupted : public std::runtime_error {
 public:
  SettingsScanInterrupted() : std::runtime_error("The settings file scan was interrupted.") {}
};

struct SettingsEntryQuery {
  std::string elementName = "deviceSettings";
  std::string attributeName;
  std::string value;
  // Keys below "nodes", levels joined by "." ("demods.ch0.rate"), whose
  // elements the load needs.
  std::function<bool(const std::string& key)> wanted;
  // Asked every few thousand elements.
  std::function<bool()> interrupted;
};

// The entry that findDeviceSettings would pick from the file's tree: its
// attributes, its "options" and, below its "nodes", only the wanted elements
// (the first of each key in file order) with their attributes, text and
// "real" and "imag" parts. Texts are trimmed and their white-space runs
// collapsed, as the trimming tree reader does. Nothing when the file holds no
// such entry.
// Throws Exception for a file that cannot be read or is larger than
// kMaxSettingsFileBytes; the XML reader's xml_parser_error (naming the file and
// line) for one that is not well-formed, nests deeper than kMaxSettingsDepth or
// has more than kMaxSettingsOptions options in the entry;
// SettingsScanInterrupted when the predicate answers true.
std::optional<boost::property_tree::ptree> scanDeviceSettings(const boost::filesystem::path& file,
                                                               const SettingsEntryQuery& query);

// The same over text in memory.
std::optional<boost::property_tree::ptree> scanDeviceSettingsText(const char* begin,
                                                                   const char* end,
                                                                   const SettingsEntryQuery& query);

}  // namespace qvn
