// Whole discovery rounds in a network namespace of this process's own: the
// real sockets, request, listening window, budget and merge, against a peer
// on 127.0.0.1 that answers each request with datagrams taken from the input.
// Where no namespace can be made the target says so once and ends at once.
//
// Input: byte 0 chooses the call (bit 0: find, else findAll; bits 2-7 the
// serial find asks for) and one or two discovery ports (bit 1); bytes 1-3 are
// the run's record, datagram and byte budget (times 128), 0 leaving the
// library's own. Then datagrams separated by NUL, each led by a byte: bit 0
// sends it from 192.0.2.7 instead of the peer's socket, bits 1-3 send 2^n
// copies (the seeds set bit 5, which means nothing, to keep it printable).
// In the text "@id" stands for the request's id and "@old" for the id of the
// round before.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/core_default_device_connectivity.hpp"
#include "discovery/local_host.hpp"
#include "nodedata/natural_compare.hpp"
#include "support/private_network.hpp"

namespace {

using namespace std::chrono_literals;

// The peer's answers arrive within a millisecond or two; a 5 ms window lost
// one round in twenty on a loaded machine, 10 ms none in hundreds.
constexpr auto kWindow = 10ms;
constexpr const char* kForeignAddress = "192.0.2.7";
constexpr std::size_t kMaxSendsPerRequest = 512;

struct Datagram {
  bool foreign;
  std::size_t copies;
  std::string text;
};

sockaddr_in endpoint(const char* address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, address, &at.sin_addr);
  return at;
}

int boundSocket(const char* address, bool transparent) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const sockaddr_in at = endpoint(address, 0);
  if (fd < 0 ||
      (transparent && ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

std::string replaced(std::string text, const std::string& token, const std::string& by) {
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + by.size())) {
    text.replace(at, token.size(), by);
  }
  return text;
}

std::string sentText(const Datagram& d, const std::string& id, const std::string& oldId) {
  return replaced(replaced(d.text, "@old", oldId), "@id", id);
}

std::string idOf(const std::string& request) {
  const auto object = nlohmann::json::parse(request, nullptr, false);
  return object.is_object() && object.contains("id") && object["id"].is_string()
             ? object["id"].get<std::string>()
             : "";
}

// Answers the requests on its ports with the round's script, from a thread
// of its own that lives as long as the process (a thread per round costs
// more than the round's window under the sanitizers). A request read while
// no round is open is dropped.
class Peer {
 public:
  // False when the loopback sockets cannot be made; the foreign one may fail.
  bool open() {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      sockets_[i] = boundSocket("127.0.0.1", false);
      if (sockets_[i] < 0) return false;
      ports_[i] = portOf(sockets_[i]);
    }
    foreign_ = boundSocket(kForeignAddress, true);
    std::thread([this] { serve(); }).detach();
    return true;
  }
  bool canSendForeign() const { return foreign_ >= 0; }
  std::vector<std::uint16_t> ports(std::size_t count) const {
    return {ports_.begin(), ports_.begin() + static_cast<std::ptrdiff_t>(count)};
  }

  void begin(const std::vector<Datagram>& script, std::size_t portCount, std::string oldId) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = &script;
    portCount_ = portCount;
    oldId_ = std::move(oldId);
    ids_.clear();
  }
  // The ids of the requests answered in the round.
  std::vector<std::string> end() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = nullptr;
    return std::move(ids_);
  }

 private:
  void serve() {
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i] = {sockets_[i], POLLIN, 0};
    std::array<char, 4096> buffer;
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const ssize_t n = ::recvfrom(sockets_[i], buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &size);
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0 || script_ == nullptr || i >= portCount_) continue;
        const std::string id = idOf(std::string(buffer.data(), static_cast<std::size_t>(n)));
        ids_.push_back(id);
        std::size_t sent = 0;
        for (const Datagram& d : *script_) {
          const int from = d.foreign ? foreign_ : sockets_[i];
          const std::string text = sentText(d, id, oldId_);
          for (std::size_t c = 0; c < d.copies && sent < kMaxSendsPerRequest; ++c, ++sent) {
            ::sendto(from, text.data(), text.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&sender), size);
          }
        }
      }
    }
  }

  std::array<int, 2> sockets_{-1, -1};
  std::array<std::uint16_t, 2> ports_{};
  int foreign_ = -1;
  std::mutex mutex_;
  const std::vector<Datagram>* script_ = nullptr;
  std::size_t portCount_ = 0;
  std::string oldId_;
  std::vector<std::string> ids_;
};

Peer peer;
std::string lastId = "no-round-yet";

// The origins the loopback peer names: the only addresses other than the
// senders' that the client may take from an answer.
std::set<std::string> loopbackOrigins(const std::vector<Datagram>& script,
                                      const std::vector<std::string>& ids,
                                      const std::string& oldId) {
  std::set<std::string> origins;
  for (const std::string& id : ids) {
    for (const Datagram& d : script) {
      if (d.foreign) continue;
      const auto object = nlohmann::json::parse(
          qvn::escapeQuotedNewlines(sentText(d, id, oldId)), nullptr, false);
      if (object.is_object() && object.contains("origin") && object["origin"].is_string()) {
        const auto& origin = object["origin"].get_ref<const std::string&>();
        origins.insert(origin.substr(0, origin.find('\0')));
      }
    }
  }
  return origins;
}

int lowestFreeDescriptor() {
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  ::close(fd);
  return fd;
}

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "discovery round: %s\n", what);
    __builtin_trap();
  }
}

void checkRecord(const qvn::CoreDefaultDeviceConnectivity& c, const std::string& id) {
  const auto json = nlohmann::json::parse(c.getJson(id), nullptr, false);
  check(json.is_object(), "a record's JSON does not parse");
  for (const auto& [key, value] : json.items()) {
    check(value.is_string() || value.is_array(), "a record's JSON value is no string");
  }
  check(json["deviceid"] == id, "a record is stored under another id");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string why;
  switch (qvn::test::enterPrivateNetwork(why)) {
    case qvn::test::PrivateNetwork::forbidden:
      std::fprintf(stderr, "discovery round: no network namespace of its own here (%s); skipped.\n",
                   why.c_str());
      std::exit(0);
    case qvn::test::PrivateNetwork::failed:
      std::fprintf(stderr, "discovery round: %s\n", why.c_str());
      std::exit(1);
    case qvn::test::PrivateNetwork::entered:
      break;
  }
  if (!peer.open()) {
    std::fprintf(stderr, "discovery round: the peer's sockets cannot be made.\n");
    std::exit(1);
  }
  if (!peer.canSendForeign()) {
    std::fprintf(stderr, "discovery round: cannot send from %s; its datagrams are left out.\n",
                 kForeignAddress);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return -1;
  const bool find = (data[0] & 1) != 0;
  const std::size_t portCount = (data[0] & 2) != 0 ? 2 : 1;
  qvn::DiscoveryRunBudget budget;
  if (data[1] != 0) budget.records = data[1];
  if (data[2] != 0) budget.datagrams = data[2];
  if (data[3] != 0) budget.bytes = std::size_t{data[3]} * 128;

  std::vector<Datagram> script;
  bool echoes = false;
  const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  for (std::size_t start = 0; start < rest.size();) {
    std::size_t end = rest.find('\0', start);
    if (end == std::string::npos) end = rest.size();
    if (end > start) {
      const auto lead = static_cast<unsigned char>(rest[start]);
      const bool foreign = (lead & 1) != 0;
      if (!foreign || peer.canSendForeign()) {
        script.push_back({foreign, std::size_t{1} << ((lead >> 1) & 7),
                          rest.substr(start + 1, end - start - 1)});
        echoes = echoes || script.back().text.find("@id") != std::string::npos;
      }
    }
    start = end + 1;
  }

  const int freeBefore = lowestFreeDescriptor();
  qvn::CoreDefaultDeviceConnectivity round(qvn::Loopback, peer.ports(portCount), 1, kWindow,
                                           budget);
  const std::string oldId = lastId;
  peer.begin(script, portCount, oldId);
  std::vector<std::string> ids;
  std::string address;
  qvn::CoreDefaultDeviceConnectivity reference(qvn::UsbLink, {}, 1, 0ms);
  if (find) {
    address = "dev" + std::to_string(data[0] >> 2);
    try {
      reference.find(address);
    } catch (const std::exception&) {
      address.clear();
    }
  }
  if (!address.empty()) {
    ids.push_back(round.find(address));
  } else {
    ids = round.findAll();
  }
  const std::vector<std::string> answered = peer.end();
  if (!answered.empty()) lastId = answered.back();
  check(lowestFreeDescriptor() == freeBefore, "a round leaves a descriptor open");

  if (!address.empty()) {
    const std::string stored = round.get(ids[0]).serveraddress;
    if (!echoes) {
      check(round.getJson(ids[0]) == reference.getJson(ids[0]),
            "find took something from answers that do not echo the request id");
    }
    const std::set<std::string> origins = loopbackOrigins(script, answered, oldId);
    check(stored == "127.0.0.1" || stored == kForeignAddress || origins.count(stored) != 0 ||
              stored == reference.get(ids[0]).serveraddress,
          "find took an address that no sender has and this host did not name");
    checkRecord(round, ids[0]);
    return 0;
  }
  check(echoes || ids.empty(), "findAll kept answers that do not echo the request id");
  check(ids.size() <= budget.records, "findAll kept more devices than the run's records");
  check(std::set<std::string>(ids.begin(), ids.end()).size() == ids.size(),
        "findAll lists a device twice");
  check(std::is_sorted(ids.begin(), ids.end(),
                       [](const std::string& a, const std::string& b) {
                         return qvn::naturalCompare(a, b) < 0;
                       }),
        "findAll's ids are not in natural order");
  for (const std::string& each : ids) {
    check(!each.empty() && each == qvn::toUpperText(each), "findAll gave an empty or lower id");
    checkRecord(round, each);
  }
  return 0;
}
