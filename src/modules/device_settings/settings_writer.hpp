#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/version.hpp"
#include "paths/device_type.hpp"

// Writing device settings files: the setting nodes of devices are read from
// the data server into a SettingsNodeMap, each device becomes one
// "deviceSettings" element of a property tree, and the tree is written as
// XML. Everything runs on the caller's thread; the map and the tree belong to
// the caller.

namespace qvn {

class ClientSession;
class QvNode;
struct CoreVectorData;

// Node path (compared byte by byte) to the node's data; may hold the nodes of
// several devices.
using SettingsNodeMap = std::map<std::string, std::shared_ptr<QvNode>>;

// What readSettingsFile found at a path.
struct SettingsFileContent {
  // Empty for a missing or unreadable file.
  boost::property_tree::ptree tree;
  // Something exists at the path but could not be read or parsed as XML;
  // error says why. A caller must not replace such a file unasked.
  bool unreadable = false;
  std::string error;
};

// The XML file at the path, read with white space trimmed. A missing path
// gives an empty tree; a failed read is logged at error severity and
// reported as unreadable.
SettingsFileContent readSettingsFile(const boost::filesystem::path& path);

// The tree's top-level "settings" element (appended when missing) with its
// "format" attribute and its "head" (version, revision, the time now) set.
boost::property_tree::ptree& makeSettingsRoot(boost::property_tree::ptree& tree,
                                              const Version& version);

// Sets the entry's "deviceType" and "deviceSerial" attributes and replaces
// its "options" by one "option" per installed option of the type.
void writeDeviceHeader(boost::property_tree::ptree& entry, const DeviceType& type,
                       const std::string& device);

// Adds every setting node of the device (such as dev8) with its current
// value to the map after a sync; paths already in the map keep their entry.
// Errors of the session pass on.
void readDeviceNodes(ClientSession& session, SettingsNodeMap& nodes, const std::string& device);

// Writes the "nodes" subtree of the entry from the map's nodes of this
// device (second path level equal to it, exactly). Values that XML cannot
// carry are left out with an error in the log.
void writeDeviceNodes(boost::property_tree::ptree& entry, const SettingsNodeMap& nodes,
                      const std::string& device);

// The leaf writers of writeDeviceNodes; key is a "."-separated path below
// the entry.
void writeVectorNode(const std::string& key, boost::property_tree::ptree& entry,
                     const CoreVectorData& value);
void writeComplexNode(const std::string& key, boost::property_tree::ptree& entry,
                      const QvNode& node);

// Writes the tree as XML (two spaces per level, declared "utf-8"), replacing
// the file at the path only once the whole text is written: through a
// temporary file in the same folder that is renamed over it. Throws
// Exception "Unable to write to file <path>" (with the reason after a
// failure past the open) and leaves an existing file as it was; a tree
// holding a text that XML cannot carry is refused the same way, naming it.
void ptreeToFile(const boost::property_tree::ptree& tree, const boost::filesystem::path& path);

}  // namespace qvn
