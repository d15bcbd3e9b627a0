// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "broker/broker_router.hpp"

#include <utility>

#include "foundation/exception_message.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::broker {
namespace {

using capnp_session::KernelDescriptor;

// Serves the log text only: for a kernel that is not remote, newConnection dials orchestratorHost_
// instead of the host named here.
std::string addressOf(const KernelDescriptor& descriptor) {
  return descriptor.host + ":" + std::to_string(descriptor.port);
}

void logClosing(const KernelDescriptor& descriptor) {
  logging::LogRecord(logging::info) << "Closing connection to data server at "
                                    << addressOf(descriptor);
}

void logDisconnectException(const KernelDescriptor& descriptor, const std::string& text) {
  logClosing(descriptor);
  logging::LogRecord(logging::debug)
      << "The wait for data-server " << addressOf(descriptor)
      << " disconnection completed with an exception. Will assume the data-server disconnected"
         " anyway. The exception was: "
      << text;
}

// Completes when the connection has ended, however it ended.
kj::Promise<void> endOf(AsyncClientConnection& connection, const KernelDescriptor& descriptor) {
  // Both handlers return normally, so the promise resolves whether the end came as a plain result,
  // as an exception held in the result or as a rejected promise. That matters because the index
  // removes the kernel in a continuation that a rejection would skip. The descriptor is copied
  // since the wait outlasts this call.
  return connection.onDisconnect().then(
      [descriptor](utils::ts::ExceptionOr<void>&& result) {
        if (std::exception_ptr held = result.exception()) {
          logDisconnectException(descriptor, exceptionMessage(held));
        } else {
          logClosing(descriptor);
        }
      },
      [descriptor](kj::Exception&& broken) {
        logDisconnectException(descriptor, exceptionMessage(std::make_exception_ptr(broken)));
      });
}

}  // namespace

BrokerRouter::BrokerRouter(std::string orchestratorHost,
                           std::unique_ptr<AsyncClientConnectionFactory> factory,
                           QVAPIVersion_enum apiLevel)
    : orchestratorHost_(std::move(orchestratorHost)),
      connectionFactory_(std::move(factory)),
      apiLevel_(apiLevel) {}

// A kernel already indexed is answered at once, without dialling. Two overlapping calls can both
// miss and both dial; newConnection settles this by handing out whichever connection was indexed
// first.
kj_asio::Hopefully<BrokerRouter::ConnectionRef> BrokerRouter::connectionForKernel(
    const KernelDescriptor& descriptor) {
  if (KernelConnection connection = connectionsIndex_.findConnection(descriptor.uid)) {
    return utils::ts::ExceptionOr<ConnectionRef>(std::move(connection));
  }
  return newConnection(descriptor);
}

kj_asio::Hopefully<BrokerRouter::ConnectionRef> BrokerRouter::newConnection(
    const KernelDescriptor& descriptor) {
  const std::string& host = descriptor.isRemote ? descriptor.host : orchestratorHost_;
  // The continuation captures this and a copy of the descriptor: the router must still exist when
  // the connect completes, while the caller's descriptor need not.
  return connectionFactory_
      ->makeAsyncClientConnection(host, descriptor.port, apiLevel_, descriptor.protocol)
      .ifOk([this, descriptor](std::unique_ptr<AsyncClientConnection>&& connection) {
        // The wait is set up while the local pointer still owns the connection. Moving the unique
        // pointer afterwards leaves the object at its address, so a reference held by the wait
        // stays valid.
        kj::Promise<void> ended = endOf(*connection, descriptor);
        connectionsIndex_.addConnection(descriptor.uid, std::move(connection), kj::mv(ended));
        // An overlapping connect to the same kernel may have been indexed
        // first; the new connection is gone then.
        return connectionsIndex_.findConnection(descriptor.uid);
      });
}

// The kernel must be indexed by now, so this belongs after connectionForKernel or newConnection
// has resolved; otherwise no route is made.
void BrokerRouter::routePath(const std::string& name, const KernelUid& uid) {
  connectionsIndex_.routePath(name, uid);
}

void BrokerRouter::routeDevice(const DeviceSerial& serial, const KernelUid& uid) {
  connectionsIndex_.routeDevice(serial, uid);
}

std::vector<BrokerRouter::ConnectionRef> BrokerRouter::allConnections() const {
  return connectionsIndex_.all();
}

ConnectionsIndex::ConnectionMap BrokerRouter::connectionsForPath(const NodePath& path) {
  return connectionsIndex_.connectionsForPath(path);
}

KernelConnection BrokerRouter::connectionForDevice(const DeviceSerial& serial) {
  return connectionsIndex_.connectionForDevice(serial);
}

}  // namespace qvn::broker
