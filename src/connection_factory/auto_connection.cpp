/*
 * Finds out by trying which protocol a server speaks. connect first uses the connection in inner_
 * and, after a failure that leaves the protocol open, replaces it with a broker connection from
 * factory_ and tries again. If that succeeds, inner_ stays the broker connection, and a later
 * connect or clone starts from it; if it fails too, a new binary-message connection takes its
 * place. The remaining operations go to whatever inner_ holds at the time of the call, so
 * subscriptions and transactions belong to that object.
 */
#include "connection_factory/auto_connection.hpp"

#include <utility>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"

namespace qvn {

// inner_ is made through the member factory_, as the parameter has been moved from by then. This
// needs factory_ declared before inner_ in the class, since members are initialised in the order
// of declaration.
AutoConnection::AutoConnection(std::unique_ptr<ClientConnectionFactory> factory)
    : factory_(std::move(factory)), inner_(factory_->makeClientConnection(ServerKind::binmsg)) {}

AutoConnection::AutoConnection(std::unique_ptr<ClientConnectionFactory> factory,
                               std::unique_ptr<ClientConnection> inner)
    : factory_(std::move(factory)), inner_(std::move(inner)) {}

// Cloning inner_ instead of asking the factory for a new connection keeps the kind found so far:
// the clone of an adapter that went over to the broker tries the broker first.
std::unique_ptr<ClientConnection> AutoConnection::clone() const {
  auto inner = inner_->clone();
  auto factory = factory_->clone();
  return std::unique_ptr<ClientConnection>(new AutoConnection(std::move(factory), std::move(inner)));
}

void AutoConnection::connect(const std::string& host, std::uint16_t port,
                             QVAPIVersion_enum level) {
  // Declared outside the try block because it is needed again after the second attempt has failed.
  std::string firstReason;
  // A failure that is not a ClientException passes both handlers and reaches the caller without a
  // broker attempt.
  try {
    inner_->connect(host, port, level);
    return;
  } catch (const ApiLevelException&) {
    logging::LogRecord(logging::debug)
        << "Attempt to connect to " << host << ":" << port
        << " using the binmsg protocol with the unsupported API level " << level << " failed.";
    // A refused API level ends the connect: the broker is not tried, and inner_ stays as it is.
    throw;
  } catch (const ClientException& failure) {
    // Only a binary-message server frames its refusal of the hello (too many
    // sessions, say); a broker attempt would hide that reason behind its own.
    if (dynamic_cast<const ApiServerException*>(&failure) != nullptr &&
        inner_->requiresRevisionCheck()) {
      // Both conditions must hold: an ApiServerException from a connection that asks for no
      // revision check still leads to the broker attempt.
      logging::LogRecord(logging::debug) << "The binmsg server at " << host << ":" << port
                                         << " refused the session: " << failure.what();
      // The bare throw keeps the exception's own type; throwing failure would cut it down to
      // ClientException.
      throw;
    }
    logging::LogRecord(logging::debug)
        << "Attempt to connect to " << host << ":" << port
        << " using the binmsg protocol failed. Attempting with the capnp protocol";
    // Copied as text, as the exception object ends with this handler.
    firstReason = failure.what();
  }
  try {
    // The factory returns before the assignment destroys the old connection, so if it throws,
    // inner_ still holds a connection.
    inner_ = factory_->makeClientConnection(ServerKind::broker);
    inner_->connect(host, port, level);
  } catch (const threading::InterruptedException&) {
    // Handled ahead of Exception so that an interruption reaches the caller with its own type and
    // not as the summary built below.
    throw;
  } catch (const Exception& failure) {
    // The full description is logged here because the caller gets a new plain Exception, which
    // keeps the error code but not the failure's type.
    logging::LogRecord(logging::debug)
        << "Connection to " << host << ":" << port
        << " failed with both the capnp and binmsg protocol. Reason: "
        << describeException(failure);
    // Except at port 0, the first reason appears only in the log; the caller is told the broker's.
    logging::LogRecord(logging::debug) << "The binmsg protocol failed before: " << firstReason;
    // Nothing answered, so nothing was learnt: the next connect starts with
    // binary messages again and reaches a binmsg server restarted meanwhile.
    inner_ = factory_->makeClientConnection(ServerKind::binmsg);
    // Port 0 names only the binary protocol's default port: the broker's
    // failure at port 0 says nothing, the first attempt's reason says why.
    BOOST_THROW_EXCEPTION(Exception(port == 0 ? firstReason : failure.what(), failure.errorCode()));
  }
}

// The forwarding calls from here on make no null check; they rely on the constructors and connect
// leaving a connection in inner_. Do not keep a pointer to that connection across a connect, which
// may destroy it.
bool AutoConnection::isConnected() { return inner_->isConnected(); }

std::int64_t AutoConnection::getIntegerData(const NodePath& path) {
  return inner_->getIntegerData(path);
}

void AutoConnection::disconnect() { inner_->disconnect(); }

bool AutoConnection::isKrtServer() const { return inner_->isKrtServer(); }

void AutoConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  inner_->setCancelCallback(std::move(callback));
}

void AutoConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  inner_->setProgressCallback(std::move(callback));
}

QVAPIVersion_enum AutoConnection::getApiLevel() { return inner_->getApiLevel(); }

void AutoConnection::updateDevices() { inner_->updateDevices(); }

void AutoConnection::disconnectDevice(const DeviceSerial& serial) {
  inner_->disconnectDevice(serial);
}

void AutoConnection::sync() { inner_->sync(); }

void AutoConnection::echoDevice(const DeviceSerial& serial) { inner_->echoDevice(serial); }

void AutoConnection::connectDevice(const DeviceSerial& serial, DeviceInterface interfaces,
                                   const std::string& parameters) {
  inner_->connectDevice(serial, interfaces, parameters);
}

std::vector<std::string> AutoConnection::listNodes(const NodePaths& paths, std::uint32_t flags) {
  return inner_->listNodes(paths, flags);
}

JsonString AutoConnection::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  return inner_->listNodesJson(paths, flags);
}

bool AutoConnection::hasHighLevelGetSupport() { return inner_->hasHighLevelGetSupport(); }

std::vector<std::unique_ptr<LazyNodeEvent>> AutoConnection::getNodes(const NodePaths& paths,
                                                                     std::uint32_t flags) {
  return inner_->getNodes(paths, flags);
}

// The buffer and its size are passed on unexamined; keeping within the size is up to the inner
// connection.
void AutoConnection::getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                               std::uint16_t valueType) {
  inner_->getSample(path, buffer, bufferSize, valueType);
}

double AutoConnection::getDoubleData(const NodePath& path) { return inner_->getDoubleData(path); }

std::complex<double> AutoConnection::getComplexData(const NodePath& path) {
  return inner_->getComplexData(path);
}

std::vector<std::uint8_t> AutoConnection::getBinaryData(const NodePath& path) {
  return inner_->getBinaryData(path);
}

std::optional<double> AutoConnection::setDoubleData(const NodePath& path, double value,
                                                    SetValueMode mode) {
  return inner_->setDoubleData(path, value, mode);
}

std::optional<std::complex<double>> AutoConnection::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return inner_->setComplexData(path, value, mode);
}

std::optional<std::int64_t> AutoConnection::setIntegerData(const NodePath& path,
                                                           std::int64_t value, SetValueMode mode) {
  return inner_->setIntegerData(path, value, mode);
}

std::optional<std::vector<std::uint8_t>> AutoConnection::setBinaryData(
    const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) {
  return inner_->setBinaryData(path, value, mode);
}

void AutoConnection::setStringData(const NodePath& path, const std::string& value,
                                   SetValueMode mode) {
  inner_->setStringData(path, value, mode);
}

bool AutoConnection::hasTransactionSupport() const { return inner_->hasTransactionSupport(); }

// The begin and the end must reach the same object, so no connect that could replace inner_ may
// come between them.
void AutoConnection::beginTransaction() { inner_->beginTransaction(); }

void AutoConnection::endTransaction() { inner_->endTransaction(); }

void AutoConnection::poll(QVEvent& event, std::chrono::milliseconds timeout) {
  inner_->poll(event, timeout);
}

void AutoConnection::pollWithYield(QVEvent& event, std::chrono::milliseconds timeout,
                                   ExecutionFlow& flow) {
  inner_->pollWithYield(event, timeout, flow);
}

void AutoConnection::setVector(const NodePath& path, const void* data,
                               QVVectorElementType_enum elementType, std::uint64_t elementCount,
                               SetValueMode mode) {
  inner_->setVector(path, data, elementType, elementCount, mode);
}

// Subscribed data comes back through poll on the same inner connection that took the subscription.
void AutoConnection::subscribe(const NodePath& path) { inner_->subscribe(path); }

std::vector<std::string> AutoConnection::unsubscribe(const NodePath& path) {
  return inner_->unsubscribe(path);
}

// The answer is the inner connection's own: after false, the caller must not wait for a reply with
// this tag.
bool AutoConnection::asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) {
  return inner_->asyncSubscribe(path, subscribe, tag);
}

void AutoConnection::getValueAsPollData(const NodePath& path) { inner_->getValueAsPollData(path); }

bool AutoConnection::asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) {
  return inner_->asyncGetValueAsPollData(path, tag);
}

// The answer depends on the kind that inner_ has now, and connect may change it; ask after
// connecting.
bool AutoConnection::requiresRevisionCheck() { return inner_->requiresRevisionCheck(); }

}  // namespace qvn
