#include "simserver/sim_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "foundation/exception.hpp"
#include "foundation/version.hpp"
#include "paths/device_serial.hpp"
#include "simserver/sim_connection.hpp"

namespace qvn::simserver {
namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = 64;

std::vector<std::string> serialsOf(const std::vector<std::string>& devices) {
  std::vector<std::string> serials;
  for (const std::string& device : devices) {
    serials.push_back(DeviceSerial(device).toLowercaseString());
  }
  return serials;
}

[[noreturn]] void listenError(std::uint16_t port, int error, int descriptor) {
  if (descriptor >= 0) {
    ::close(descriptor);
  }
  BOOST_THROW_EXCEPTION(QVSocketException("Cannot listen on 127.0.0.1 port '" +
                                          std::to_string(port) + "': " + std::strerror(error)));
}

// A listening socket on the loopback address only.
int listenOnLoopback(std::uint16_t& port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    listenError(port, errno, descriptor);
  }
  const int on = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(descriptor, kBacklog) != 0 ||
      ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    listenError(port, errno, descriptor);
  }
  port = ntohs(address.sin_port);
  return descriptor;
}

}  // namespace

SimServer::SimServer(const SimServerOptions& options)
    : clock_(options.clock ? options.clock : std::make_shared<RealTimeClock>(kClockbase)),
      model_(std::make_unique<DeviceModel>(
          ModelOptions{options.revision, serialsOf(options.devices), options.demodRate}, clock_)),
      revision_(options.revision),
      family_(options.family),
      port_(options.port),
      defaultFaults_(options.faults) {
  listener_ = listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptConnections(); });
}

SimServer::~SimServer() { stop(); }

void SimServer::stop() {
  std::call_once(stopped_, [this] {
    stop_.set();
    acceptor_.join();
    ::close(listener_);
    std::vector<std::shared_ptr<SimConnection>> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& connection : connections_) {
        connection->shutdown();
      }
      connections.swap(connections_);
    }
  });
}

void SimServer::acceptConnections() {
  const Version version = Version::fromRevision(revision_);
  while (!stop_.waitReadable(listener_, -1ms)) {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      // Out of descriptors, or the client gave up: try again a little later.
      stop_.waitFor(10ms);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(
        std::make_shared<SimConnection>(socket, *model_, stop_, defaultFaults_, version, family_));
    accepted_.notify_all();
  }
}

std::size_t SimServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

std::shared_ptr<SimConnection> SimServer::connection(std::size_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (number >= connections_.size()) {
    throw std::out_of_range("No connection '" + std::to_string(number) + "' accepted yet.");
  }
  return connections_[number];
}

void SimServer::setFaults(std::size_t connection, const Faults& faults) {
  this->connection(connection)->setFaults(faults);
}

bool SimServer::awaitConnections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return accepted_.wait_for(lock, limit, [&] { return connections_.size() >= count; });
}

bool SimServer::awaitRequests(std::size_t connection, std::size_t count,
                              std::chrono::milliseconds limit) const {
  return this->connection(connection)->awaitRequests(count, limit);
}

void SimServer::setDefaultFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultFaults_ = faults;
}

}  // namespace qvn::simserver
