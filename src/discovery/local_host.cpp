/*
 * Lists the addresses of this host's running interfaces and, on request, its host names.
 * getLocalAddresses gathers everything in a set, which sorts the entries by
 * LocalAddress::operator< and drops duplicates, then hands them out as a vector. The interfaces
 * are read from the system anew on each call.
 */
#include "discovery/local_host.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include <boost/asio/ip/host_name.hpp>

#include "foundation/logging/log_record.hpp"

namespace qvn {

namespace {

bool wantedFamily(int family, std::uint32_t options) {
  return family == AF_INET || (family == AF_INET6 && (options & IncludeIpv6) != 0);
}

// Takes an AF_INET or AF_INET6 address only, since other families would be read as IPv6; the
// caller filters with wantedFamily first. On failure text is left as it was.
bool formatAddress(const sockaddr* address, std::string& text) {
  char buffer[INET6_ADDRSTRLEN] = {};
  const void* raw = address->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  if (inet_ntop(address->sa_family, raw, buffer, sizeof buffer) == nullptr) {
    return false;
  }
  text = buffer;
  return true;
}

void addInterfaceAddresses(std::set<LocalAddress>& found, std::uint32_t kinds,
                           std::uint32_t options) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    logging::LogRecord(logging::error)
        << "Could not list the network interfaces: " << std::strerror(errno);
    return;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const unsigned flags = entry->ifa_flags;
    const bool operational = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
    const bool loopback = (flags & IFF_LOOPBACK) != 0;
    // The null test has to stand before the family test, which reads through the pointer;
    // getifaddrs may give entries without an address.
    if (!operational || (loopback && (options & IncludeLoopback) == 0) ||
        entry->ifa_addr == nullptr || !wantedFamily(entry->ifa_addr->sa_family, options)) {
      continue;
    }
    std::string text;
    if (!formatAddress(entry->ifa_addr, text)) {
      logging::LogRecord(logging::error) << "Failed to convert address";
      continue;
    }
    // Loopback addresses pass two gates: the IncludeLoopback option above and the Loopback bit in
    // kinds here.
    const LocalAddressKind kind = loopback ? Loopback : Other;
    if ((kinds & kind) != 0) {
      found.insert({kind, text});
    }
  }
  // The list belongs to the caller of getifaddrs. The texts were copied, so nothing in found
  // points into it.
  freeifaddrs(list);
}

}  // namespace

bool LocalAddress::operator<(const LocalAddress& other) const {
  // Loopback is 1 and Other is 8, so loopback addresses come first in the result.
  return std::tie(kind, address) < std::tie(other.kind, other.address);
}

bool LocalAddress::operator==(const LocalAddress& other) const {
  return kind == other.kind && address == other.address;
}

std::string getHostName() {
  std::string name = boost::asio::ip::host_name();
  return name.empty() ? "unknown" : name;
}

std::vector<LocalAddress> getLocalAddresses(std::uint32_t kinds, std::uint32_t options) {
  std::set<LocalAddress> found;
  addInterfaceAddresses(found, kinds, options);
  // Host names count as Other, so without that bit the two name options have no effect.
  if ((kinds & Other) != 0) {
    if ((options & AddHostName) != 0) {
      found.insert({Other, getHostName()});
    }
    if ((options & AddHostNameLocal) != 0) {
      found.insert({Other, getHostName() + ".local"});
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace qvn
