/*
 * Answers UDP datagrams on loopback ports with whatever a script returns for them, and keeps a
 * record of the requests. The constructor binds the sockets and then starts one thread, which
 * polls them together with a pipe; the destructor writes to that pipe to end the thread. The
 * record is shared with callers and guarded by mutex_. answerWithServer builds a ready script that
 * announces one server and its devices.
 */
#include "simserver/discovery_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qvn::simserver {

namespace {

// Port 0 lets the system choose; getsockname then reads the real port into the same address, and
// it goes back through the reference. The caller owns the descriptor.
int bindLoopbackUdp(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("discovery responder: socket: ") + std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("discovery responder: cannot bind 127.0.0.1:" +
                             std::to_string(port) + ": " + std::strerror(error));
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(std::vector<std::uint16_t> ports, Script script)
    : script_(std::move(script)) {
  // A constructor that throws gets no destructor call, so the sockets opened so far are closed
  // here. The thread starts last, when the descriptors it reads are complete.
  try {
    for (std::uint16_t port : ports) {
      sockets_.push_back(bindLoopbackUdp(port));
      ports_.push_back(port);
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("discovery responder: pipe failed");
    }
  } catch (...) {
    for (int fd : sockets_) ::close(fd);
    throw;
  }
  thread_ = std::thread([this] { serve(); });
}

// The join must come before the closes, or the thread could still poll descriptors that are
// already closed or reused.
DiscoveryResponder::~DiscoveryResponder() {
  const char stop = 's';
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  for (int fd : sockets_) ::close(fd);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<DiscoveryResponder::Request> DiscoveryResponder::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string DiscoveryResponder::requestId(const std::string& requestText) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so the
  // result is empty, as it is for a numeric id.
  const auto object = nlohmann::json::parse(requestText, nullptr, false);
  if (object.is_object() && object.contains("id") && object["id"].is_string()) {
    return object["id"].get<std::string>();
  }
  return "";
}

void DiscoveryResponder::serve() {
  std::vector<pollfd> fds;
  for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  // The pipe comes last, so index i of the other entries is also the socket's index in sockets_.
  fds.push_back({wake_[0], POLLIN, 0});
  std::array<char, 65536> buffer;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return;
    }
    if (fds.back().revents != 0) {
      return;
    }
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_in sender{};
      socklen_t size = sizeof sender;
      const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&sender), &size);
      // An empty datagram has n = 0 and still counts as a request.
      if (n < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
      Request request{i, std::string(buffer.data(), static_cast<std::size_t>(n)), text};
      {
        // Recorded before the reply, so a client that has its answer finds the request listed. The
        // lock ends before the script runs, so a script may call requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      for (const std::string& datagram : script_(request)) {
        ::sendto(fds[i].fd, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&sender), size);
      }
    }
  }
}

DiscoveryResponder::Script answerWithServer(std::uint16_t port, std::uint32_t revision,
                                            std::vector<std::string> devices) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const std::string& entry : devices) {
    const std::size_t colon = entry.find(':');
    // For "dev2345:X1:A+B" the colons are at 7 and 10, which gives the type "X1". Without a second
    // colon, end is npos and substr stops at the end of the text.
    const std::size_t end = colon == std::string::npos ? entry.size() : entry.find(':', colon + 1);
    records.push_back({{"serial", entry.substr(0, colon)},
                       {"type", colon == std::string::npos ? "" : entry.substr(colon + 1, end - colon - 1)},
                       {"interfaces", nlohmann::ordered_json::array({"1GbE"})},
                       {"connected", "1GbE"},
                       {"connectedServerUid", "simserver-" + std::to_string(port)},
                       {"available", "1"},
                       {"status", "free"}});
  }
  const nlohmann::ordered_json server{{"uid", "simserver-" + std::to_string(port)},
                                      {"type", "dataserver"},
                                      {"port", port},
                                      {"serverVersion", std::to_string(revision)},
                                      {"devices", records}};
  // The server record is captured by value and outlives this call; only the id changes from answer
  // to answer.
  return [server](const DiscoveryResponder::Request& request) {
    const nlohmann::ordered_json answer{{"request", "qv-discovery-answer"},
                                        {"version", "3"},
                                        {"id", DiscoveryResponder::requestId(request.text)},
                                        {"servers", nlohmann::ordered_json::array({server})}};
    return std::vector<std::string>{answer.dump()};
  };
}

}  // namespace qvn::simserver
