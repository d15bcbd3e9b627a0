/*
 * Turns an address text into a DeviceConnectionInfo whose flags mark what the text itself settles.
 * parseDeviceAddress tries three anchored patterns, from narrow to broad: dotted IPv4, device
 * name, plain host. The order matters, because the host pattern would also accept texts meant for
 * the first two. A device name goes on to fromDeviceMatch, which takes the family from the prefix
 * or, without one, from the serial's range. Texts that fit no pattern, and two incomplete forms,
 * end in refuse.
 */
#include "discovery/device_address.hpp"

#include <array>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/device_serial.hpp"

namespace qvn {

namespace {

const boost::regex& ipPattern() {
  static const boost::regex pattern(
      R"(^(?<ip>(?:[0-9]{1,3}\.){3}[0-9]{1,3})(?::(?<port>[0-9]+))?$)", boost::regex::perl);
  return pattern;
}

// For "tv-dev3000.local:8004" the groups are prefix "tv-", dev "dev", serial "3000", domain
// ".local" and port "8004".
const boost::regex& devicePattern() {
  static const boost::regex pattern(
      R"(^(?<prefix>(krt-|plx-|tv-|norax-|wmb-|ryle-|wmbacc-|dzn-))?(?<dev>(dev))(?<serial>([0-9]+))(?<domain>(\.[^:]*))?(?::(?<port>([0-9]+)))?$)",
      boost::regex::perl | boost::regex::icase);
  return pattern;
}

const boost::regex& hostPattern() {
  static const boost::regex pattern(R"(^(?<host>([^:]+))(?::(?<port>([0-9]+)))?$)",
                                    boost::regex::perl | boost::regex::icase);
  return pattern;
}

[[noreturn]] void refuse(const char* text) {
  BOOST_THROW_EXCEPTION(QVAPIException(text, result::deviceNotFound));
}

DeviceFamily familyOfPrefix(const std::string& prefix) {
  static const std::array<std::pair<const char*, DeviceFamily>, 7> kPrefixes = {{
      {"tv-", family::tv},
      {"norax-", family::norax},
      {"krt-", family::krt},
      {"wmb-", family::wmb},
      {"ryle-", family::ryle},
      {"wmbacc-", family::wmbacc},
      {"dzn-", family::dzn},
  }};
  // The pattern ignores letter case, so "TV-" arrives as typed and has to be folded before the
  // compare.
  const std::string lower = boost::algorithm::to_lower_copy(prefix);
  for (const auto& [text, family] : kPrefixes) {
    if (lower == text) {
      return family;
    }
  }
  // The pattern lets eight prefixes through and the table holds seven, so what is left here is
  // "plx-".
  return family::plx;
}

// Asks the range checks in table order and takes the first hit; none means that no range claims
// the serial.
DeviceFamily familyOfSerial(std::uint32_t serial) {
  static const std::array<std::pair<bool (*)(std::uint32_t), DeviceFamily>, 8> kRanges = {{
      {isKrtSerial, family::krt},
      {isPlxSerial, family::plx},
      {isTvSerial, family::tv},
      {isNoraxSerial, family::norax},
      {isRyleSerial, family::ryle},
      {isWmbSerial, family::wmb},
      {isWmbaccSerial, family::wmbacc},
      {isDznSerial, family::dzn},
  }};
  for (const auto& [inRange, family] : kRanges) {
    if (inRange(serial)) {
      return family;
    }
  }
  return family::none;
}

void takePort(DeviceConnectionInfo& info, const boost::ssub_match& port) {
  if (port.matched) {
    info.flags |= DeviceConnectionInfo::portKnown;
    info.port = boost::lexical_cast<std::uint16_t>(port.str());
  }
}

DeviceConnectionInfo fromDeviceMatch(const boost::smatch& match) {
  DeviceConnectionInfo info;
  info.flags = DeviceConnectionInfo::familyKnown | DeviceConnectionInfo::serialKnown;
  info.serial = boost::lexical_cast<std::uint32_t>(match["serial"].str());
  // A written prefix decides the family without a look at the serial's range.
  const bool prefixed = match["prefix"].matched;
  if (prefixed) {
    info.family = familyOfPrefix(match["prefix"].str());
  } else {
    info.family = familyOfSerial(info.serial);
    if (info.family == family::none) {
      // The serial stays valid; only the family is left open.
      info.flags &= ~std::uint64_t{DeviceConnectionInfo::familyKnown};
    }
  }
  if (match["domain"].matched) {
    if (!prefixed) {
      refuse("Use prefixed device name (e.g. 'tv-devNNN') in hostname context.");
    }
    info.flags |= DeviceConnectionInfo::hostKnown;
    // Rebuilt from the groups, so the host keeps the typed letter case and leaves out the port.
    info.host = match["prefix"].str() + match["dev"].str() + match["serial"].str() +
                match["domain"].str();
  }
  takePort(info, match["port"]);
  return info;
}

}  // namespace

DeviceConnectionInfo parseDeviceAddress(const std::string& address) {
  boost::smatch match;
  if (boost::regex_match(address, match, ipPattern())) {
    if (!match["port"].matched) {
      refuse("Plain IP should be provided with explicit port number.");
    }
    DeviceConnectionInfo info;
    info.flags = DeviceConnectionInfo::hostKnown;
    info.host = match["ip"].str();
    takePort(info, match["port"]);
    return info;
  }
  if (boost::regex_match(address, match, devicePattern())) {
    return fromDeviceMatch(match);
  }
  if (boost::regex_match(address, match, hostPattern())) {
    DeviceConnectionInfo info;
    info.flags = DeviceConnectionInfo::hostKnown;
    info.host = match["host"].str();
    if (match["port"].matched) {
      logging::LogRecord(logging::debug) << "Port is specified. Will force port.";
    }
    takePort(info, match["port"]);
    return info;
  }
  // Reached by an empty text, or when a colon is not followed by a plain port number, as in "a:b".
  refuse("No valid device serial string.");
}

}  // namespace qvn
