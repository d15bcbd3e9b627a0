#include "simserver/sim_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "foundation/exception.hpp"
#include "foundation/version.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/loopback_listener.hpp"
#include "simserver/sim_connection.hpp"

namespace qvn::simserver {
namespace {

using namespace std::chrono_literals;

}  // namespace

SimServer::SimServer(const SimServerOptions& options)
    : clock_(options.clock ? options.clock : std::make_shared<RealTimeClock>(kClockbase)),
      model_(std::make_unique<DeviceModel>(
          ModelOptions{options.revision, options.devices, options.demodRate, options.properties,
                       options.resonators, options.beats, options.triggerPeriod,
                       options.withoutFifoPlay, options.propertyNodes, options.impedanceLoads, options.triggerRows,
                       options.unitCopies},
          clock_)),
      revision_(options.revision),
      family_(options.family),
      port_(options.port),
      defaultFaults_(options.faults) {
  listener_ = listenOnLoopback(port_);
  if (options.capnp) {
    try {
      capnp_ = std::make_unique<CapnpServer>(*model_, options.capnpOptions,
                                             Version::fromRevision(revision_));
    } catch (...) {
      ::close(listener_);
      throw;
    }
  }
  acceptor_ = std::thread([this] { acceptConnections(); });
}

CapnpServer& SimServer::capnp() {
  if (!capnp_) {
    throw std::logic_error("The simulated server runs no Cap'n Proto side.");
  }
  return *capnp_;
}

SimServer::~SimServer() { stop(); }

void SimServer::stop() {
  std::call_once(stopped_, [this] {
    capnp_.reset();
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
