#include "binmsg/binmsg_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

#include "binmsg/echo_generator.hpp"
#include "binmsg/hello.hpp"
#include "binmsg/io_session_raw.hpp"
#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"

namespace qvn::binmsg {
namespace {

constexpr const char* kDefaultHost = "localhost";
constexpr std::uint16_t kDefaultPort = 8005;
constexpr std::uint64_t kIncomingCheckInterval = 50;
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
  using boost::asio::ip::tcp;
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  const auto endpoints = resolver.resolve(tcp::v4(), host.empty() ? kDefaultHost : host,
                                          std::to_string(port == 0 ? kDefaultPort : port));
  if (endpoints.empty()) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("No IPv4 address for '" + host + "'."));
  }
  try {
    session_ = std::make_unique<IoSessionRaw>(endpoints.begin()->endpoint(), sessionLimits_);
  } catch (const QVSocketException&) {
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
}

void BinmsgConnection::exchangeHello(QVAPIVersion_enum level) {
  Version server;
  krtServer_ = respondToHelloMsg(*session_, level, server);
  const SequenceHandle answer = pollAndWaitForMsgRef(0, limits_.reply);
  checkBinaryHelloMsg(*answer);
  tracker_->update();
  pendingDataLimit_.restart();
  setCapabilities(server);
}

void BinmsgConnection::setCapabilities(const Version& server) {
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

void BinmsgConnection::disconnect() { closeSession(); }

// The queue points into the session's buffers, so it goes with the session.
void BinmsgConnection::closeSession() {
  loseSession();
  queue_.clear();
  errorCursor_ = SequenceCursor();
  replyCursor_ = SequenceCursor();
  pollCursor_ = SequenceCursor();
}

// The capabilities belong to the server that is left. The queue stays: a
// call that loses the link may still hold some of its messages.
void BinmsgConnection::loseSession() {
  session_.reset();
  apiLevel_ = QV_API_LEVEL_1;
  assemblers_.clear();
  krtServer_ = false;
  transactionSupport_ = false;
  secondTransactionForm_ = false;
  highLevelGetSupport_ = false;
  acknowledgedValues_ = false;
  unawaited_.reset();
}

void BinmsgConnection::checkConnected() const {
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
  const std::uint16_t reference = references_.take();
  unawaited_[reference] = !awaited;
  return reference;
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

void BinmsgConnection::receive() {
  guardSession([&] { session_->receive(queue_); });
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
