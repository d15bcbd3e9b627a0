#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "discovery/discovery_message.hpp"

// One discovery run: a request from every usable local address to the
// discovery group on each discovery port, a listening window, then the
// answers as server and device lists, each with the address it came through.
// Everything runs on the calling thread; nothing is received outside a run.
// One run at a time per object.

namespace qvn {

namespace discovery {
constexpr std::uint32_t allAddressKinds = 15;
constexpr const char* groupAddress = "239.253.1.1";
constexpr std::chrono::milliseconds defaultWindow{2000};
const std::vector<std::uint16_t>& defaultPorts();  // 8019, 8017, 8018
// What one run keeps at most, whatever the network sends: datagrams and their
// bytes stored for parsing, and server and device records taken from them.
// The rest is dropped and counted in one warning per run.
constexpr std::size_t maxRunDatagrams = 4096;
constexpr std::size_t maxRunBytes = std::size_t{4} << 20;
constexpr std::size_t maxRunRecords = 16384;

// The json object of an answer's text; throws std::runtime_error for a text
// that is not one, or nested deeper than the answers' bound.
DiscoveryJson parseAnswerJson(const std::string& text);
}  // namespace discovery

// What a run may still keep, shared by its interfaces.
struct DiscoveryRunBudget {
  std::size_t datagrams = discovery::maxRunDatagrams;
  std::size_t bytes = discovery::maxRunBytes;
  std::size_t records = discovery::maxRunRecords;
  std::size_t droppedDatagrams = 0;
  std::size_t droppedRecords = 0;

  // Takes one datagram of this size from the budget; false when it is spent.
  bool takeDatagram(std::size_t size);
  // Takes this many records; false when fewer are left.
  bool takeRecords(std::size_t count);
  // Logs what was dropped, if anything.
  void reportDropped() const;
};

// Inserts "\n" for every line feed inside a double-quoted run ("[^"]*").
std::string escapeQuotedNewlines(const std::string& text);

// One UDP socket bound to one local address (port 0) for one port of a run.
class MulticastDiscoveryInterface {
 public:
  // Without a budget the interface keeps one of its own.
  MulticastDiscoveryInterface(std::string localAddress, unsigned multicastHops,
                              const DiscoveryMessage* request,
                              DiscoveryRunBudget* budget = nullptr);
  ~MulticastDiscoveryInterface();
  MulticastDiscoveryInterface(const MulticastDiscoveryInterface&) = delete;
  MulticastDiscoveryInterface& operator=(const MulticastDiscoveryInterface&) = delete;

  // Opens, configures and binds the socket; failures are logged and leave it
  // closed.
  void bindSocket();
  bool isConnected() const { return fd_ >= 0; }
  // Sends the request to the group (or to 127.0.0.1 from a loopback address).
  void sendRequest(std::uint16_t port);
  // Takes the datagrams waiting on the socket without blocking, a bounded
  // number per call, so that a flood cannot hold the caller past its window.
  void onReceive();
  // Stores one received datagram; a text not starting with '{', or one
  // beyond the run's budget, is dropped.
  void storeDatagram(std::string sender, std::string text);
  void processAnswers();
  void close();
  bool isLoopback() const { return loopback_; }
  int fd() const { return fd_; }

  const std::vector<DiscoveredDevice>& devices() const { return devices_; }
  const std::vector<DiscoveredServer>& servers() const { return servers_; }

 private:
  std::string answerAddress(const std::string& sender, const std::string& origin) const;

  int fd_ = -1;
  std::string localAddress_;
  bool loopback_;
  std::string groupAddress_;
  // (sender address, datagram text), newest first.
  std::forward_list<std::pair<std::string, std::string>> datagrams_;
  const DiscoveryMessage* request_;
  DiscoveryRunBudget ownBudget_;
  DiscoveryRunBudget* budget_;
  std::vector<DiscoveredDevice> devices_;
  std::vector<DiscoveredServer> servers_;
  unsigned multicastHops_;
};

class MulticastDiscovery {
 public:
  // All address kinds, ports 8019, 8017, 8018, hop limit 1.
  MulticastDiscovery();
  // Each run starts from runBudget; tests give smaller ones.
  MulticastDiscovery(std::uint32_t addressKinds, std::vector<std::uint16_t> ports,
                     unsigned multicastHops, DiscoveryRunBudget runBudget = {});

  void findAll(std::chrono::milliseconds window = discovery::defaultWindow);
  void find(const std::string& deviceId, std::chrono::milliseconds window);
  // One run; replaces devices and servers unless no local address exists.
  // The listening window ends early with the interruption check's exception
  // (threading::checkInterruption, looked at every 100 ms at most).
  void discover(std::uint32_t sections, std::vector<std::string> deviceIds,
                std::vector<std::string> serverIds, std::chrono::milliseconds window);

  const std::vector<DiscoveredServer>& servers() const { return servers_; }
  const std::vector<DiscoveredDevice>& devices() const { return devices_; }

  // The host name, "-" and a random version-4 UUID.
  std::string makeRequestId();

  using Interfaces = std::vector<std::shared_ptr<MulticastDiscoveryInterface>>;
  Interfaces openInterfaces(const DiscoveryMessage& request, const std::vector<std::string>& addresses,
                            DiscoveryRunBudget* budget = nullptr);
  void collectAnswers(const Interfaces& interfaces);

 private:
  std::uint32_t addressKinds_;
  std::vector<std::uint16_t> ports_;
  std::vector<DiscoveredDevice> devices_;
  std::vector<DiscoveredServer> servers_;
  std::string hostName_;
  unsigned multicastHops_;
  DiscoveryRunBudget runBudget_;
};

}  // namespace qvn
