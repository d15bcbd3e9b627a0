#pragma once

#include <set>
#include <string>
#include <vector>

#include "paths/device_family.hpp"

// The sweeper's device lists: splitting and checking the "device" text,
// the devices a node path names, their types and families, which sweeper
// implementation serves which families, and the messages about them. The
// messages name the module "sweep".

namespace qvn {

class ClientSession;
class DeviceSerial;
class DeviceType;

using DeviceFamilySet = std::set<DeviceFamily>;

// The serials of a comma-separated list, each trimmed; runs of commas count
// as one separator. Throws QVAPIException "One or more device serials in
// device list '<text>' is ill-formed" for an empty list or an element that
// is not "dev" and digits (any letter case).
std::vector<std::string> splitDevices(const std::string& text);

// The devices a path names: for a wildcard in its branch, those of the nodes
// the server lists for it (distinct, ascending), else the path's own device.
// Throws through throwIllFormedPath when there is none.
std::vector<std::string> devicesFromPath(const std::string& path, ClientSession& session);

// Reads each device's type, in list order; the session's errors propagate.
std::vector<DeviceType> deviceTypesOf(const std::vector<std::string>& serials,
                                      ClientSession& session);
DeviceFamilySet deviceFamiliesOf(const std::vector<DeviceType>& types);

// "{KRT,WMB}": the family names in ascending family order.
std::string familySetText(const DeviceFamilySet& families);
std::string unsupportedFamiliesMessage(const DeviceFamilySet& families);

// QVAPIException "Ill-formed path: <path>.".
[[noreturn]] void throwIllFormedPath(const std::string& path);
// QVAPIException naming the new families (no old ones) or the change, and
// that a new sweep must be instantiated.
[[noreturn]] void throwUnsupportedFamiliesChange(const DeviceFamilySet& oldFamilies,
                                                 const DeviceFamilySet& newFamilies);

// Warns that a subscribed path's device is not in the device list and will
// be added.
void logUnlistedDeviceSubscription(const std::string& path, const DeviceSerial& serial);

// The families the general sweeper serves: KRT, PLX, TV, NORAX and the
// simulated device.
bool isGeneralSweeperFamily(DeviceFamily family);
// The families the WMB sweeper serves: WMB and DZN.
bool isWmbSweeperFamily(DeviceFamily family);

}  // namespace qvn
