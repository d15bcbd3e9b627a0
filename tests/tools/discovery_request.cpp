// Prints the discovery request for SECTIONS, with the device and server ids
// given as two comma-separated lists (empty ids kept, to be left out).
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/discovery_message.hpp"

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: qvn_discovery_request SECTIONS ID DEVICE_IDS SERVER_IDS\n";
    return 2;
  }
  const auto sections = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  qvn::DiscoveryMessage message(3, argv[2], sections, split(argv[3]), split(argv[4]));
  std::cout << message.serialize() << '\n';
  return 0;
}
