/*
 * Runs the listening side of the simulated server: an acceptor thread takes connections from the
 * loopback listener and gives each a SimConnection with its own thread, all over one DeviceModel.
 * The acceptor and the callers share the live connections, the request counts and the default
 * faults under mutex_. A connection that has ended leaves connections_, but its entry in
 * requestsTaken_ stays, so its number remains valid.
 */
#include "simserver/sim_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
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
    // The destructor does not run when a constructor throws, so the listener has to be closed
    // here.
    try {
      capnp_ = std::make_unique<CapnpServer>(*model_, options.capnpOptions,
                                             Version::fromRevision(revision_));
    } catch (...) {
      ::close(listener_);
      throw;
    }
  }
  // Started last: the thread uses the listener and the model, and a throw after this point would
  // destroy a joinable std::thread, which terminates the process.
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
  // Runs once, so the destructor may follow an explicit stop without joining or closing twice.
  std::call_once(stopped_, [this] {
    capnp_.reset();
    stop_.set();
    // Joined before the listener closes and the map is emptied, so that no poll uses a closed
    // descriptor and no connection is added afterwards.
    acceptor_.join();
    ::close(listener_);
    std::map<std::size_t, std::shared_ptr<SimConnection>> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Shutting all of them down first lets their threads wind down side by side; the swapped map
      // drops them only after the lock is released.
      for (const auto& entry : connections_) {
        entry.second->shutdown();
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
    // Locks mutex_ itself, and a std::mutex is not recursive, so this comes before the lock below.
    forgetEndedConnections();
    std::lock_guard<std::mutex> lock(mutex_);
    // The size before the push is the new number: the third connection gets 2, and the size
    // becomes 3.
    connections_.emplace(requestsTaken_.size(), std::make_shared<SimConnection>(
                                                    socket, *model_, stop_, defaultFaults_,
                                                    version, family_));
    requestsTaken_.push_back(0);
    accepted_.notify_all();
  }
}

// The threads are joined outside the lock; an ended connection's thread
// has nothing left to wait for.
void SimServer::forgetEndedConnections() {
  // Declared before the lock, and so destroyed after the lock is released.
  std::vector<std::shared_ptr<SimConnection>> ended;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (const std::optional<std::size_t> taken = it->second->requestsIfEnded()) {
      requestsTaken_[it->first] = *taken;
      ended.push_back(std::move(it->second));
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t SimServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestsTaken_.size();
}

// The shared pointer keeps the connection alive for the caller even if the acceptor forgets it
// meanwhile.
std::shared_ptr<SimConnection> SimServer::connection(std::size_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (number >= requestsTaken_.size()) {
    throw std::out_of_range("No connection '" + std::to_string(number) + "' accepted yet.");
  }
  const auto found = connections_.find(number);
  return found == connections_.end() ? nullptr : found->second;
}

void SimServer::setFaults(std::size_t connection, const Faults& faults) {
  if (const std::shared_ptr<SimConnection> live = this->connection(connection)) {
    live->setFaults(faults);
  }
}

bool SimServer::awaitConnections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return accepted_.wait_for(lock, limit, [&] { return requestsTaken_.size() >= count; });
}

bool SimServer::awaitRequests(std::size_t connection, std::size_t count,
                              std::chrono::milliseconds limit) const {
  if (const std::shared_ptr<SimConnection> live = this->connection(connection)) {
    return live->awaitRequests(count, limit);
  }
  // The lookup above has thrown for a number out of range, and requestsTaken_ never shrinks, so
  // the index is valid.
  std::lock_guard<std::mutex> lock(mutex_);
  return requestsTaken_[connection] >= count;
}

void SimServer::setDefaultFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultFaults_ = faults;
}

}  // namespace qvn::simserver
