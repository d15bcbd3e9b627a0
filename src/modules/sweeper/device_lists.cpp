/*
 * Turns device text or a node path into serials, reads their types through the session and reduces
 * these to the set of families that decides which sweeper can serve them. The output of each step
 * fits the next: serials into deviceTypesOf, types into deviceFamiliesOf, families into the checks
 * and messages. Nothing is kept between calls, and bad input ends in a QVAPIException.
 */
#include "modules/sweeper/device_lists.hpp"

#include <algorithm>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/device_serial.hpp"
#include "paths/device_type.hpp"
#include "paths/node_paths.hpp"
#include "paths/path_helpers.hpp"
#include "qvn/qv_api.h"
#include "session/client_session.hpp"

namespace qvn {
namespace {

const char* const kModule = "sweep";

// No family stands in both lists, so a family is served by at most one of the two sweepers.
constexpr DeviceFamily kGeneralSweeperFamilies[] = {family::krt, family::plx, family::tv,
                                                     family::norax, family::simdev};
constexpr DeviceFamily kWmbSweeperFamilies[] = {family::wmb, family::dzn};

template <std::size_t n>
bool isIn(const DeviceFamily (&families)[n], DeviceFamily family) {
  return std::find(std::begin(families), std::end(families), family) != std::end(families);
}

}  // namespace

std::vector<std::string> splitDevices(const std::string& text) {
  std::vector<std::string> serials;
  if (!text.empty()) {
    // Compression joins neighbouring commas, so "dev1,,dev2" gives two serials. A comma at the
    // start or end still yields an empty element, which the check below rejects.
    boost::algorithm::split(serials, text, boost::algorithm::is_any_of(","),
                            boost::algorithm::token_compress_on);
  }
  for (std::string& serial : serials) {
    boost::algorithm::trim(serial);
  }
  // The emptiness test is needed because all_of is true for an empty range, which is what an empty
  // text leaves.
  if (serials.empty() || !std::all_of(serials.begin(), serials.end(), isDeviceId)) {
    BOOST_THROW_EXCEPTION(QVAPIException("One or more device serials in device list '" + text +
                                         "' is ill-formed"));
  }
  return serials;
}

std::vector<std::string> devicesFromPath(const std::string& path, ClientSession& session) {
  // Without a wildcard the path itself names the device, and the server is not asked.
  if (!hasWildcardInBranch(path)) {
    const std::string device = extractDeviceFromPath(path);
    if (device.empty()) {
      throwIllFormedPath(path);
    }
    return {device};
  }
  // The set drops the repeats that arise when many nodes belong to one device. Its order is that
  // of text, so dev10 comes before dev9.
  std::set<std::string> devices;
  for (const std::string& node : session.listNodes(NodePaths(path), QV_LIST_NODES_ABSOLUTE)) {
    std::string device = extractDeviceFromPath(node);
    // Listed nodes that belong to no device are passed over; if nothing else was listed, the path
    // counts as ill-formed.
    if (!device.empty()) {
      devices.insert(std::move(device));
    }
  }
  if (devices.empty()) {
    throwIllFormedPath(path);
  }
  return {devices.begin(), devices.end()};
}

std::vector<DeviceType> deviceTypesOf(const std::vector<std::string>& serials,
                                      ClientSession& session) {
  std::vector<DeviceType> types;
  types.reserve(serials.size());
  for (const std::string& serial : serials) {
    types.push_back(getDeviceType(session, serial));
  }
  return types;
}

DeviceFamilySet deviceFamiliesOf(const std::vector<DeviceType>& types) {
  DeviceFamilySet families;
  for (const DeviceType& type : types) {
    families.insert(type.family());
  }
  return families;
}

std::string familySetText(const DeviceFamilySet& families) {
  std::string text = "{";
  for (DeviceFamily family : families) {
    // Longer than the opening brace means a name is already there, so the comma goes between names
    // only.
    if (text.size() > 1) {
      text += ",";
    }
    text += deviceFamilyName(family);
  }
  return text + "}";
}

std::string unsupportedFamiliesMessage(const DeviceFamilySet& families) {
  // One family is refused by name, several as a combination, even if each could be swept alone. An
  // empty set takes the second form and prints as {}.
  if (families.size() == 1) {
    return std::string("The ") + kModule + " cannot sweep " + deviceFamilyName(*families.begin()) +
           " devices.";
  }
  return std::string("The ") + kModule + " cannot sweep simultaneously a set of " +
         familySetText(families) + " devices.";
}

void throwIllFormedPath(const std::string& path) {
  BOOST_THROW_EXCEPTION(QVAPIException("Ill-formed path: " + path + "."));
}

void throwUnsupportedFamiliesChange(const DeviceFamilySet& oldFamilies,
                                    const DeviceFamilySet& newFamilies) {
  // With no old families there was no change to report, so the new set itself is named as the
  // reason.
  const std::string what =
      oldFamilies.empty()
          ? unsupportedFamiliesMessage(newFamilies)
          : std::string("The ") + kModule +
                " does not support changing the set of device families from " +
                familySetText(oldFamilies) + " to " + familySetText(newFamilies) + ".";
  BOOST_THROW_EXCEPTION(
      QVAPIException(what + " A new " + kModule + " must be instantiated."));
}

// Only logs; adding the device is left to the caller.
void logUnlistedDeviceSubscription(const std::string& path, const DeviceSerial& serial) {
  logging::LogRecord(logging::warning)
      << "Received subscription to node '" << path << "' of device '"
      << serial.toLowercaseString() << "', which is not in the active device list. Will add it";
}

bool isGeneralSweeperFamily(DeviceFamily family) {
  return isIn(kGeneralSweeperFamilies, family);
}

bool isWmbSweeperFamily(DeviceFamily family) { return isIn(kWmbSweeperFamilies, family); }

}  // namespace qvn
