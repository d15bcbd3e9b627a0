// Feeds each input to the device settings reader as a settings file, then
// as the device's JSON listing of its setting nodes: the bounded XML read,
// the search for the device's element, the comparison with a device, and
// the conversion of every leaf's text the way a load would set it.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/read_xml.hpp"
#include "modules/device_settings/settings_format.hpp"
#include "modules/device_settings/settings_reader.hpp"
#include "paths/device_type.hpp"

namespace {

namespace pt = boost::property_tree;

void convertLeaves(const pt::ptree& node) {
  for (const auto& [name, child] : node) {
    if (name == "<xmlattr>") continue;
    convertLeaves(child);
    if (!child.empty()) continue;
    try {
      if (const auto type = child.get_optional<std::string>("<xmlattr>.vectortype")) {
        const std::int64_t code = qvn::parseVectorTypeAttribute(*type);
        if (qvn::isSettingsVectorType(code)) {
          qvn::settingsTextToVector(static_cast<std::uint32_t>(code), child.data());
        }
      } else {
        qvn::readSettingsScalar(child.data());
      }
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const pt::ptree tree =
        qvn::readXmlText(text, pt::xml_parser::trim_whitespace, "The fuzzed settings file");
    for (const char* attribute : {"deviceType", "deviceSerial"}) {
      if (const pt::ptree* entry = qvn::findDeviceSettings(tree, "deviceSettings", attribute, "dev8")) {
        qvn::checkDeviceSettings(*entry, "dev8", qvn::makeDeviceType("PLX", "MF\nPID"));
        if (const auto nodes = entry->get_child_optional("nodes")) convertLeaves(*nodes);
      }
    }
  } catch (const qvn::Exception&) {
  } catch (const pt::ptree_error&) {
  }
  try {
    for (const qvn::SettingsNodeEntry& entry : qvn::parseSettingsListing(text)) {
      qvn::settingsElementKey(entry.path, "dev8");
    }
  } catch (const std::exception&) {
  }
  return 0;
}
