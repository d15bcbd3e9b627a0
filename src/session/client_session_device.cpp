// What the session knows of the devices: time bases, demodulator rates and
// device types, read from the server on first use.

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/device_family.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

// A time base or rate must be usable as a divisor and as a factor.
double checkedPositive(const std::string& path, double value) {
  // Written as a negated comparison so that NaN fails too, since every comparison with NaN is
  // false; the second test then rejects positive infinity.
  if (!(value > 0) || !std::isfinite(value)) {
    std::ostringstream text;
    // Seventeen significant digits identify a double exactly, so a value that is barely wrong is
    // not rounded to a harmless-looking one in the message.
    text.precision(17);
    text << "Node '" << path << "' gave '" << value
         << "', which is not a positive finite number.";
    BOOST_THROW_EXCEPTION(QVAPIException(text.str()));
  }
  return value;
}

void reportDeviceTypeIssues(const std::string& deviceId, const std::string& typeText,
                            const std::vector<std::string>& optionNames, const DeviceType& type) {
  const char* const upgrade = " Consider upgrading to a newer Orvion version.";
  // Logs one message at most. The option counts are compared last because they mean something only
  // once the model is known: the names are what the server reported, the type's options are what
  // was recognised among them.
  if (type.modelCode() == DeviceModel::none) {
    logging::LogRecord(logging::debug)
        << "Unexpected empty device type received from the data server.";
  } else if (type.modelCode() == DeviceModel::unknown) {
    logging::LogRecord(logging::warning) << "The type of device " << deviceId << " ('"
                                         << typeText << "') is unknown to Orvion." << upgrade;
  } else if (optionNames.size() != type.options().size()) {
    logging::LogRecord(logging::warning) << "Unrecognized option(s) for device " << deviceId
                                         << ": " << unrecognizedOptions(optionNames, type) << "."
                                         << upgrade;
  }
}

}  // namespace

double ClientSession::readPositive(const std::string& path) {
  return checkedPositive(path, getDouble(NodePath(path)));
}

double ClientSession::getTimeBase(const std::string& path) {
  // Group 1 is the base with both its slashes: "/dev1234/demods/0/sample" gives "/dev1234/". A
  // path without the leading slash, without a slash after the first level, or with a wildcard for
  // the device does not match and throws.
  static const boost::regex basePattern(R"(^(\/(qv|dev[0-9]+|session)\/).*)", boost::regex::icase);
  boost::smatch match;
  if (!boost::regex_match(path, match, basePattern)) {
    BOOST_THROW_EXCEPTION(QVAPIException("Could not extract base path from '" + path + "'."));
  }
  const std::string base = match.str(1);
  if (const auto cached = timeBases_.find(base); cached != timeBases_.end()) {
    return cached->second;
  }
  double timeBase = 0;
  if (base == "/session/" || base == "/qv/") {
    const std::string clock = "/qv/clockbase";
    // The clock base counts ticks per second, so its reciprocal is the seconds per tick: 1000000
    // gives 0.000001. The result is checked again because the reciprocal of an extremely small
    // positive number overflows to infinity.
    timeBase = checkedPositive(clock, 1.0 / readPositive(clock));
  } else {
    timeBase = readPositive(base + "system/properties/timebase");
  }
  // Reached only with a checked value; a failed read throws earlier, caches nothing and is tried
  // again by the next call.
  timeBases_.emplace(base, timeBase);
  return timeBase;
}

double ClientSession::getMaxDemodRate(const std::string& path) {
  const std::string device = extractDeviceFromPath(path);
  if (const auto cached = maxDemodRates_.find(device); cached != maxDemodRates_.end()) {
    return cached->second;
  }
  // The device name taken from the path serves both as the cache key and to build the node to
  // read, so all paths of one device share a single read.
  const double rate = readPositive("/" + device + "/system/properties/maxdemodrate");
  maxDemodRates_.emplace(device, rate);
  return rate;
}

DeviceType ClientSession::deviceType(const std::string& deviceId) {
  return getDeviceType(*this, deviceId);
}

DeviceType getDeviceType(ClientSession& session, const std::string& deviceId) {
  if (deviceId.empty()) {
    return DeviceType();
  }
  // Each call costs two string reads from the server, as nothing is kept here; LazyDeviceType is
  // the holder to use where the type is needed repeatedly. A failing read passes its exception on
  // to the caller.
  const std::string typeText = session.getString(NodePath(joinPath(deviceId, "/features/devtype")));
  const std::string optionsText =
      session.getString(NodePath(joinPath(deviceId, "/features/options")));
  const std::vector<std::string> optionNames = parseDeviceOptions(optionsText);
  DeviceType type(std::make_unique<detail::GenericDeviceType>(typeText, optionNames));
  reportDeviceTypeIssues(deviceId, typeText, optionNames, type);
  return type;
}

std::string unrecognizedOptions(const std::vector<std::string>& optionNames,
                                const DeviceType& type) {
  std::set<std::string> known;
  for (DeviceOption option : type.options()) {
    // An option's name depends on the device family, so the family must go along for the names to
    // compare equal to the reported ones.
    known.insert(optionName(option, type.family()));
  }
  // The set both sorts and removes repeats: unknown names reported as "B, A, B" come out as "A,
  // B".
  std::set<std::string> unknown;
  for (const std::string& name : optionNames) {
    if (known.count(name) == 0) {
      unknown.insert(name);
    }
  }
  return boost::algorithm::join(unknown, ", ");
}

std::string getDeviceFamilyFromPath(ClientSession& session, const NodePath& path) {
  const std::string normalized = normalizePath(path.str());
  // Checked before the first level is taken as a device, because a pattern could select several
  // devices and so has no single family.
  if (hasWildcardInBranch(normalized)) {
    BOOST_THROW_EXCEPTION(Exception("Device ID must not contain wildcards."));
  }
  const std::string device = firstPathLevel(normalized);
  // Paths such as "/qv/..." leave here without any server access.
  if (!boost::algorithm::istarts_with(device, "dev")) {
    return {};
  }
  return deviceFamilyName(getDeviceType(session, device).family());
}

const DeviceType& LazyDeviceType::resolve() {
  if (!type_) {
    // Assigned only after the read has returned, so a throw leaves the holder empty and the next
    // call reads again. The session pointer is null only when the constructor already filled the
    // type, and then this line is not reached.
    type_ = getDeviceType(*session_, deviceId_);
  }
  return *type_;
}

}  // namespace qvn
