// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "broker/broker.hpp"

#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::broker {
namespace {

[[noreturn]] void refusePath(const NodePath& path, const std::string& command,
                             const char* refusal) {
  // The refusal text ends the sentence and brings its own full stop: "'/' is not a valid path for
  // command 'subscribe'. 'subscribe' does not accept a single '/' or an empty path."
  BOOST_THROW_EXCEPTION(QVAPIException("'" + path.str() + "' is not a valid path for command '" +
                                       command + "'. '" + command + "' does not accept " +
                                       refusal));
}

// Calls the operation on the connection; what it throws becomes the result.
template <class F>
auto callOn(kj_asio::Hopefully<Broker::ConnectionRef> found, F operation) {
  // The operation is moved into the continuation because the lookup may settle after this function
  // has returned; whatever the operation needs must therefore be captured by value.
  return kj::mv(found).ifOk([operation = std::move(operation)](Broker::ConnectionRef connection) {
    // The connection parameter ends with this lambda while the request may still be running, so a
    // copy of the reference travels with the returned promise.
    return keepingKernel(connection, operation(*connection));
  });
}

}  // namespace

BrokerConnectionManager::Connections foundConnection(const NodePath& path,
                                                     BrokerConnectionManager::Connections found) {
  if (found.empty()) {
    BOOST_THROW_EXCEPTION(Exception("No ClientConnection found for path " + path.str()));
  }
  return found;
}

Broker::Broker(std::unique_ptr<FairQueue> fairQueue,
               std::unique_ptr<kj_asio::RpcClient> orchestratorClient,
               std::unique_ptr<BrokerConnectionManager> connectionManager)
    : fairQueue_(std::move(fairQueue)),
      orchestratorClient_(std::move(orchestratorClient)),
      connectionManager_(std::move(connectionManager)) {}

Broker::~Broker() {
  // The explicit resets fix the order whatever the order of the member declarations: the
  // connections go while the queue still exists.
  connectionManager_.reset();
  orchestratorClient_.reset();
  fairQueue_.reset();
}

void Broker::isPathAcceptable(const NodePath& path, const std::string& command) {
  const PathLevels levels = splitPathLevels(path.str());
  if (levels.empty()) {
    refusePath(path, command, "a single '/' or an empty path.");
  }
  if ((*levels.begin()).find('*') != std::string_view::npos) {
    refusePath(path, command, "a path with a wildcard in the first token.");
  }
}

kj_asio::Hopefully<Broker::ConnectionRef> Broker::connectionFor(const NodePath& path,
                                                                const std::string& command) {
  // A refused path comes back as a failed result, so callers handle it like a failed lookup. Only
  // QVAPIException is converted here; another exception type would leave this function as a throw.
  try {
    isPathAcceptable(path, command);
  } catch (const QVAPIException&) {
    return utils::ts::ExceptionOr<ConnectionRef>::fromCurrentException();
  }
  return connectionManager_->getServersForPath(path).ifOk(
      [path](BrokerConnectionManager::Connections&& found) {
        // Throws when nothing was found, which is what makes the back() below valid.
        const BrokerConnectionManager::Connections connections =
            foundConnection(path, std::move(found));
        // Several matches are only logged; the request still goes to a single kernel.
        if (connections.size() > 1) {
          logging::LogRecord(logging::debug)
              << "Multiple connections match " << path.str() << ". This is unexpected.";
        }
        // Taking the last entry yields the highest kernel uid only as long as the manager returns
        // the connections in ascending uid order.
        return connections.back();
      });
}

kj_asio::Hopefully<std::vector<std::uint8_t>> Broker::getBinaryData(const NodePath& path) {
  return callOn(
      connectionFor(path, "getBinaryData"),
      [path](AsyncClientConnection& connection) { return connection.getBinaryData(path); });
}

kj_asio::Hopefully<void> Broker::subscribe(const NodePath& path) {
  return callOn(connectionFor(path, "subscribe"), [path](AsyncClientConnection& connection) {
    return connection.subscribe(path);
  });
}

kj_asio::Hopefully<void> Broker::connectDevice(const DeviceSerial& serial,
                                               DeviceInterface interface,
                                               const std::string& parameters) {
  return callOn(connectionManager_->getServerFor(serial, interface),
                      [serial, interface, parameters](AsyncClientConnection& connection) {
                        return connection.connectDevice(serial, interface, parameters);
                      });
}

kj_asio::Hopefully<void> Broker::disconnectDevice(const DeviceSerial& serial) {
  // A disconnect names no interface, so the lookup gets the placeholder and goes by the serial.
  return callOn(connectionManager_->getServerFor(serial, kNoDeviceInterface),
                      [serial](AsyncClientConnection& connection) {
                        return connection.disconnectDevice(serial);
                      });
}

kj_asio::Hopefully<void> Broker::echoDevice(const DeviceSerial& serial) {
  return callOn(connectionManager_->getServerFor(serial, kNoDeviceInterface),
                      [](AsyncClientConnection& connection) {
                        // Only this one connection is synced, and nothing is removed from the fair
                        // queue here.
                        return connection.sync().ignoreResult();
                      });
}

}  // namespace qvn::broker
