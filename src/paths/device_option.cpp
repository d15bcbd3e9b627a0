/*
 * Maps device option texts to codes and back, and builds option sets. parseDeviceOptions splits a
 * text at newlines into pieces of the form makeDeviceOptions takes, which turns them into codes
 * through toDeviceOption; optionNamesToString joins a set back into text. Some options have two
 * texts: either is accepted on the way in, and the family decides which one is given on the way
 * out.
 */
#include "paths/device_option.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

#include <boost/algorithm/string/trim.hpp>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

struct OptionTexts {
  const char* name;
  // Second accepted text, the canonical one for the KRT family; null when
  // the option has one text only.
  const char* krtName;
};

// Indexed by option code.
constexpr OptionTexts kOptionTexts[] = {
    {"MC", "MCH"}, {"IMP", nullptr}, {"HF", nullptr},  {"PLL", nullptr},  {"PID", nullptr},
    {"MOD", nullptr}, {"DM", "DMX"}, {"SIG", nullptr}, {"AWG", nullptr},  {"DIG", nullptr},
    {"10G", nullptr}, {"PWA", nullptr}, {"SWP", nullptr}, {"RUB", nullptr}, {"BOX", nullptr},
    {"MEM", nullptr}, {"WEB", nullptr}, {"CNT", nullptr}, {"SEQ", nullptr}, {"GRP", nullptr},
    {"RT", nullptr},  {"IQ", nullptr},  {"SYNC", nullptr}, {"TRG", nullptr}, {"DIO", nullptr},
    {"FB", nullptr},  {"LNA", nullptr},
};
constexpr std::int32_t kOptionCount = sizeof(kOptionTexts) / sizeof(kOptionTexts[0]);

const std::unordered_map<std::string, DeviceOption>& optionCodes() {
  static const std::unordered_map<std::string, DeviceOption> table = [] {
    std::unordered_map<std::string, DeviceOption> codes;
    for (std::int32_t code = 0; code < kOptionCount; ++code) {
      codes.emplace(kOptionTexts[code].name, static_cast<DeviceOption>(code));
      // A std::string must not be made from a null pointer. Where there is a second text, both
      // lead to one code: "DM" and "DMX" give 6.
      if (kOptionTexts[code].krtName != nullptr) {
        codes.emplace(kOptionTexts[code].krtName, static_cast<DeviceOption>(code));
      }
    }
    return codes;
  }();
  return table;
}

}  // namespace

// Exact and case-sensitive, with no trimming: "pid" or "PID " finds nothing.
std::optional<DeviceOption> findDeviceOption(const std::string& text) {
  const auto& codes = optionCodes();
  const auto found = codes.find(text);
  if (found == codes.end()) {
    return std::nullopt;
  }
  return found->second;
}

DeviceOption toDeviceOption(const std::string& text) {
  if (text.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Empty device option string."));
  }
  const std::optional<DeviceOption> option = findDeviceOption(text);
  if (!option) {
    BOOST_THROW_EXCEPTION(Exception("Unknown device option '" + text + "'."));
  }
  return *option;
}

bool isAccessoryModelName(const std::string& text) {
  static const char* const kAccessories[] = {"KRTPA", "KRTTA"};
  return std::find(std::begin(kAccessories), std::end(kAccessories), text) != std::end(kAccessories);
}

std::string optionName(DeviceOption option, DeviceFamily family) {
  const auto code = static_cast<std::int32_t>(option);
  if (code < 0 || code >= kOptionCount) {
    return "";
  }
  const OptionTexts& texts = kOptionTexts[code];
  // Code 6 is "DMX" for the KRT family and "DM" for the others; code 4 has no second text and is
  // "PID" for them all.
  return family == family::krt && texts.krtName != nullptr ? texts.krtName : texts.name;
}

// The name is spelled for the set's own family, so family_ has to be known before the first add;
// makeDeviceOptions passes it to the constructor.
void DeviceOptions::add(DeviceOption option) {
  codes_.insert(option);
  names_.emplace(optionName(option, family_), option);
}

std::vector<std::string> parseDeviceOptions(const std::string& text) {
  // Only the ends of the whole text are trimmed. An empty line between two options stays as an
  // empty piece, on which toDeviceOption throws.
  const std::string trimmed = boost::algorithm::trim_copy(text);
  std::vector<std::string> texts;
  if (trimmed.empty()) {
    return texts;
  }
  std::string::size_type start = 0;
  for (auto newline = trimmed.find('\n'); newline != std::string::npos;
       newline = trimmed.find('\n', start)) {
    texts.push_back(trimmed.substr(start, newline - start));
    start = newline + 1;
  }
  // The rest after the last newline, or the whole text if it has none; not empty, as trimming left
  // no newline at the end.
  texts.push_back(trimmed.substr(start));
  return texts;
}

DeviceOptions makeDeviceOptions(const std::vector<std::string>& texts, DeviceFamily family) {
  DeviceOptions options(family);
  // One refused text throws, so a partly filled set is not returned.
  for (const std::string& text : texts) {
    options.add(toDeviceOption(text));
  }
  return options;
}

std::string optionNamesToString(const DeviceOptions& options, DeviceFamily family,
                                const std::string& separator) {
  std::string joined;
  for (DeviceOption option : options) {
    if (!joined.empty()) {
      joined += separator;
    }
    // Spelled for the family argument, which may differ from the one the set was made for.
    joined += optionName(option, family);
  }
  return joined;
}

}  // namespace qvn
