#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvn {

// Kinds of local addresses, as flags of a mask. Linux keeps no per-interface
// DNS suffix or description, so addresses here are Loopback or Other.
enum LocalAddressKind : std::uint32_t {
  Loopback = 1,
  UsbLink = 2,
  DnsSuffixed = 4,
  Other = 8,
};

enum LocalAddressOption : std::uint32_t {
  IncludeIpv6 = 0x2,
  AddHostName = 0x4,
  AddHostNameLocal = 0x8,
  IncludeLoopback = 0x10,
};

struct LocalAddress {
  LocalAddressKind kind = Other;
  std::string address;

  // By kind, then by text compared bytewise.
  bool operator<(const LocalAddress& other) const;
  bool operator==(const LocalAddress& other) const;
};

// The host name; "unknown" when the system gives an empty one. Throws
// boost::system::system_error when the query fails.
std::string getHostName();

// The addresses of every interface that is up and running, of the kinds in
// the mask, sorted and without duplicates. Never throws: problems are logged
// and the affected addresses left out.
std::vector<LocalAddress> getLocalAddresses(std::uint32_t kinds, std::uint32_t options);

}  // namespace qvn
