// The node operations of the client session: each hands its record to the
// sink, then calls the connection with its set mode.

#include <boost/algorithm/string/case_conv.hpp>

#include <limits>

#include "foundation/exception.hpp"
#include "foundation/filesystem/mem_file.hpp"
#include "paths/device_interface.hpp"
#include "paths/device_serial.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

// Copies the bytes one for one, zero bytes included, because the string is built from the iterator
// pair and not from a C string. The byte setters use it for their records and getString for its
// result.
std::string asText(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

using TextRecord = GenericApiCommandInfo<std::string>;
using DoubleRecord = GenericApiCommandInfo<double>;
using IntRecord = GenericApiCommandInfo<std::int64_t>;
using ComplexRecord = GenericApiCommandInfo<std::complex<double>>;

// The most bytes programRt can take from one file. It is both the size of the buffer and the limit
// handed to writeBuffer, so the two cannot drift apart.
constexpr std::uint32_t kProgramBufferSize = 65535;

// Turns the code of a failed writeBuffer into the second sentence of programRt's message. Codes
// without a case, success included, end as the unknown error, so call it only after a failure.
std::string memFileProblem(QVResult_enum code) {
  switch (code) {
    case result::commandFailed:
      return "Syntax error in file.";
    case result::bufferTooSmall:
      return "Too long file.";
    case result::fileError:
      return "IO error.";
    default:
      return "Unknown file error.";
  }
}

}  // namespace

// The record goes out before the connection is called, so a set that throws in the connection has
// already been handed to the sink. The other setters keep this order.
void ClientSession::setDouble(const NodePath& path, double value) {
  record(DoubleRecord(LOG_SET_DOUBLE, path.str(), value));
  connection_->setDoubleData(path, value, SetValueMode::plain);
}

void ClientSession::setInt(const NodePath& path, std::int64_t value) {
  record(IntRecord(LOG_SET_INT, path.str(), value));
  connection_->setIntegerData(path, value, SetValueMode::plain);
}

void ClientSession::setComplex(const NodePath& path, const std::complex<double>& value) {
  record(ComplexRecord(LOG_SET_COMPLEX, path.str(), value));
  connection_->setComplexData(path, value, SetValueMode::plain);
}

// The record holds a full copy of the bytes as text. The size limit is checked afterwards in
// setByteImpl, so an array that is refused there has been recorded already.
void ClientSession::setByte(const NodePath& path, const std::vector<std::uint8_t>& value) {
  record(TextRecord(LOG_SET_BYTE, path.str(), asText(value)));
  setByteImpl(path, value, SetValueMode::plain);
}

void ClientSession::setString(const NodePath& path, const std::string& value) {
  record(TextRecord(LOG_SET_STRING, path.str(), value));
  connection_->setStringData(path, value, SetValueMode::plain);
}

// Returns the value the connection acknowledges, or the requested one when the answer is empty.
// Setting 0.3 with an acknowledged 0.25 returns 0.25; without an acknowledged value it returns
// 0.3.
double ClientSession::syncSetDouble(const NodePath& path, double value) {
  record(DoubleRecord(LOG_SYNC_SET_DOUBLE, path.str(), value));
  return connection_->setDoubleData(path, value, SetValueMode::synchronous).value_or(value);
}

// Works as syncSetDouble does: the caller gets the acknowledged integer and falls back to the one
// it passed in.
std::int64_t ClientSession::syncSetInt(const NodePath& path, std::int64_t value) {
  record(IntRecord(LOG_SYNC_SET_INT, path.str(), value));
  return connection_->setIntegerData(path, value, SetValueMode::synchronous).value_or(value);
}

// The vector is both input and output. The record must be made first, as it has to show the bytes
// that were asked for and not the acknowledged ones that may replace them.
void ClientSession::syncSetByte(const NodePath& path, std::vector<std::uint8_t>& value) {
  record(TextRecord(LOG_SET_BYTE, path.str(), asText(value)));
  // An empty answer leaves the caller's vector as it was; otherwise the acknowledged bytes are
  // moved in and may change its length.
  if (auto acknowledged = connection_->setBinaryData(path, value, SetValueMode::synchronous)) {
    value = std::move(*acknowledged);
  }
}

// Uses the synchronous mode but hands nothing back, so a caller who needs the stored text has to
// read it with getString.
void ClientSession::syncSetString(const NodePath& path, const std::string& value) {
  record(TextRecord(LOG_SET_STRING, path.str(), value));
  connection_->setStringData(path, value, SetValueMode::synchronous);
}

// The asynchronous setters share the record codes of the plain ones, so the log does not tell the
// two apart; only the mode passed to the connection differs. They take no tag and leave the
// request tracker alone.
void ClientSession::asyncSetDouble(const NodePath& path, double value) {
  record(DoubleRecord(LOG_SET_DOUBLE, path.str(), value));
  connection_->setDoubleData(path, value, SetValueMode::asynchronous);
}

void ClientSession::asyncSetInt(const NodePath& path, std::int64_t value) {
  record(IntRecord(LOG_SET_INT, path.str(), value));
  connection_->setIntegerData(path, value, SetValueMode::asynchronous);
}

void ClientSession::asyncSetByte(const NodePath& path, const std::vector<std::uint8_t>& value) {
  record(TextRecord(LOG_SET_BYTE, path.str(), asText(value)));
  setByteImpl(path, value, SetValueMode::asynchronous);
}

void ClientSession::asyncSetString(const NodePath& path, const std::string& value) {
  record(TextRecord(LOG_SET_STRING, path.str(), value));
  connection_->setStringData(path, value, SetValueMode::asynchronous);
}

// With transaction support the value is recorded as a list item and sent in transactional mode.
// Without it the call becomes a plain set with a plain record, so callers need not ask first.
// Record and mode have to change together, or the log would show another command than the one
// sent.
void ClientSession::transactionalSetDouble(const NodePath& path, double value) {
  if (connection_->hasTransactionSupport()) {
    record(NodeValListItem<double>(LOG_TRANSACTION_ITEM, path.str(), value));
    connection_->setDoubleData(path, value, SetValueMode::transactional);
    return;
  }
  record(DoubleRecord(LOG_SET_DOUBLE, path.str(), value));
  connection_->setDoubleData(path, value, SetValueMode::plain);
}

void ClientSession::transactionalSetInt(const NodePath& path, std::int64_t value) {
  if (connection_->hasTransactionSupport()) {
    record(NodeValListItem<std::int64_t>(LOG_TRANSACTION_ITEM, path.str(), value));
    connection_->setIntegerData(path, value, SetValueMode::transactional);
    return;
  }
  record(IntRecord(LOG_SET_INT, path.str(), value));
  connection_->setIntegerData(path, value, SetValueMode::plain);
}

// The fallback goes through setComplex, which makes its own record. Recording ahead of this check
// would therefore log the value twice on a connection without transactions.
void ClientSession::transactionalSetComplex(const NodePath& path,
                                            const std::complex<double>& value) {
  if (!connection_->hasTransactionSupport()) {
    setComplex(path, value);
    return;
  }
  record(NodeValListItem<std::complex<double>>(LOG_TRANSACTION_ITEM, path.str(), value));
  connection_->setComplexData(path, value, SetValueMode::transactional);
}

void ClientSession::transactionalSetByte(const NodePath& path,
                                         const std::vector<std::uint8_t>& value) {
  // Support is asked for once and the answer picks both the record code and the set mode, which
  // keeps the two in step.
  const bool transaction = connection_->hasTransactionSupport();
  record(TextRecord(transaction ? LOG_TRANSACTION_ITEM : LOG_SET_BYTE, path.str(), asText(value)));
  setByteImpl(path, value, transaction ? SetValueMode::transactional : SetValueMode::plain);
}

// As for complex values, setString does the recording in the fallback, so this method records only
// after the check.
void ClientSession::transactionalSetString(const NodePath& path, const std::string& value) {
  if (!connection_->hasTransactionSupport()) {
    setString(path, value);
    return;
  }
  record(TextRecord(LOG_TRANSACTION_ITEM, path.str(), value));
  connection_->setStringData(path, value, SetValueMode::transactional);
}

// The common end of the plain, asynchronous and transactional byte sets and of programRt. Its
// callers have made their record already; this adds the length limit and passes the mode on.
void ClientSession::setByteImpl(const NodePath& path, const std::vector<std::uint8_t>& value,
                                SetValueMode mode) {
  // The length must fit 32 bits: 4294967295 bytes pass, one more throws before the connection is
  // called.
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(ApiLengthException("Byte array of " + std::to_string(value.size()) +
                                             " bytes for node '" + path.str() + "'."));
  }
  connection_->setBinaryData(path, value, mode);
}

// The getters record the path alone, before the read, so the log shows that a value was asked for
// but not what came back.
double ClientSession::getDouble(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_DOUBLE, path.str()));
  return connection_->getDoubleData(path);
}

std::int64_t ClientSession::getInt(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_INT, path.str()));
  return connection_->getIntegerData(path);
}

std::complex<double> ClientSession::getComplex(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_COMPLEX, path.str()));
  return connection_->getComplexData(path);
}

std::vector<std::uint8_t> ClientSession::getByte(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_BYTE, path.str()));
  return connection_->getBinaryData(path);
}

// Text is fetched as binary data and converted, so zero bytes inside the value stay in the string.
std::string ClientSession::getString(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_STRING, path.str()));
  return asText(connection_->getBinaryData(path));
}

// Returns nothing: the connection is asked to supply the value as poll data, not as a result of
// this call.
void ClientSession::getAsEvent(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_AS_EVENT, path.str()));
  connection_->getValueAsPollData(path);
}

// Makes its own tag and ties it to the path in the request tracker. The tag is used up even when
// the connection returns false.
void ClientSession::asyncGetAsEvent(const NodePath& path) {
  const std::uint32_t tag = nextTag();
  record(BasicApiCommandInfo(LOG_GET_AS_EVENT, path.str()));
  // Only a request the connection accepted is tracked; a tracked entry for a refused one would
  // wait for an answer to a request that was not taken.
  if (connection_->asyncGetValueAsPollData(path, tag)) {
    requestTracker_.track(timeTracker_, RequestTracker::kGetAsEventCommand, path.str(), tag);
  }
}

// Here the caller chooses the tag and matches the answer itself, so nothing enters the request
// tracker and the connection's result is dropped.
void ClientSession::asyncGetAsEvent(const NodePath& path, std::uint32_t tag) {
  record(BasicApiCommandInfo(LOG_GET_AS_EVENT, path.str()));
  connection_->asyncGetValueAsPollData(path, tag);
}

std::vector<std::string> ClientSession::listNodes(const NodePaths& paths, std::uint32_t flags) {
  record(GenericApiCommandInfo<std::uint32_t>(LOG_LISTNODES, paths.str(), flags));
  return connection_->listNodes(paths, flags);
}

// Shares the record code of listNodes, so both forms look the same in the log.
JsonString ClientSession::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  record(GenericApiCommandInfo<std::uint32_t>(LOG_LISTNODES, paths.str(), flags));
  return connection_->listNodesJson(paths, flags);
}

void ClientSession::subscribe(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_SUBSCRIBE, path.str()));
  connection_->subscribe(path);
}

// One call can stop several subscriptions. The connection returns the paths that were stopped, and
// the processor then drops what it holds for them.
void ClientSession::unsubscribe(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_UNSUBSCRIBE, path.str()));
  std::vector<std::string> stopped = connection_->unsubscribe(path);
  // Lower-cased in place, since the session names its received nodes in lower case (see
  // eventToNode) and the connection's spelling may differ.
  for (std::string& stoppedPath : stopped) {
    boost::algorithm::to_lower(stoppedPath);
  }
  processor_.forgetPaths(stopped);
}

// Subscribing and unsubscribing are one connection call, told apart by the flag: true here, false
// in asyncUnsubscribe. The tag is the caller's own.
void ClientSession::asyncSubscribe(const NodePath& path, std::uint32_t tag) {
  record(BasicApiCommandInfo(LOG_SUBSCRIBE, path.str()));
  connection_->asyncSubscribe(path, true, tag);
}

void ClientSession::asyncUnsubscribe(const NodePath& path, std::uint32_t tag) {
  record(BasicApiCommandInfo(LOG_UNSUBSCRIBE, path.str()));
  connection_->asyncSubscribe(path, false, tag);
}

// Without transaction support this does nothing and records nothing. That fits the transactional
// setters, which then log plain sets that need no bracket around them.
void ClientSession::beginTransaction() {
  if (!connection_->hasTransactionSupport()) {
    return;
  }
  record(BeginTransactionInfo(LOG_TRANSACTION_BEGIN));
  connection_->beginTransaction();
}

// Makes the same check as beginTransaction, so on a connection without support both ends of the
// bracket vanish together.
void ClientSession::endTransaction() {
  if (!connection_->hasTransactionSupport()) {
    return;
  }
  record(BasicApiCommandInfo(LOG_TRANSACTION_END));
  connection_->endTransaction();
}

void ClientSession::sync() {
  record(BasicApiCommandInfo(LOG_SYNC));
  connection_->sync();
}

// Throws when the session is not connected; the command name appears only in the message. It must
// run before the record, so that a refused command stays out of the log.
void ClientSession::checkConnectedFor(const char* command) {
  if (!connection_->isConnected()) {
    BOOST_THROW_EXCEPTION(ApiConnectionException(std::string("Cannot run '") + command +
                                                 "' on a session that is not connected."));
  }
}

// A session without a connection makes this a silent no-op without a record, whereas connectDevice
// throws.
void ClientSession::updateDevices() {
  if (!connection_->isConnected()) {
    return;
  }
  record(BasicApiCommandInfo(LOG_UPDATE));
  connection_->updateDevices();
}

// The record takes device and interfaces as the caller wrote them, before they are parsed. The
// parameters are passed to the connection but not recorded.
void ClientSession::connectDevice(const std::string& device, const std::string& interfaces,
                                  const std::string& parameters) {
  checkConnectedFor("connectDevice");
  record(TextRecord(LOG_CONNECT_DEVICE, device, interfaces));
  connection_->connectDevice(DeviceSerial(device), parseDeviceInterface(interfaces), parameters);
}

void ClientSession::disconnectDevice(const std::string& device) {
  if (!connection_->isConnected()) {
    return;
  }
  record(BasicApiCommandInfo(LOG_DISCONNECT_DEVICE, device));
  connection_->disconnectDevice(DeviceSerial(device));
}

void ClientSession::echoDevice(const std::string& device) {
  record(BasicApiCommandInfo(LOG_ECHO_DEVICE));
  connection_->echoDevice(DeviceSerial(device));
}

// The weak pointer keeps nothing alive, so the caller has to hold the callback for as long as it
// is to be called. Setting it leaves no record.
void ClientSession::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  connection_->setCancelCallback(std::move(callback));
}

void ClientSession::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  connection_->setProgressCallback(std::move(callback));
}

// Reads the file into memory, asks the device how much room it has, and writes only if the program
// fits. The file comes first, so a bad file fails before the device is asked for anything.
void ClientSession::programRt(const std::string& deviceId, const std::string& fileName) {
  std::vector<std::uint8_t> buffer(kProgramBufferSize);
  std::int32_t used = 0;
  const QVResult_enum read = writeBuffer(fileName.c_str(), buffer.data(), kProgramBufferSize, &used);
  if (read != result::success) {
    BOOST_THROW_EXCEPTION(
        Exception("Can't read mem file " + fileName + ". " + memFileProblem(read)));
  }
  const NodePath path("/" + deviceId + "/cpus/0/program");
  // The same node serves twice: read as an integer it gives the available size, written as bytes
  // it takes the program. For a device id dev12 the path is /dev12/cpus/0/program. The read goes
  // through getInt and so leaves its own record.
  const std::int64_t available = getInt(path);
  // An exact fit is accepted: with 4096 bytes available, 4096 pass and 4097 throw.
  if (available < used) {
    BOOST_THROW_EXCEPTION(Exception("Program is too large. Available RAM size " +
                                    std::to_string(available) + "bytes, needed " +
                                    std::to_string(used) + "bytes."));
  }
  // Cuts the buffer from its full 65535 bytes down to what writeBuffer filled; otherwise the
  // unused zero bytes would be recorded and sent as part of the program.
  buffer.resize(static_cast<std::size_t>(used));
  record(TextRecord(LOG_SET_BYTE, path.str(), asText(buffer)));
  setByteImpl(path, buffer, SetValueMode::plain);
}

}  // namespace qvn
