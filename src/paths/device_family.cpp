/*
 * Translates between the names and codes of device families and models. Model names are looked up
 * exactly; a family lookup tries the exceptions first and then searches for a family name that
 * begins the given one. The prefix and model tables are built on first use from the constexpr
 * arrays, and the model array must stay in the order of the DeviceModel codes.
 */
#include "paths/device_family.hpp"

#include <array>
#include <iterator>
#include <map>
#include <ostream>
#include <unordered_map>
#include <utility>

namespace qvn {
namespace {

// Indexed by model code; code 0 ("none") prints as the empty text.
constexpr std::array<const char*, 31> kModelNames = {
    "none",   "KRT",    "KRTLI",  "KRTIS",  "PLX",     "PLXLI",   "PLXAWG", "PLXQA",
    "PLXIA",  "TV",     "TVLI",   "TVIA",   "NORAX",   "NORAX4",  "NORAX8", "WMB",
    "WMBQA2", "WMBQA4", "WMBSG4", "WMBSG8", "WMBQC",   "WMBLI",   "RYLE",   "WMBACC",
    "WMBPPC2", "WMBPPC4", "DZN",  "DZNLI",  "SIMDEV",  "MERODIN", "unknown",
};

struct FamilyName {
  DeviceFamily family;
  const char* name;
};

constexpr FamilyName kFamilyNames[] = {
    {family::krt, "KRT"},       {family::plx, "PLX"},       {family::tv, "TV"},
    {family::norax, "NORAX"},   {family::wmb, "WMB"},       {family::ryle, "RYLE"},
    {family::simdev, "SIMDEV"}, {family::wmbacc, "WMBACC"}, {family::dzn, "DZN"},
    {family::merodin, "MERODIN"},
};

// Byte-wise ordered: the prefix rule looks for the greatest name not above
// the given one. WMBACC is left out: only its exact names belong to it.
const std::map<std::string, DeviceFamily>& familyPrefixes() {
  static const std::map<std::string, DeviceFamily> table = [] {
    std::map<std::string, DeviceFamily> prefixes;
    for (const FamilyName& entry : kFamilyNames) {
      // With "WMBACC" in the map, "WMBQA4" would find it as the greatest name not above it, fail
      // the comparison and end as unknown instead of wmb.
      if (entry.family != family::wmbacc) {
        prefixes.emplace(entry.name, entry.family);
      }
    }
    return prefixes;
  }();
  return table;
}

// Names that the prefix rule would get wrong.
const std::unordered_map<std::string, DeviceFamily>& familyExceptions() {
  // Without their entries the accessory names would give wmb, as "WMB" begins them, and "none" and
  // "DEFAULT" would give unknown.
  static const std::unordered_map<std::string, DeviceFamily> table = {
      {"", family::none},          {"none", family::none},       {"DEFAULT", family::krt},
      {"WMBACC", family::wmbacc},  {"WMBPPC2", family::wmbacc},  {"WMBPPC4", family::wmbacc},
  };
  return table;
}

const std::unordered_map<std::string, DeviceModel>& modelCodes() {
  static const std::unordered_map<std::string, DeviceModel> table = [] {
    // Both "" and "none" lead to DeviceModel::none, the second by way of entry 0 in the loop.
    std::unordered_map<std::string, DeviceModel> codes{{"", DeviceModel::none}};
    // "unknown" is the answer for unlisted names, not a name of the table.
    for (std::size_t code = 0; code + 1 < kModelNames.size(); ++code) {
      codes.emplace(kModelNames[code], static_cast<DeviceModel>(code));
    }
    return codes;
  }();
  return table;
}

}  // namespace

DeviceFamily familyFromName(const std::string& name) {
  const auto& exceptions = familyExceptions();
  if (auto found = exceptions.find(name); found != exceptions.end()) {
    return found->second;
  }
  const auto& prefixes = familyPrefixes();
  // For "KRTLI" this is "MERODIN", so the entry before it is "KRT", which begins the name; "KRX"
  // reaches the same entry but fails the comparison. One candidate is enough because no name in
  // the map begins another.
  auto above = prefixes.upper_bound(name);
  if (above == prefixes.begin()) {
    return family::unknown;
  }
  const auto& [prefix, value] = *std::prev(above);
  return name.compare(0, prefix.size(), prefix) == 0 ? value : family::unknown;
}

std::string deviceFamilyName(DeviceFamily family) {
  if (family == family::none) {
    return "";
  }
  for (const FamilyName& entry : kFamilyNames) {
    // Equality, not a bit test: a mask such as krt | plx (3) matches no entry and gives "unknown".
    if (entry.family == family) {
      return entry.name;
    }
  }
  return "unknown";
}

std::vector<std::string> deviceFamilyNames(std::vector<DeviceFamily> families) {
  std::vector<std::string> names;
  names.reserve(families.size());
  for (DeviceFamily family : families) {
    names.push_back(deviceFamilyName(family));
  }
  return names;
}

DeviceModel modelCodeFromName(const std::string& name) {
  const auto& codes = modelCodes();
  auto found = codes.find(name);
  return found == codes.end() ? DeviceModel::unknown : found->second;
}

std::string modelName(DeviceModel model) {
  const auto code = static_cast<std::int32_t>(model);
  // Entry 0 of the table reads "none", so code 0 has to be caught before the lookup.
  if (code == 0) {
    return "";
  }
  if (code < 0 || code >= static_cast<std::int32_t>(kModelNames.size())) {
    return "unknown";
  }
  return kModelNames[code];
}

std::ostream& operator<<(std::ostream& out, DeviceModel model) {
  return out << modelName(model);
}

}  // namespace qvn
