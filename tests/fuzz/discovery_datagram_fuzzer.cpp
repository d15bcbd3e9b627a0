// Feeds each input to a discovery interface as datagrams received from this
// host (a NUL byte separates them) and reads the answers of a run that asked
// for devices and servers under the id "fuzz": the filter, the escaping, the
// bounded JSON parse, the member readers and the run's budget.

#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/multicast_discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const qvn::DiscoveryMessage request(3, "fuzz", qvn::devicesSection | qvn::serversSection, {}, {});
  qvn::DiscoveryRunBudget budget;
  budget.records = 64;
  qvn::MulticastDiscoveryInterface interface("127.0.0.1", 1, &request, &budget);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    interface.storeDatagram(start % 2 == 0 ? "127.0.0.1" : "192.0.2.7",
                            input.substr(start, end - start));
    start = end + 1;
  }
  interface.processAnswers();
  std::size_t records = interface.devices().size();
  for (const qvn::DiscoveredServer& server : interface.servers()) {
    records += 1 + server.devices.size();
    if (server.addresses.size() != 1) __builtin_trap();
  }
  if (records > 64) __builtin_trap();
  return 0;
}
