#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvn::simserver {

// Answers discovery requests on 127.0.0.1 over UDP, one socket per port (0
// picks an ephemeral one), from its own thread. Each request is recorded and
// answered with the datagrams the script returns for it, sent back to its
// sender in order.
class DiscoveryResponder {
 public:
  struct Request {
    std::size_t portIndex;
    std::string text;
    std::string senderAddress;
  };
  // Datagrams to send for a request received on port `portIndex`.
  using Script = std::function<std::vector<std::string>(const Request& request)>;

  DiscoveryResponder(std::vector<std::uint16_t> ports, Script script);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  const std::vector<std::uint16_t>& ports() const { return ports_; }
  std::vector<Request> requests() const;

  // The "id" member of a request text ("" when it has none).
  static std::string requestId(const std::string& requestText);

 private:
  void serve();

  std::vector<int> sockets_;
  std::vector<std::uint16_t> ports_;
  Script script_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A script answering every request with this server: type "dataserver", its
// TCP port and revision, and one record per device ("SERIAL[:MODEL...]").
DiscoveryResponder::Script answerWithServer(std::uint16_t port, std::uint32_t revision,
                                            std::vector<std::string> devices);

}  // namespace qvn::simserver
