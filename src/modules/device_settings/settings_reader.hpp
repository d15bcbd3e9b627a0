#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "paths/device_type.hpp"

// Applying one "deviceSettings" element of a settings file to a connected
// device. The device's own listing of its setting nodes decides which nodes
// are set and in which order; the file only supplies values. Runs on the
// caller's thread; keeps no state between calls.

namespace qvn {

class ClientSession;

// A setting node as the device lists it, with its type text ("Double",
// "Integer (64 bit)", ...).
struct SettingsNodeEntry {
  std::string path;
  std::string type;
};

// The child named elementName of the top-level "settings" whose attribute
// equals value ("unknown" standing for a missing attribute); without a
// top-level "settings", the top-level element of that name whatever its
// attributes. Null when there is none.
const boost::property_tree::ptree* findDeviceSettings(const boost::property_tree::ptree& tree,
                                                      const std::string& elementName,
                                                      const std::string& attributeName,
                                                      const std::string& value);

// Applies the entry to the device (such as dev8): compares type, serial and
// options (warnings only), switches the automatics off, then sets every
// listed setting node the entry holds a value for, and syncs. Errors of the
// session and of the listing end it, sets made before staying; a node that
// cannot be set is logged and passed over, and once every other node is set
// an Exception names the nodes that failed and why.
void loadDeviceSettings(ClientSession& session, const boost::property_tree::ptree& entry,
                        const std::string& device);
// The device's setting nodes in the order a load sets them.
std::vector<SettingsNodeEntry> listSettingsNodes(ClientSession& session,
                                                 const std::string& device);
// loadDeviceSettings after its comparison, with the device's listing.
void loadListedSettings(ClientSession& session, const boost::property_tree::ptree& entry,
                        const std::string& device, const DeviceType& current,
                        const std::vector<SettingsNodeEntry>& entries);

// The steps of loadDeviceSettings.
void checkDeviceSettings(const boost::property_tree::ptree& entry, const std::string& device,
                         const DeviceType& current);
std::vector<SettingsNodeEntry> listSettingsNodesKrt(ClientSession& session,
                                                    const std::string& device);
std::vector<SettingsNodeEntry> listSettingsNodesJson(ClientSession& session,
                                                     const std::string& device);
// The parsing step of listSettingsNodesJson; Exception naming the member for
// a listing that is not an object of objects with a string "Type".
std::vector<SettingsNodeEntry> parseSettingsListing(const std::string& json);
// Puts each external reference's DEMODSELECT node before its ENABLE node.
void orderExtRefNodes(std::vector<SettingsNodeEntry>& entries);
// The whole-path pattern of the nodes that are set to 0 before loading.
std::string switchOffPattern(const DeviceType& type);
void switchOffAutomatics(ClientSession& session, const std::vector<SettingsNodeEntry>& entries,
                         const DeviceType& type);
// The element key below "nodes" of a listed path: "demods.ch0.rate".
std::string settingsElementKey(const std::string& path, const std::string& device);
bool loadStructuredNode(ClientSession& session, const std::string& path,
                        const boost::property_tree::ptree& leaf);
void loadScalarNode(ClientSession& session, const SettingsNodeEntry& entry,
                    const boost::property_tree::ptree& leaf);

}  // namespace qvn
