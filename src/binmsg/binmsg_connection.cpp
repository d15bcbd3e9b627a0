#include "binmsg/binmsg_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <new>
#include <utility>

#include "binmsg/echo_generator.hpp"
#include "binmsg/hello.hpp"
#include "binmsg/io_session_raw.hpp"
#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"
#include "foundation/time/time_utils.hpp"

namespace qvn::binmsg {
namespace {

constexpr const char* kDefaultHost = "localhost";
constexpr std::uint16_t kDefaultPort = 8005;
constexpr std::uint64_t kIncomingCheckInterval = 50;
constexpr std::uint32_t kHelloAnswerLimit = 0x10000;
constexpr std::uint16_t kReferencesAhead = 16;
// Every reference but 0; requests nobody waits for leave 16 of them free.
constexpr std::size_t kReferenceCount = 65535;
constexpr std::size_t kUnawaitedReferences = kReferenceCount - 16;
constexpr std::chrono::milliseconds kSocketWait{1};
constexpr const char* kDevicePrefix = "dev";

const Version kTransactionsFrom(0, 0, 63300);
const Version kAcknowledgedValuesFrom(22, 2, 0);
const Version kSecondTransactionFormFrom(22, 4, 0);

}  // namespace

BinmsgConnection::BinmsgConnection(const BinmsgTimeLimits& limits, TimeTracker::Clock clock,
                                   const SessionLimits& sessionLimits)
    : limits_(limits),
      clock_(std::move(clock)),
      sessionLimits_(sessionLimits),
      tracker_(TimeTracker::create(clock_)),
      pendingDataLimit_(tracker_, limits_.pendingData),
      incomingCheck_(tracker_, limits_.incomingCheck, kIncomingCheckInterval) {}

BinmsgConnection::~BinmsgConnection() {
  try {
    disconnect();
  } catch (...) {
    logException(std::current_exception(), "BinmsgConnection dtor");
  }
}

std::unique_ptr<ClientConnection> BinmsgConnection::clone() const {
  return std::make_unique<BinmsgConnection>(limits_, clock_, sessionLimits_);
}

void BinmsgConnection::verifySupportedApiLevel(QVAPIVersion_enum level) {
  switch (level) {
    case QV_API_LEVEL_0:
    case QV_API_LEVEL_1:
    case QV_API_LEVEL_4:
    case QV_API_LEVEL_5:
    case QV_API_LEVEL_6:
      return;
  }
  BOOST_THROW_EXCEPTION(ApiLevelException());
}

void BinmsgConnection::connect(const std::string& host, std::uint16_t port,
                               QVAPIVersion_enum level) {
  verifySupportedApiLevel(level);
  createSocket(host, port);
  apiLevel_ = level;
  try {
    exchangeHello(level);
  } catch (const ApiServerException&) {
    // The server's refusal keeps its class, so that it is not taken for a
    // peer that speaks another protocol.
    closeSession();
    throw;
  } catch (const ClientException& e) {
    closeSession();
    BOOST_THROW_EXCEPTION(ClientException(e));
  } catch (...) {
    closeSession();
    throw;
  }
}

void BinmsgConnection::createSocket(const std::string& host, std::uint16_t port) {
  closeSession();
  closedForWantOfMemory_ = false;
  const std::string name = host.empty() ? kDefaultHost : host;
  const std::uint16_t target = port == 0 ? kDefaultPort : port;
  // A failure names the port that was tried, and why it was that one.
  const std::string where = "'" + name + ":" + std::to_string(target) + "'" +
                            (port == 0 ? " (port 0 stands for the default port)" : "");
  SessionLimits sessionLimits = sessionLimits_;
  sessionLimits.connect = limits_.connect;
  using boost::asio::ip::tcp;
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  // A name that does not resolve is the caller's to fix, not a server's
  // failure: the resolver's error passes on, so that no other protocol is
  // tried on it.
  const auto endpoints = resolver.resolve(tcp::v4(), name, std::to_string(target));
  if (endpoints.empty()) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("No IPv4 address for '" + name + "'."));
  }
  try {
    session_ = std::make_unique<IoSessionRaw>(endpoints.begin()->endpoint(), sessionLimits);
    session_->dropRepliesWhere(
        [this](std::uint16_t reference) { return !isKnownReference(reference); });
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // The socket's own reason tells a refused port from an unreachable host.
    BOOST_THROW_EXCEPTION(
        ApiConnectionException("Connecting to " + where + " failed: " + e.what()));
  }
}

void BinmsgConnection::exchangeHello(QVAPIVersion_enum level) {
  Version server;
  krtServer_ = respondToHelloMsg(*session_, level, server);
  // The answer is a version or an error text: nothing large is taken before
  // the server is known.
  session_->limitMessageLength(kHelloAnswerLimit);
  {
    const SequenceHandle answer = pollAndWaitForMsgRef(0, limits_.reply);
    checkBinaryHelloMsg(*answer);
  }
  session_->limitMessageLength(sessionLimits_.maxMessageLength);
  tracker_->update();
  pendingDataLimit_.restart();
  setCapabilities(server);
}

// A server gets only what it supports: one without transactions would
// refuse the sets it never took in a transaction.
void BinmsgConnection::setCapabilities(const Version& server) {
  transactionSupport_ = false;
  secondTransactionForm_ = false;
  endRequest_.clear();
  highLevelGetSupport_ = false;
  acknowledgedValues_ = false;
  if (krtServer_ || !(server < kAcknowledgedValuesFrom)) {
    acknowledgedValues_ = true;
  } else {
    logging::LogRecord(logging::warning)
        << "Data Server does not return acknowledged values for syncSet.";
  }
  if (krtServer_) {
    return;
  }
  if (server < kTransactionsFrom) {
    logging::LogRecord(logging::warning)
        << "Data Server without support of transactions and high-level get.";
    return;
  }
  transactionSupport_ = true;
  highLevelGetSupport_ = true;
  secondTransactionForm_ = !(server < kSecondTransactionFormFrom);
}

void BinmsgConnection::disconnect() {
  closeSession();
  closedForWantOfMemory_ = false;
}

// The queue points into the session's buffers, so it goes with the session.
void BinmsgConnection::closeSession() {
  loseSession();
  queue_.clear();
  lostSession_.reset();
  pendingLoss_ = nullptr;
  errorCursor_ = SequenceCursor();
  replyCursor_ = SequenceCursor();
  pollCursor_ = SequenceCursor();
  screenCursor_ = SequenceCursor();
}

// The capabilities stay, so that a call on the closed connection takes the
// same road as before and is refused there. The queue stays, and the buffers
// it points into: a call that loses the link may still hold some of its
// messages, and polls hand over the data that arrived before.
void BinmsgConnection::loseSession() {
  if (session_) {
    closedForWantOfMemory_ = session_->closedForWantOfMemory();
    lostSession_ = std::move(session_);
  }
  apiLevel_ = QV_API_LEVEL_1;
  assemblers_.clear();
  krtServer_ = false;
  unawaited_.reset();
  transactionalSets_.clear();
  transactionRefusals_.clear();
  issued_.reset();
  inFlight_.reset();
  inFlightCount_ = 0;
  taggedRequests_.clear();
}

void BinmsgConnection::checkConnected() const {
  if (!session_ && closedForWantOfMemory_) {
    throwClosedAfter(std::bad_alloc().what());
  }
  if (!session_) {
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
}

void BinmsgConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  cancelCallback_ = std::move(callback);
}

void BinmsgConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  progressCallback_ = std::move(callback);
}

std::vector<std::uint8_t>& BinmsgConnection::message() { return session_->messageBuffer(); }

std::uint16_t BinmsgConnection::takeReference(bool awaited) {
  if (inFlightCount_ >= kReferenceCount) {
    // The request composed for the reference does not go out.
    message().clear();
    BOOST_THROW_EXCEPTION(ApiLengthException(
        "Every request reference awaits its reply; no request can be sent before one comes."));
  }
  std::uint16_t reference = references_.take();
  while (inFlight_[reference]) {
    reference = references_.take();
  }
  unawaited_[reference] = !awaited;
  issued_[reference] = true;
  inFlight_[reference] = true;
  ++inFlightCount_;
  return reference;
}

void BinmsgConnection::makeRoomForUnawaited(SetValueMode effective, const NodePath& path) {
  if (inFlightCount_ < kUnawaitedReferences) {
    return;
  }
  receive(std::nullopt);
  if (effective != SetValueMode::transactional) {
    Timeout deadline(tracker_, limits_.reply);
    while (inFlightCount_ >= kUnawaitedReferences && !deadline.isExpired()) {
      waitForData();
      receive(std::nullopt);
      tracker_->update();
    }
  }
  if (inFlightCount_ < kUnawaitedReferences) {
    return;
  }
  const std::string pending = std::to_string(inFlightCount_);
  if (effective == SetValueMode::transactional) {
    BOOST_THROW_EXCEPTION(ApiLengthException(
        "The set of '" + path.str() + "' is refused: the transaction already holds " + pending +
        " requests, whose replies come only at its end. End the transaction and set the "
        "remaining nodes in another one."));
  }
  BOOST_THROW_EXCEPTION(ApiLengthException("The set of '" + path.str() + "' is refused: " +
                                           pending + " requests still await their replies."));
}

// A failed session cannot be used again: drop it so that the caller sees the
// connection as lost and may connect anew.
template <class F>
void BinmsgConnection::guardSession(F&& operation) {
  try {
    operation();
  } catch (const QVIOException&) {
    loseSession();
    throw;
  }
}

void BinmsgConnection::send(MessageType type, std::uint16_t reference) {
  guardSession([&] { session_->transfer(typeCode(type), reference); });
}

void BinmsgConnection::flush() {
  guardSession([&] { session_->flush(); });
}

void BinmsgConnection::receive(Reference keep) {
  checkConnected();
  guardSession([&] { session_->receive(queue_); });
  screenArrivals(keep);
}

// A reference taken since connecting, or one of the few to be taken next:
// a scripted peer may queue its replies ahead of the requests.
bool BinmsgConnection::isKnownReference(std::uint16_t reference) const {
  const auto ahead = static_cast<std::uint16_t>(reference - references_.peek());
  return issued_[reference] || ahead < kReferencesAhead;
}

// A reply frees its reference. Nobody reads the replies of requests nobody
// waits for, but their errors: the rest is used up at once, so that a later
// request with the same reference never takes one for its own. Replies to
// references no request carried were dropped on arrival and are counted
// here; pending data beyond the byte limit is dropped.
void BinmsgConnection::screenArrivals(Reference keep) {
  screenCursor_.resync(queue_);
  while (screenCursor_.hasMore(queue_.size())) {
    SessionRawSequence& message = queue_[screenCursor_.index()];
    screenCursor_.advance();
    const std::uint16_t reference = message.reference();
    if (reference == 0) {
      continue;
    }
    if (inFlight_[reference]) {
      inFlight_[reference] = false;
      --inFlightCount_;
    }
    if (unawaited_[reference] && message.type() != typeCode(MessageType::error) &&
        message.isAvailable()) {
      screenTransactionalAck(message);
      message.markProcessed();
    }
  }
  const std::uint64_t stray = session_ ? session_->takeDroppedReplies() : 0;
  if (stray > 0) {
    strayReplies_ += stray;
    droppedMessages_ += stray;
    // One record per doubling, so that a flood does not flood the log too.
    if (strayReplies_ >= 2 * strayLogged_) {
      strayLogged_ = strayReplies_;
      logging::LogRecord(logging::warning)
          << "Dropped " << strayReplies_ << " replies to references that no request carried.";
    }
  }
  if (session_ && session_->heldBytes() > limits_.pendingDataBytes) {
    dropPendingData(true, keep, "byte limit");
  }
}

std::size_t BinmsgConnection::heldBytes() const { return session_ ? session_->heldBytes() : 0; }

std::uint64_t BinmsgConnection::receivedBytes() const {
  return session_ ? session_->receivedBytes() : 0;
}

std::size_t BinmsgConnection::receiveBufferCount() const {
  return session_ ? session_->receiveBufferCount() : 0;
}

void BinmsgConnection::waitForData() {
  checkConnected();
  threading::checkInterruption();
  guardSession([&] { session_->waitForTransfer(kSocketWait); });
}

void BinmsgConnection::waitForData(ExecutionFlow& flow) {
  checkConnected();
  if (!session_->hasArrivals()) {
    flow.awaitReadable(session_->nativeHandle(), kSocketWait.count());
  }
}

bool BinmsgConnection::wouldBlock() {
  bool blocked = false;
  guardSession([&] { blocked = session_->wouldBlock(); });
  return blocked;
}

SequenceHandle BinmsgConnection::request(MessageType type, std::chrono::milliseconds limit) {
  const std::uint16_t reference = takeReference(true);
  send(type, reference);
  flush();
  return pollAndWaitForMsgRef(reference, limit);
}

void BinmsgConnection::command(MessageType type, MessageType expected,
                               std::chrono::milliseconds limit) {
  const SequenceHandle reply = request(type, limit);
  if (reply->type() != typeCode(expected)) {
    reportCommandError(*reply);
  }
}

SetValueMode BinmsgConnection::effectiveMode(SetValueMode mode) const {
  // The older server family has no transactions.
  return krtServer_ && mode == SetValueMode::transactional ? SetValueMode::plain : mode;
}

void BinmsgConnection::connectDevice(const DeviceSerial& serial, DeviceInterface interfaces,
                                     const std::string& parameters) {
  checkConnected();
  buildConnectDeviceRequest(message(), serial.toLowercaseString(),
                            deviceInterfaceToString(interfaces), parameters);
  command(MessageType::connectDevice, MessageType::deviceConnected, limits_.device);
}

void BinmsgConnection::disconnectDevice(const DeviceSerial& serial) {
  checkConnected();
  buildDisconnectDeviceRequest(message(), serial.toLowercaseString());
  command(MessageType::disconnectDevice, MessageType::deviceDisconnected, limits_.device);
}

void BinmsgConnection::updateDevices() {
  checkConnected();
  command(MessageType::rescanDevices, MessageType::rescanAck, limits_.reply);
}

void BinmsgConnection::sync() {
  checkConnected();
  if (krtServer_) {
    std::vector<std::string> devices;
    for (std::string& name : listNodes(NodePaths(std::string()), 0)) {
      if (name.rfind(kDevicePrefix, 0) == 0) {
        devices.push_back(std::move(name));
      }
    }
    echoDevices(std::move(devices));
    return;
  }
  command(MessageType::sync, MessageType::synced, limits_.sync);
  dropPendingData(false, std::nullopt);
}

void BinmsgConnection::echoDevice(const DeviceSerial& serial) {
  checkConnected();
  if (krtServer_) {
    echoDevices({serial.toLowercaseString()});
    return;
  }
  command(MessageType::sync, MessageType::synced, limits_.sync);
  dropPendingData(false, std::nullopt);
}

void BinmsgConnection::echoDevices(std::vector<std::string> devices) {
  const std::uint32_t value = drawEchoValue();
  for (const std::string& device : devices) {
    changeSubscription(NodePath("/" + device + "/status/echoread"), true);
    makeRoomForUnawaited(SetValueMode::asynchronous, NodePath("/" + device + "/status/echowrite"));
    buildSetIntegerRequest(message(), NodePath("/" + device + "/status/echowrite").str(), value);
    send(MessageType::setInteger, takeReference(false));
    flush();
  }
  waitResponseKrt(devices, value);
  for (const std::string& device : devices) {
    changeSubscription(NodePath("/" + device + "/status/echoread"), false);
  }
  sleepMilliseconds(limits_.echoSettle.count());
}

}  // namespace qvn::binmsg
