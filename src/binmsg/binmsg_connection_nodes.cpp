/*
 * Carries out single-node gets and sets, multi-node gets, transactions and block-wise vector
 * uploads over one session to the data server. A call builds its request in the shared message()
 * buffer, takes a reference, sends, and matches the replies by that reference: first an
 * acknowledgement, then, for most gets and sets, a data message that readDataHead splits into
 * header and values. The set mode decides whether a call waits. Transactional sets return at once;
 * screenTransactionalAck collects their refusals, and endTransaction throws the first of them.
 * Thus beginTransaction comes before the sets and endTransaction after them.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>

#include "binmsg/binmsg_connection.hpp"
#include "binmsg/binmsg_lazy_node_event.hpp"
#include "binmsg/io_session_raw.hpp"
#include "binmsg/payload_reader.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"

namespace qvn::binmsg {

// A numeric value as the server sent it.
struct BinmsgConnection::NumericReply {
  std::variant<double, std::int64_t, std::complex<double>> value;
};

namespace {

// Upper bound for the element data in one block; setVector divides it by the element size, so
// 8-byte elements travel 128 to a block.
constexpr std::size_t kVectorBlockBytes = 1024;
// The command a server names in its reply to a tagged get.
constexpr std::uint16_t kGetAsEventCommand = 6;
// Never reserve more for a node count than a reply could plausibly carry.
constexpr std::uint32_t kMaxReservedNodes = 4096;

// Status words of a byte-array set's acknowledgement, read by checkBytesSetStatus. The value 2 has
// no name here and ends, like other unlisted values, in ApiInternalException.
constexpr std::uint32_t kStatusNotFound = 0;
constexpr std::uint32_t kStatusDone = 1;
constexpr std::uint32_t kStatusInvalidKeyword = 3;
constexpr std::uint32_t kStatusTypeMismatch = 4;

const char* const kComplexNodeText =
    "' with set double or integer is not supported. Use "
    "setComplex instead.";

// Header of a data message plus the bounds of its values. The two cursors point into the message's
// payload and own nothing, so the reply handle must outlive the head; callers keep it in a local
// variable for that reason.
struct DataHead {
  std::uint16_t dataType;
  std::uint32_t count;
  std::string path;
  PayloadCursor values;
  PayloadCursor end;
};

// The fields lie in this order on the wire, and each read moves the cursor on, so the reads can't
// be swapped. What remains after the path is the values.
DataHead readDataHead(const SessionRawSequence& message) {
  PayloadCursor cursor = message.payload();
  const PayloadCursor end = message.payloadEnd();
  DataHead head;
  head.dataType = readUint16(cursor, end);
  head.count = readUint32(cursor, end);
  head.path = readString(cursor, end);
  head.values = cursor;
  head.end = end;
  return head;
}

// Works on a copy of the cursor, so the head stays at its first value and can be read again.
template <class T>
T firstValue(const DataHead& head) {
  PayloadCursor cursor = head.values;
  return readValue<T>(cursor, head.end);
}

// The uint32 at the start of an acknowledgement.
std::uint32_t acknowledgementWord(const SessionRawSequence& message) {
  PayloadCursor cursor = message.payload();
  return readUint32(cursor, message.payloadEnd());
}

// The refusal that the status word of a byte-array set's acknowledgement
// reports, thrown; nothing for a set done.
void checkBytesSetStatus(std::uint32_t status, const std::string& path, const void* bytes,
                         std::size_t size) {
  switch (status) {
    case kStatusNotFound:
      BOOST_THROW_EXCEPTION(ApiNotFoundException(path));
    case kStatusDone:
      return;
    case kStatusInvalidKeyword:
      BOOST_THROW_EXCEPTION(
          ApiInvalidKeywordException(std::string(static_cast<const char*>(bytes), size)));
    // The keyword refusal above quotes the bytes that were sent, whereas this one and the
    // not-found case name the path.
    case kStatusTypeMismatch:
      BOOST_THROW_EXCEPTION(ApiTypeMismatchException(path));
    default:
      BOOST_THROW_EXCEPTION(ApiInternalException());
  }
}

// Reads the acknowledgement word as a count, where zero means that no node matched the path. Other
// counts are returned, because checkBytesReply uses the number to know how many data replies
// follow.
std::uint32_t handleCommandStatus(const SessionRawSequence& acknowledgement, const NodePath& path) {
  const std::uint32_t count = acknowledgementWord(acknowledgement);
  if (count == 0) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path.str()));
  }
  return count;
}

// Steps over a leading 64-bit word and reads the value behind it. The cursor is taken by value, so
// the caller's position does not move.
template <class T>
T readAfterTimestamp(PayloadCursor cursor, PayloadCursor end) {
  readValue<std::uint64_t>(cursor, end);
  return readValue<T>(cursor, end);
}

// Complex values also start with a 64-bit word that is skipped. The real part is read in its own
// statement first, since both reads advance the same cursor and the real part lies before the
// imaginary one.
std::complex<double> readComplex(PayloadCursor cursor, PayloadCursor end) {
  readValue<std::uint64_t>(cursor, end);
  const double real = readValue<double>(cursor, end);
  return {real, readValue<double>(cursor, end)};
}

std::vector<std::uint8_t> readBytes(PayloadCursor cursor, PayloadCursor end) {
  const std::uint32_t size = readUint32(cursor, end);
  // Compares the stated size with the bytes left before any pointer is formed from it: a size of 5
  // with 3 bytes left is reported as corrupted data instead of being read past the payload.
  if (static_cast<std::size_t>(end - cursor) < size) {
    reportCorruptedData();
  }
  return std::vector<std::uint8_t>(cursor, cursor + size);
}

// The first value of a numeric data message of a type the caller accepted.
BinmsgConnection::NumericReply readNumericValue(const DataHead& head) {
  BinmsgConnection::NumericReply reply;
  switch (head.dataType) {
    case QV_VALUE_TYPE_DOUBLE_DATA:
      reply.value = firstValue<double>(head);
      break;
    case QV_VALUE_TYPE_INTEGER_DATA:
      reply.value = firstValue<std::int64_t>(head);
      break;
    case QV_VALUE_TYPE_DOUBLE_DATA_TS:
      reply.value = readAfterTimestamp<double>(head.values, head.end);
      break;
    case QV_VALUE_TYPE_INTEGER_DATA_TS:
      reply.value = readAfterTimestamp<std::int64_t>(head.values, head.end);
      break;
    // Stands for the complex type. Callers check the type beforehand, so an unknown type must not
    // get this far, or its bytes would be read as a complex number.
    default:
      reply.value = readComplex(head.values, head.end);
      break;
  }
  return reply;
}

// Converts an integer reply to double, which is exact up to 2^53 in magnitude; 9007199254740993
// becomes 9007199254740992. A complex reply would make std::get throw, but getNumeric lets none
// through.
double asDouble(const BinmsgConnection::NumericReply& reply) {
  if (const auto* integer = std::get_if<std::int64_t>(&reply.value)) {
    return static_cast<double>(*integer);
  }
  return std::get<double>(reply.value);
}

// The counterpart for integer gets: a node that answers with a double is converted through
// truncateToInt64 rather than refused.
std::int64_t asInteger(const BinmsgConnection::NumericReply& reply) {
  if (const auto* real = std::get_if<double>(&reply.value)) {
    return truncateToInt64(*real);
  }
  return std::get<std::int64_t>(reply.value);
}

// Gives nothing both when there is no reply and when the reply holds another type than T, so no
// conversion between numeric types takes place for sets.
template <class T>
std::optional<T> valueOf(const std::optional<BinmsgConnection::NumericReply>& reply) {
  if (!reply) {
    return std::nullopt;
  }
  const T* value = std::get_if<T>(&reply->value);
  return value ? std::optional<T>(*value) : std::nullopt;
}

// Names the data type that a set's reply must have for its value to be handed back. Everything but
// the double and integer sets counts as complex.
std::uint32_t setValueType(MessageType plain) {
  switch (plain) {
    case MessageType::setDouble:
      return QV_VALUE_TYPE_DOUBLE_DATA;
    case MessageType::setInteger:
      return QV_VALUE_TYPE_INTEGER_DATA;
    default:
      return QV_VALUE_TYPE_COMPLEX_DATA;
  }
}

// Keeps an empty vector from dividing zero by zero; the caller chooses what an empty upload
// reports. For example, 128 of 512 elements give 0.25.
double sentFraction(std::uint64_t sent, std::uint64_t total, double whenEmpty) {
  return total == 0 ? whenEmpty : static_cast<double>(sent) / static_cast<double>(total);
}

}  // namespace

// Runs the exchange shared by the single-value gets. Both the acknowledgement and the data message
// carry the request's reference, and the acknowledgement's count is checked first, so an unknown
// path throws ApiNotFoundException instead of waiting for data that would not come.
SequenceHandle BinmsgConnection::getReply(const NodePath& path) {
  checkConnected();
  buildPathRequest(message(), path.str());
  const std::uint16_t reference = takeReference(true);
  send(MessageType::getValue, reference);
  flush();
  const SequenceHandle acknowledgement = expectReply(reference, MessageType::getAck, limits_.reply);
  handleCommandStatus(*acknowledgement, path);
  return expectReply(reference, MessageType::data, limits_.reply);
}

// Accepts double and integer replies, with or without a leading timestamp, and checks the type
// before the count. Complex replies are refused here, which is what lets asDouble and asInteger
// treat the result as one of two types.
BinmsgConnection::NumericReply BinmsgConnection::getNumeric(const NodePath& path) {
  const SequenceHandle reply = getReply(path);
  const DataHead head = readDataHead(*reply);
  switch (head.dataType) {
    case QV_VALUE_TYPE_DOUBLE_DATA:
    case QV_VALUE_TYPE_INTEGER_DATA:
    case QV_VALUE_TYPE_DOUBLE_DATA_TS:
    case QV_VALUE_TYPE_INTEGER_DATA_TS:
      break;
    default:
      BOOST_THROW_EXCEPTION(Exception("Illegal data type during processing of get command data."));
  }
  if (head.count != 1) {
    BOOST_THROW_EXCEPTION(Exception("A get command should only return a single value."));
  }
  return readNumericValue(head);
}

double BinmsgConnection::getDoubleData(const NodePath& path) { return asDouble(getNumeric(path)); }

std::int64_t BinmsgConnection::getIntegerData(const NodePath& path) {
  return asInteger(getNumeric(path));
}

std::complex<double> BinmsgConnection::getComplexData(const NodePath& path) {
  const SequenceHandle reply = getReply(path);
  const DataHead head = readDataHead(*reply);
  if (head.dataType != QV_VALUE_TYPE_COMPLEX_DATA) {
    BOOST_THROW_EXCEPTION(
        Exception("Illegal data type during processing of complex get command data. Complex "
                  "data is only supported for complex node types."));
  }
  if (head.count != 1) {
    BOOST_THROW_EXCEPTION(Exception("A get command should only return a single value."));
  }
  return readComplex(head.values, head.end);
}

std::vector<std::uint8_t> BinmsgConnection::getBinaryData(const NodePath& path) {
  const SequenceHandle reply = getReply(path);
  const DataHead head = readDataHead(*reply);
  // A separate cursor, because the timestamped form has 64 bits to step over before the size word
  // that readBytes expects.
  PayloadCursor values = head.values;
  if (head.dataType == QV_VALUE_TYPE_BYTE_ARRAY_TS) {
    readValue<std::uint64_t>(values, head.end);
  } else if (head.dataType != QV_VALUE_TYPE_BYTE_ARRAY) {
    BOOST_THROW_EXCEPTION(Exception("Illegal data type of reply of binary get command."));
  }
  if (head.count != 1) {
    BOOST_THROW_EXCEPTION(Exception("The binary get command should only return a single value."));
  }
  return readBytes(values, head.end);
}

// Copies the raw value bytes into the caller's buffer without conversion, so the type must match
// exactly. The buffer must hold bufferSize bytes; a payload with fewer is reported as corrupted,
// and bytes beyond that size are ignored.
void BinmsgConnection::getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                                 std::uint16_t valueType) {
  const SequenceHandle reply = getReply(path);
  const DataHead head = readDataHead(*reply);
  // A node of another type is reported the same way as a missing one.
  if (head.dataType != valueType || head.count != 1) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(path.str()));
  }
  if (static_cast<std::uint64_t>(head.end - head.values) < bufferSize) {
    reportCorruptedData();
  }
  std::memcpy(buffer, head.values, bufferSize);
}

// Requests many nodes at once. The server answers with a node count, then one data or error
// message for each result, then an end message, all under the same reference.
std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::getNodes(const NodePaths& paths,
                                                                       std::uint32_t flags) {
  checkConnected();
  buildPathListRequest(message(), paths.str(), flags);
  const std::uint16_t reference = takeReference(true);
  send(MessageType::getNodes, reference);
  flush();
  SequenceHandle countReply;
  // If not even the count arrives in time, the server is told to give up the request. The cancel
  // message names the old reference in its body and travels under a new one; the caller still gets
  // the original timeout.
  try {
    countReply = pollAndWaitForMsgRef(reference, limits_.reply);
  } catch (const ApiTimeoutException&) {
    buildCancelRequest(message(), reference);
    send(MessageType::cancel, takeReference(true));
    flush();
    throw;
  }
  if (countReply->type() != typeCode(MessageType::nodeCount)) {
    reportCommandError(*countReply);
  }
  std::vector<std::unique_ptr<LazyNodeEvent>> result;
  // The count is a hint for the allocation and does not steer the loop below. A stated count of
  // 100000 reserves 4096 entries, and the vector grows from there if more arrive.
  result.reserve(std::min(acknowledgementWord(*countReply), kMaxReservedNodes));
  // One scratch object is shared by all events of this call, each holding a reference to it.
  const auto scratch = std::make_shared<DecodeScratch>();
  bool failed = false;
  for (;;) {
    const SequenceHandle reply = pollAndWaitForMsgRef(reference, limits_.reply);
    switch (static_cast<MessageType>(reply->type())) {
      case MessageType::data:
        result.push_back(std::make_unique<BinmsgLazyNodeEvent>(*reply, scratch));
        break;
      case MessageType::error: {
        PayloadCursor cursor = reply->payload();
        const std::uint16_t code = readUint16(cursor, reply->payloadEnd());
        std::string path = readString(cursor, reply->payloadEnd());
        // Lowers ASCII letters alone, independent of the locale, so the bytes of other characters
        // in the path stay as they are.
        std::transform(path.begin(), path.end(), path.begin(), [](char c) {
          return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        logging::LogRecord(logging::error)
            << "Getting node '" << path << "' failed with error " << code << ".";
        // A failed node does not end the loop: the remaining replies are still read up to the end
        // message, and the call throws then. The nodes that did arrive are dropped with the
        // exception.
        failed = true;
        break;
      }
      case MessageType::nodesEnd:
        if (failed) {
          BOOST_THROW_EXCEPTION(
              Exception("Getting one or more nodes from the data server failed. Refer to the log "
                        "file for details."));
        }
        return result;
      default:
        BOOST_THROW_EXCEPTION(
            Exception("Unexpected message from the data server while getting node data."));
    }
  }
}

// Asks for the value to be delivered as poll data, so it waits for the acknowledgement and returns
// no value itself.
void BinmsgConnection::getValueAsPollData(const NodePath& path) {
  checkConnected();
  buildPathRequest(message(), path.str());
  const std::uint16_t reference = takeReference(true);
  send(MessageType::getAsPollData, reference);
  flush();
  tracker_->update();
  // Restarted with each request. takeVectorReplies drops pending data once this limit has expired.
  pendingDataLimit_.restart();
  const SequenceHandle acknowledgement = expectReply(reference, MessageType::getAck, limits_.reply);
  handleCommandStatus(*acknowledgement, path);
}

// Returns true when a tagged request is under way and its outcome is still open. With krtServer_
// set, the get is done in place, acknowledgement included, and false tells the caller that no
// tagged reply will follow.
bool BinmsgConnection::asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) {
  if (krtServer_) {
    getValueAsPollData(path);
    return false;
  }
  checkConnected();
  buildTaggedRequest(message(), path.str(), tag);
  // Sent with reference 0: the tag identifies the reply, and noteTaggedRequest records it with the
  // path.
  send(MessageType::taggedGetAsPollData, 0);
  flush();
  noteTaggedRequest(tag, kGetAsEventCommand, path);
  return true;
}

// Common path of the three numeric sets; build writes the request for the type at hand. Plain and
// synchronous sets wait for the server's reply, other modes return nothing, and a transactional
// set also skips the flush.
template <class Build>
std::optional<BinmsgConnection::NumericReply> BinmsgConnection::setNumeric(
    const NodePath& path, MessageType plain, MessageType synchronous, std::uint32_t valueType,
    SetValueMode mode, const Build& build) {
  checkConnected();
  const SetValueMode effective = effectiveMode(mode);
  const bool awaited = effective == SetValueMode::plain || effective == SetValueMode::synchronous;
  if (!awaited) {
    makeRoomForUnawaited(effective, path);
  }
  build(message());
  const std::uint16_t reference = takeReference(awaited);
  send(effective == SetValueMode::synchronous ? synchronous : plain, reference);
  if (effective == SetValueMode::transactional) {
    // Recorded so that screenTransactionalAck can tie a later acknowledgement to this path. The
    // missing byte string marks the set as numeric, whose acknowledgement holds a count and not a
    // status.
    noteTransactionalSet(reference, {path, std::nullopt});
    processIncomingIfDue(std::nullopt);
    return std::nullopt;
  }
  flush();
  if (!awaited) {
    return std::nullopt;
  }
  // The reply is taken and checked even if its value is not wanted, so a refused set throws
  // regardless of acknowledgedValues_.
  std::optional<NumericReply> reply = processSetNumericReply(reference, path, valueType);
  return acknowledgedValues_ ? reply : std::nullopt;
}

std::optional<BinmsgConnection::NumericReply> BinmsgConnection::processSetNumericReply(
    std::uint16_t reference, const NodePath& path, std::uint32_t valueType) {
  // Waits without expectReply because an error reply needs a look first: "not supported" on a
  // real-valued set means that the node is complex, and the caller gets a message saying so. A
  // complex set with the same code gets the general command error.
  const SequenceHandle acknowledgement = pollAndWaitForMsgRef(reference, limits_.reply);
  if (acknowledgement->type() == typeCode(MessageType::error)) {
    const ErrorReply error = parseErrorReply(*acknowledgement);
    if (error.code == result::notSupported && valueType != QV_VALUE_TYPE_COMPLEX_DATA) {
      BOOST_THROW_EXCEPTION(
          Exception("Writing to the complex node '" + path.str() + kComplexNodeText));
    }
    reportCommandError(*acknowledgement);
  }
  if (acknowledgement->type() != typeCode(MessageType::setAck)) {
    reportUnexpectedReply();
  }
  handleCommandStatus(*acknowledgement, path);
  const SequenceHandle reply = expectReply(reference, MessageType::data, limits_.reply);
  const DataHead head = readDataHead(*reply);
  if (head.dataType != QV_VALUE_TYPE_DOUBLE_DATA && head.dataType != QV_VALUE_TYPE_INTEGER_DATA &&
      head.dataType != QV_VALUE_TYPE_COMPLEX_DATA) {
    BOOST_THROW_EXCEPTION(
        Exception("Illegal data type in numeric reply during processing of set command."));
  }
  if (head.count != 1) {
    BOOST_THROW_EXCEPTION(Exception("A set command should only return a single value as reply."));
  }
  // A reply of another type than the set's (a complex node answering a real
  // set, or the reverse) has no value of the set's type.
  if (head.dataType != valueType) {
    return std::nullopt;
  }
  return readNumericValue(head);
}

std::optional<double> BinmsgConnection::setDoubleData(const NodePath& path, double value,
                                                      SetValueMode mode) {
  return valueOf<double>(setNumeric(
      path, MessageType::setDouble, MessageType::syncSetDouble,
      setValueType(MessageType::setDouble), mode,
      [&](std::vector<std::uint8_t>& m) { buildSetDoubleRequest(m, path.str(), value); }));
}

std::optional<std::int64_t> BinmsgConnection::setIntegerData(const NodePath& path,
                                                             std::int64_t value,
                                                             SetValueMode mode) {
  return valueOf<std::int64_t>(setNumeric(
      path, MessageType::setInteger, MessageType::syncSetInteger,
      setValueType(MessageType::setInteger), mode,
      [&](std::vector<std::uint8_t>& m) { buildSetIntegerRequest(m, path.str(), value); }));
}

std::optional<std::complex<double>> BinmsgConnection::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return valueOf<std::complex<double>>(
      setNumeric(path, MessageType::setComplex, MessageType::syncSetComplex,
                 setValueType(MessageType::setComplex), mode, [&](std::vector<std::uint8_t>& m) {
                   buildSetComplexRequest(m, path.str(), value.real(), value.imag());
                 }));
}

// Byte-array sets are answered with the number of bytes written, not with the contents, so there
// is no value to return in any mode.
std::optional<std::vector<std::uint8_t>> BinmsgConnection::setBinaryData(
    const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) {
  setBytes(path, value.data(), value.size(), mode);
  return std::nullopt;
}

// Sends the characters without a terminating zero; zeros inside the string are kept, since the
// length comes from size().
void BinmsgConnection::setStringData(const NodePath& path, const std::string& value,
                                     SetValueMode mode) {
  setBytes(path, value.data(), value.size(), mode);
}

void BinmsgConnection::setBytes(const NodePath& path, const void* bytes, std::size_t size,
                                SetValueMode mode) {
  // Checked before anything is built or sent. The first size refused is 4294967296, which would
  // become 0 if narrowed to 32 bits.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(ApiLengthException("Byte array of " + std::to_string(size) +
                                             " bytes exceeds the limit of 4294967295 bytes."));
  }
  checkConnected();
  const SetValueMode effective = effectiveMode(mode);
  const bool awaited = effective == SetValueMode::plain || effective == SetValueMode::synchronous;
  if (!awaited) {
    makeRoomForUnawaited(effective, path);
  }
  buildSetBytesRequest(message(), path.str(), bytes, size);
  const std::uint16_t reference = takeReference(awaited);
  send(effective == SetValueMode::synchronous ? MessageType::syncSetBytes : MessageType::setBytes,
       reference);
  if (effective == SetValueMode::transactional) {
    // The bytes are copied, because the caller's buffer may be gone when the acknowledgement is
    // screened, and a keyword refusal quotes them.
    noteTransactionalSet(reference,
                         {path, std::string(static_cast<const char*>(bytes), size)});
    processIncomingIfDue(std::nullopt);
    return;
  }
  flush();
  if (awaited) {
    checkBytesReply(reference, path, bytes, size);
  }
}

// Reads the acknowledgement in one of two ways. With krtServer_ set it is a count of nodes, and as
// many data replies follow; otherwise it is a status word followed by a single reply.
void BinmsgConnection::checkBytesReply(std::uint16_t reference, const NodePath& path,
                                       const void* bytes, std::size_t size) {
  const SequenceHandle acknowledgement = expectReply(reference, MessageType::setAck, limits_.reply);
  std::uint32_t replies = 1;
  if (krtServer_) {
    replies = handleCommandStatus(*acknowledgement, path);
  } else {
    checkBytesSetStatus(acknowledgementWord(*acknowledgement), path.str(), bytes, size);
  }
  for (std::uint32_t i = 0; i < replies; ++i) {
    const SequenceHandle reply = expectReply(reference, MessageType::data, limits_.reply);
    const DataHead head = readDataHead(*reply);
    if (head.dataType != QV_VALUE_TYPE_INTEGER_DATA) {
      BOOST_THROW_EXCEPTION(Exception("Illegal data type of reply of the binary set command."));
    }
    if (head.count != 1) {
      BOOST_THROW_EXCEPTION(Exception("The binary set command should only return a single value."));
    }
    const auto written = firstValue<std::int64_t>(head);
    // Each reply states how many bytes were written, and this must equal the size sent: a set of
    // 12 bytes answered with 10 throws ApiInternalException.
    if (written < 0 || static_cast<std::uint64_t>(written) != size) {
      BOOST_THROW_EXCEPTION(ApiInternalException());
    }
  }
}

// References are 16 bits wide and can come round again, so a newer set replaces an older entry
// under the same number.
void BinmsgConnection::noteTransactionalSet(std::uint16_t reference, TransactionalSet set) {
  transactionalSets_.insert_or_assign(reference, std::move(set));
}

// Checks an incoming message against the recorded transactional sets; messages with an unknown
// reference pass untouched. Whether the set kept its bytes decides how the acknowledgement word is
// read.
void BinmsgConnection::screenTransactionalAck(const SessionRawSequence& message) {
  const auto found = transactionalSets_.find(message.reference());
  if (found == transactionalSets_.end()) {
    return;
  }
  const TransactionalSet& set = found->second;
  if (message.type() == typeCode(MessageType::setAck)) {
    try {
      if (set.bytes) {
        checkBytesSetStatus(acknowledgementWord(message), set.path.str(), set.bytes->data(),
                            set.bytes->size());
      } else {
        handleCommandStatus(message, set.path);
      }
    } catch (...) {
      transactionRefusals_.push_back(std::current_exception());
    }
  }
  transactionalSets_.erase(found);
}

// Writes the end request in the form this connection uses. In the shared transaction message the
// flag is true for the end and false for the begin.
void BinmsgConnection::composeTransactionEnd(std::vector<std::uint8_t>& request) const {
  if (secondTransactionForm_) {
    buildEndTransactionRequest(request);
  } else {
    buildTransactionRequest(request, true);
  }
}

void BinmsgConnection::beginTransaction() {
  checkConnected();
  if (krtServer_) {
    return;
  }
  // Sets and refusals left from an earlier transaction must not be charged to this one.
  transactionalSets_.clear();
  transactionRefusals_.clear();
  // Composed in a local buffer before the begin is sent: if this throws, no transaction has been
  // opened and endRequest_ is unchanged.
  std::vector<std::uint8_t> end;
  composeTransactionEnd(end);
  endRequest_ = std::move(end);
  if (secondTransactionForm_) {
    send(MessageType::beginTransaction, 0);
  } else {
    buildTransactionRequest(message(), false);
    send(MessageType::transaction, 0);
  }
  processIncomingIfDue(std::nullopt);
}

void BinmsgConnection::endTransaction() {
  checkConnected();
  // No transaction was opened in this case, so a sync takes the place of the end.
  if (krtServer_) {
    sync();
    return;
  }
  // Empty if no begin has composed an end since the last call.
  if (endRequest_.empty()) {
    composeTransactionEnd(endRequest_);
  }
  // Takes the end composed at the begin: composing it now could fail for
  // want of memory and leave the server's transaction open, holding the
  // replies of every later set.
  message().swap(endRequest_);
  // After the swap this holds the old contents of the message buffer, which must not be taken for
  // a composed end next time.
  endRequest_.clear();
  command(secondTransactionForm_ ? MessageType::endTransaction : MessageType::transaction,
          MessageType::transactionEnded, limits_.sync);
  // The server answered every set of the transaction before its end; a set
  // it refused must fail the list as it fails alone.
  std::vector<std::exception_ptr> refusals;
  // Moved to a local list first, so the connection's state is already reset when a refusal is
  // thrown below.
  refusals.swap(transactionRefusals_);
  transactionalSets_.clear();
  // Starts at 1 because one exception can leave the call: of three refusals, the second and third
  // are logged and the first is thrown.
  for (std::size_t i = 1; i < refusals.size(); ++i) {
    try {
      std::rethrow_exception(refusals[i]);
    } catch (const std::exception& e) {
      logging::LogRecord(logging::error) << "A further set of the transaction failed: " << e.what();
    }
  }
  if (!refusals.empty()) {
    std::rethrow_exception(refusals.front());
  }
}

// Uploads the vector in blocks under a single reference, reading replies between blocks so that a
// server error or a cancel can stop it early. Awaited uploads then wait until every block is
// acknowledged; transactional ones return without a flush.
void BinmsgConnection::setVector(const NodePath& path, const void* data,
                                 QVVectorElementType_enum elementType, std::uint64_t elementCount,
                                 SetValueMode mode) {
  checkConnected();
  const std::size_t size = elementTypeSize(elementType);
  // Zero marks an unknown element type, and it would also be the divisor of the block size below.
  if (size == 0) {
    BOOST_THROW_EXCEPTION(
        ApiLengthException("Unknown vector element type '" + std::to_string(elementType) + "'."));
  }
  // Text ends at its first zero byte, or at the given count if there is none. The terminator is
  // not counted.
  if (elementType == QV_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    elementCount = strnlen(static_cast<const char*>(data), elementCount);
  }
  // The callbacks are held weakly by the connection. These local pointers keep them alive for the
  // whole upload, during which VectorUpload borrows the raw cancel pointer.
  const std::shared_ptr<CancelCallback> cancel = cancelCallback_.lock();
  const std::shared_ptr<ProgressCallback> progress = progressCallback_.lock();
  const SetValueMode effective = effectiveMode(mode);
  const bool awaited = effective == SetValueMode::plain || effective == SetValueMode::synchronous;
  if (!awaited) {
    makeRoomForUnawaited(effective, path);
  }
  const std::uint16_t reference = takeReference(awaited);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint64_t perBlock = kVectorBlockBytes / size;
  VectorUpload upload{reference, cancel.get(), false, 0, Timeout(), nullptr};
  std::uint64_t sent = 0;
  std::uint64_t blocks = 0;
  std::optional<std::chrono::steady_clock::time_point> blockedSince;
  // The second condition lets an empty vector through once, so the server still gets one block
  // with zero elements.
  while (sent < elementCount || blocks == 0) {
    if (upload.isCancelled()) {
      break;
    }
    if (wouldBlock()) {
      // A peer that stops reading must not hold the upload for good.
      const auto now = std::chrono::steady_clock::now();
      if (!blockedSince) {
        blockedSince = now;
      } else if (now - *blockedSince >= sessionLimits_.transferStall) {
        closeSession();
        BOOST_THROW_EXCEPTION(ApiConnectionException(
            "Vector upload to '" + path.str() + "' stalled: the data server took nothing within " +
            std::to_string(sessionLimits_.transferStall.count()) + " ms, after " +
            std::to_string(sent) + " of " + std::to_string(elementCount) + " elements."));
      }
      waitForData();
    } else {
      // The stall time counts from the first blocked pass after a sent block, so a slow peer that
      // keeps taking data is not cut off.
      blockedSince.reset();
      // The last block takes the remainder: 300 elements of 8 bytes go out as 128, 128 and 44, at
      // offsets 0, 128 and 256.
      const std::uint64_t count = std::min(perBlock, elementCount - sent);
      buildVectorBlockRequest(message(), path.str(),
                              {elementCount, sent, static_cast<std::uint32_t>(count),
                               static_cast<std::uint8_t>(elementType), bytes + sent * size,
                               static_cast<std::size_t>(count * size)});
      send(MessageType::vectorBlock, reference);
      if (progress) {
        // Reports the share sent before this block, so 300 elements in three blocks give 0, about
        // 0.43 and about 0.85; the 1.0 follows after the loop.
        progress->onProgress(sentFraction(sent, elementCount, 0.0));
      }
      sent += count;
      ++blocks;
    }
    if (processIncomingIfDue(reference)) {
      takeVectorReplies(upload);
    }
  }
  if (progress) {
    progress->onProgress(sentFraction(sent, elementCount, 1.0));
  }
  if (!upload.cancelled && effective == SetValueMode::transactional) {
    return;
  }
  if (effective != SetValueMode::transactional) {
    flush();
  }
  if (!upload.cancelled && awaited) {
    awaitVectorAcknowledgements(upload, blocks);
  }
  if (upload.cancelled) {
    // Replies still to come belong to a call that has ended.
    unawaited_[reference] = false;
    if (upload.thrown) std::rethrow_exception(upload.thrown);
    BOOST_THROW_EXCEPTION(QVInterruptException(
        "Vector upload to '" + path.str() + "' was cancelled after " + std::to_string(sent) +
        " of " + std::to_string(elementCount) + " elements."));
  }
}

// Once true, the answer stays true and the callback is not asked again. An exception from the
// callback counts as a cancel and is stored, so setVector can finish its clean-up before
// rethrowing it.
bool BinmsgConnection::VectorUpload::isCancelled() {
  if (!cancelled && cancel != nullptr) {
    try {
      cancelled = cancel->isCancelled();
    } catch (...) {
      thrown = std::current_exception();
      cancelled = true;
    }
  }
  return cancelled;
}

// Counts the acknowledgements that have arrived; any other reply to the
// upload ends it with the server's error.
void BinmsgConnection::takeVectorReplies(VectorUpload& upload) {
  if (pendingDataLimit_.isExpired()) {
    dropPendingData(true, upload.reference);
  }
  replyCursor_.resync(queue_);
  std::optional<SequenceHandle> failure;
  while (replyCursor_.hasMore(queue_.size())) {
    SessionRawSequence& reply = queue_[replyCursor_.index()];
    replyCursor_.advance();
    // Replies to other requests stay in the queue unmarked for whoever waits for them.
    if (!reply.isAvailable() || reply.reference() != upload.reference) {
      continue;
    }
    tracker_->update();
    upload.limit.restart();
    if (reply.type() == typeCode(MessageType::vectorBlockAck)) {
      reply.markProcessed();
      ++upload.acknowledgements;
    } else if (!failure) {
      // The first failure is held until the scan is done, so the replies behind it are marked as
      // processed before reportCommandError is called.
      failure.emplace(reply);
    } else {
      reply.markProcessed();
    }
  }
  if (failure) {
    reportCommandError(**failure);
  }
}

// Waits until as many acknowledgements as blocks have come, including those already counted while
// sending. The limit bounds the silence between replies and not the whole wait, since
// takeVectorReplies restarts it with each reply.
void BinmsgConnection::awaitVectorAcknowledgements(VectorUpload& upload, std::uint64_t blocks) {
  tracker_->update();
  upload.limit = Timeout(tracker_, limits_.vectorAcknowledgement);
  for (;;) {
    receive(upload.reference);
    tracker_->update();
    reportPendingErrors(upload.reference);
    takeVectorReplies(upload);
    if (upload.acknowledgements >= blocks) {
      return;
    }
    // Tested after the queue has been read, so an acknowledgement that has already arrived still
    // counts at the last moment.
    if (upload.limit.isExpired()) {
      BOOST_THROW_EXCEPTION(ApiTimeoutException());
    }
    // No cancel is asked for here: every block is on its way, and the device
    // takes the whole vector whatever the caller would stop.
    waitForData();
  }
}

}  // namespace qvn::binmsg
