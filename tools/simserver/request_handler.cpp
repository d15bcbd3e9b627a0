/*
 * Serves one client connection: it answers requests against a DeviceModel and sends the data of
 * subscribed nodes. handle() looks up the request type in a table, holds sets back while a
 * transaction is open, and otherwise passes the request to dispatch(), which calls the handler and
 * turns its exceptions into error replies. Handlers append a reply body to message() and hand it
 * over with send(), so replies leave in the order they are built. Apart from that, stream() makes
 * a pass over the subscriptions, sending due samples and changed values under reference 0. Both
 * sides meet in the subscription map, whose flat lists have to be rebuilt after each change.
 */
#include "simserver/request_handler.hpp"

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

#include "binmsg/payload_reader.hpp"
#include "foundation/exception.hpp"
#include "foundation/result_code.hpp"
#include "paths/path_helpers.hpp"
#include "paths/vector_element_type.hpp"
#include "simserver/demod_vector.hpp"

namespace qvn::simserver {
namespace {

using binmsg::MessageType;
using binmsg::PayloadCursor;

// Streamed samples leave in messages of this many; one pass sends at most
// the second number per subscription, so that requests are not held up.
constexpr std::size_t kSamplesPerMessage = 1024;
// 16384 samples make 16 full messages of 1024. Samples still due after that wait for a later pass,
// and stream() returns true to say so.
constexpr std::size_t kMaxSamplesPerPass = 16384;
// Vector uploads stay within the largest vector node a device has (an AWG
// program image), the sets of one transaction below the second size.
constexpr std::uint64_t kMaxVectorBytes = 256u << 20;
constexpr std::size_t kMaxTransactionBytes = 64u << 20;
// Command of the asynchronous reply to a tagged get.
constexpr std::uint16_t kGetAsEventCommand = 6;
// Status words of the acknowledgement of a byte-array set.
constexpr std::uint32_t kStatusNotFound = 0;
constexpr std::uint32_t kStatusDone = 1;
constexpr std::uint32_t kStatusTypeMismatch = 4;
// Requests a KRT-family server does not know: its clients send the older
// forms instead.
constexpr MessageType kDataServerOnly[] = {
    MessageType::sync,
    MessageType::taggedSubscribe,
    MessageType::taggedUnsubscribe,
    MessageType::taggedGetAsPollData,
    MessageType::getNodes,
    MessageType::transaction,
    MessageType::beginTransaction,
    MessageType::endTransaction,
};

// Copies the bytes of the record as they lie in memory, padding included, so the struct layout is
// the message layout. It suits only trivially copyable records whose members stand in the order
// the client expects.
template <class Record>
void appendRecord(std::vector<std::uint8_t>& message, const Record& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  message.insert(message.end(), bytes, bytes + sizeof(record));
}

// Reads a request payload from front to back; each call moves the cursor, so the calls must follow
// the field order of the message. It holds pointers into the payload and must not outlive it.
struct Fields {
  PayloadCursor cursor;
  PayloadCursor end;

  explicit Fields(const Request& request)
      : cursor(request.payload), end(request.payload + request.length) {}
  template <class T>
  T next() {
    return binmsg::readValue<T>(cursor, end);
  }
  std::string text() { return binmsg::readString(cursor, end); }
  // Returns a pointer into the payload, not a copy. The count is compared with the bytes left
  // before the cursor moves, in 64 bits, so a huge count is rejected instead of carrying the
  // pointer past the end.
  const std::uint8_t* bytes(std::uint64_t count) {
    if (static_cast<std::uint64_t>(end - cursor) < count) {
      binmsg::reportCorruptedData();
    }
    const std::uint8_t* first = cursor;
    cursor += count;
    return first;
  }
};

std::string notFound(const std::string& path) { return "Node '" + path + "' not found."; }

}  // namespace

// A vector still arriving in blocks, kept in uploads_ under the reference of its requests.
// receivedElements is also the index at which the next block has to start.
struct RequestHandler::VectorUpload {
  NodeId id;
  std::uint8_t elementType;
  std::uint64_t totalElements;
  std::uint64_t receivedElements;
  std::vector<std::uint8_t> bytes;
};

// A set held back until its transaction ends. The payload pointer in head refers to the caller's
// buffer, which need not last that long, so the bytes are kept here as well.
struct RequestHandler::StoredRequest {
  Request head;
  std::vector<std::uint8_t> payload;
  // The returned request points into this object's own payload and is valid only while this object
  // lives and its payload is left alone.
  Request view() const {
    Request request = head;
    request.payload = payload.data();
    return request;
  }
};

// Registers a client with the model; client_ accompanies the writes made here and is given back in
// the destructor. seenChanges_ starts at the present count, so that changes from before the
// connection do not make stream() look for changed values.
RequestHandler::RequestHandler(DeviceModel& model, binmsg::ClientSocket& socket,
                               ServerFamily family)
    : model_(model),
      socket_(socket),
      family_(family),
      client_(model.newClient()),
      seenChanges_(model.changeCount()) {}

RequestHandler::~RequestHandler() { model_.clientGone(client_); }

// Finds the table entry for a type code, or null for a type without one. The last column is
// waitsForTransactionEnd: it is true for the sets, which handle() stores during a transaction,
// while everything else runs at once. Plain and sync forms of a set share one handler. The table
// is static, so the pointer stays valid.
const RequestHandler::Handler* RequestHandler::handlerOf(std::uint16_t type) {
  static const Handler kHandlers[] = {
      {MessageType::listNodes, &RequestHandler::listNodes, false},
      {MessageType::listNodesJson, &RequestHandler::listNodesJson, false},
      {MessageType::getValue, &RequestHandler::get, false},
      {MessageType::getAsPollData, &RequestHandler::getAsPollData, false},
      {MessageType::taggedGetAsPollData, &RequestHandler::getTagged, false},
      {MessageType::getNodes, &RequestHandler::getNodes, false},
      {MessageType::setInteger, &RequestHandler::setInteger, true},
      {MessageType::syncSetInteger, &RequestHandler::setInteger, true},
      {MessageType::setDouble, &RequestHandler::setDouble, true},
      {MessageType::syncSetDouble, &RequestHandler::setDouble, true},
      {MessageType::setComplex, &RequestHandler::setComplex, true},
      {MessageType::syncSetComplex, &RequestHandler::setComplex, true},
      {MessageType::setBytes, &RequestHandler::setBytes, true},
      {MessageType::syncSetBytes, &RequestHandler::setBytes, true},
      {MessageType::vectorBlock, &RequestHandler::setVectorBlock, true},
      {MessageType::subscribe, &RequestHandler::subscribe, false},
      {MessageType::unsubscribe, &RequestHandler::unsubscribe, false},
      {MessageType::taggedSubscribe, &RequestHandler::subscribeTagged, false},
      {MessageType::taggedUnsubscribe, &RequestHandler::subscribeTagged, false},
      {MessageType::connectDevice, &RequestHandler::connectDevice, false},
      {MessageType::disconnectDevice, &RequestHandler::disconnectDevice, false},
      {MessageType::rescanDevices, &RequestHandler::acknowledge, false},
      {MessageType::sync, &RequestHandler::acknowledge, false},
      {MessageType::cancel, &RequestHandler::ignore, false},
      {MessageType::transaction, &RequestHandler::transaction, false},
      {MessageType::beginTransaction, &RequestHandler::beginTransaction, false},
      {MessageType::endTransaction, &RequestHandler::endTransaction, false},
  };
  for (const Handler& handler : kHandlers) {
    if (binmsg::typeCode(handler.type) == type) {
      return &handler;
    }
  }
  return nullptr;
}

// The list of excluded types matters for the KRT family alone; any other family accepts whatever
// the handler table holds.
bool RequestHandler::knows(MessageType type) const {
  return family_ != ServerFamily::krt ||
         std::find(std::begin(kDataServerOnly), std::end(kDataServerOnly), type) ==
             std::end(kDataServerOnly);
}

// Reference 0 marks a message that belongs to no request, so a request carrying it has no reply to
// wait for. A cancel gets none under any reference, as its handler does nothing.
bool RequestHandler::expectsReply(const Request& request) {
  return request.reference != 0 && request.type != binmsg::typeCode(MessageType::cancel);
}

// Entry point for a request. The type is checked here, before anything is stored or dispatched,
// and dispatch() depends on that because it uses the table entry without a null test. A get inside
// an open transaction runs immediately and therefore still sees the values from before the stored
// sets.
void RequestHandler::handle(const Request& request) {
  const Handler* handler = handlerOf(request.type);
  if (handler == nullptr || !knows(handler->type)) {
    sendError(request.reference, result::notSupported, std::nullopt);
    return;
  }
  if (inTransaction_ && handler->waitsForTransactionEnd) {
    // Counts payload bytes over all stored sets. With the limit of 67108864 bytes, 67108000 bytes
    // stored and a set of 1000 bytes, the sum is 67109000 and that set is refused. The transaction
    // stays open and the sets stored before it still run at its end.
    if (transactionBytes_ + request.length > kMaxTransactionBytes) {
      sendError(request.reference, result::notSupported,
                "The transaction exceeds " + std::to_string(kMaxTransactionBytes) + " bytes.");
      return;
    }
    transactionBytes_ += request.length;
    // The payload is copied because the request itself carries just a pointer to it;
    // StoredRequest::view() later directs the pointer to this copy.
    transactionRequests_.push_back(
        {request, std::vector<std::uint8_t>(request.payload, request.payload + request.length)});
    return;
  }
  dispatch(request);
}

// Runs the handler and answers its failures. A ModelError is a refusal with its own result code;
// other library exceptions, such as those from reading a short payload, are reported as a
// malformed request. The order of the catch clauses matters: the I/O clause must come before the
// general one.
void RequestHandler::dispatch(const Request& request) {
  try {
    (this->*handlerOf(request.type)->handle)(request);
  } catch (const ModelError& e) {
    sendError(request.reference, e.code, std::string(e.what()));
  } catch (const QVIOException&) {
    // When the connection itself fails an error reply could not be delivered, so the exception
    // goes on to the caller of handle().
    throw;
  } catch (const Exception& e) {
    sendError(request.reference, result::invalidArgument,
              "Malformed request of type '" + std::to_string(request.type) + "': " + e.what());
  }
}

// Sends what has been appended to message() as the body. The methods here append without clearing
// first, so they count on each transfer leaving an empty body for the next message.
void RequestHandler::send(MessageType type, std::uint16_t reference) {
  socket_.transfer(binmsg::typeCode(type), reference);
}

void RequestHandler::sendCount(MessageType type, std::uint16_t reference, std::uint32_t count) {
  binmsg::appendLittleEndian(message(), count);
  send(type, reference);
}

// A text and its terminating zero byte.
void RequestHandler::sendText(MessageType type, std::uint16_t reference, const std::string& text) {
  message().insert(message().end(), text.begin(), text.end());
  message().push_back(0);
  send(type, reference);
}

// Without a text, the wording of the error is left to buildErrorReply().
void RequestHandler::sendError(std::uint16_t reference, std::uint16_t code,
                               std::optional<std::string> text) {
  binmsg::buildErrorReply(message(), code, text);
  send(MessageType::error, reference);
}

// Sends the present value of one node in one of three ways. Sample kinds are computed for the
// latest sample instant and return from the first switch. Integers and doubles for a KRT client go
// out through sendNumber() without a time stamp. All else is sent as the stored reading with its
// time stamp, in the form its kind asks for.
void RequestHandler::sendValue(NodeId id, std::uint16_t reference) {
  const std::string& path = model_.path(id);
  switch (model_.kind(id)) {
    case NodeKind::scopeWave:
      buildEmptyScopeMessage(message(), path, model_.scopeState(id).clockbase);
      return send(MessageType::data, reference);
    case NodeKind::demodSample: {
      // The integer division rounds the device time down to a multiple of the sample interval, the
      // grid on which streamed samples lie. At time 1050 with 100 ticks per sample it gives 1050 /
      // 100 * 100 = 1000. The interval must not be zero. The other sample kinds do the same.
      const DemodState state = model_.demodState(id);
      QVDemodSample sample;
      model_.makeDemodSamples(
          state, model_.now(id) / state.ticksPerSample * state.ticksPerSample, &sample, 1);
      if (state.vectors) {
        // sendDemodVector() takes its samples from demodSamples_, so the single sample has to be
        // put there first.
        demodSamples_.assign(1, sample);
        return sendDemodVector(id, state, 1, reference);
      }
      binmsg::buildDataHead(message(), QV_VALUE_TYPE_DEMOD_SAMPLE, 1, path);
      appendRecord(message(), sample);
      return send(MessageType::data, reference);
    }
    case NodeKind::counterSample:
      return sendLastPulse<QVCounterSample>(id, QV_VALUE_TYPE_CNT_SAMPLE,
                                            &DeviceModel::makeCounterSamples, reference);
    case NodeKind::triggerSample:
      return sendLastPulse<QVTriggerSample>(id, QV_VALUE_TYPE_TRIG_SAMPLE,
                                            &DeviceModel::makeTriggerSamples, reference);
    case NodeKind::auxinSample:
      return sendLastPulse<QVAuxInSample>(id, QV_VALUE_TYPE_AUXIN_SAMPLE,
                                          &DeviceModel::makeAuxinSamples, reference);
    case NodeKind::pidError: {
      const PidErrorState state = model_.pidErrorState(id);
      QVDoubleDataTS sample;
      DeviceModel::makePidErrorSamples(state, model_.now(id) / state.ticksPerSample * state.ticksPerSample,
                                       &sample, 1);
      binmsg::buildDataHead(message(), QV_VALUE_TYPE_DOUBLE_DATA_TS, 1, path);
      appendRecord(message(), sample);
      return send(MessageType::data, reference);
    }
    case NodeKind::impedanceSample: {
      const ImpedanceState state = model_.impedanceState(id);
      QVImpedanceSample sample;
      DeviceModel::makeImpedanceSamples(state, model_.now(id) / state.ticksPerSample * state.ticksPerSample,
                                        &sample, 1);
      binmsg::buildDataHead(message(), QV_VALUE_TYPE_IMPEDANCE_SAMPLE, 1, path);
      appendRecord(message(), sample);
      return send(MessageType::data, reference);
    }
    default:
      break;
  }
  const Reading reading = model_.read(id);
  // A complex value is not caught here, so a KRT client gets it with the time stamp of the
  // reading, like any other client.
  if (family_ == ServerFamily::krt && (std::holds_alternative<std::int64_t>(reading.value) ||
                                       std::holds_alternative<double>(reading.value))) {
    return sendNumber(id, reading.value, reference);
  }
  const std::uint64_t stamp = reading.timestamp;
  switch (model_.kind(id)) {
    case NodeKind::integer:
    case NodeKind::time:
      binmsg::buildDataHead(message(), QV_VALUE_TYPE_INTEGER_DATA_TS, 1, path);
      appendRecord(message(), QVIntegerDataTS{stamp, std::get<std::int64_t>(reading.value)});
      break;
    case NodeKind::real:
      binmsg::buildDataHead(message(), QV_VALUE_TYPE_DOUBLE_DATA_TS, 1, path);
      appendRecord(message(), QVDoubleDataTS{stamp, std::get<double>(reading.value)});
      break;
    case NodeKind::complex: {
      const auto value = std::get<std::complex<double>>(reading.value);
      binmsg::buildDataHead(message(), QV_VALUE_TYPE_COMPLEX_DATA, 1, path);
      appendRecord(message(), QVComplexDataTS{stamp, value.real(), value.imag()});
      break;
    }
    case NodeKind::text: {
      const auto& text = std::get<std::string>(reading.value);
      binmsg::buildDataHead(message(), QV_VALUE_TYPE_BYTE_ARRAY_TS, 1, path);
      // The body is the time stamp, a 32-bit length and then the characters; no terminating zero
      // follows, unlike in sendText().
      binmsg::appendLittleEndian(message(), stamp);
      binmsg::appendLittleEndian(message(), static_cast<std::uint32_t>(text.size()));
      message().insert(message().end(), text.begin(), text.end());
      break;
    }
    // The remaining kinds hold a vector, which is cut into frames of at most kMaxVectorFrameBytes.
    // The block count is rounded up: if a frame held 100 bytes, 250 bytes would need (250 + 99) /
    // 100 = 3 blocks, at offsets 0, 100 and 200, the last with 50 bytes. The lower bound of 1
    // makes an empty vector go out as one frame without data.
    default: {
      const auto& vector = std::get<VectorValue>(reading.value);
      const auto total = static_cast<std::uint32_t>(vector.bytes.size());
      const auto blocks = static_cast<std::uint32_t>(std::max<std::size_t>(
          1, (total + binmsg::kMaxVectorFrameBytes - 1) / binmsg::kMaxVectorFrameBytes));
      for (std::uint32_t sent = 0; sent < blocks; ++sent) {
        // In reverse order three blocks leave as 2, 1, 0. Each header still names its own block
        // number and offset, so the receiver can put them in place whatever the order.
        const std::uint32_t block = reverseVectorBlocks_ ? blocks - 1 - sent : sent;
        const std::size_t offset = block * binmsg::kMaxVectorFrameBytes;
        const std::size_t size = std::min(binmsg::kMaxVectorFrameBytes, total - offset);
        // The offset is given in units of four bytes, while the total is in bytes: a block at byte
        // 4096 carries 1024.
        const binmsg::VectorFrameHeader header{
            blocks, block, vector.elementType, total, 0, static_cast<std::uint32_t>(offset / 4),
            0,      0};
        binmsg::buildDataHead(message(), QV_VALUE_TYPE_VECTOR_DATA, 1, path);
        binmsg::appendVectorFrame(message(), stamp, header, vector.bytes.data() + offset, size);
        // Sends each block but the last; that one is sent by the common call after the switch, so
        // a vector of one block is not sent twice.
        if (sent + 1 < blocks) {
          send(MessageType::data, reference);
        }
      }
      break;
    }
  }
  send(MessageType::data, reference);
}

// The sample of a pulse stream that fell due last.
template <class Record, class Make>
void RequestHandler::sendLastPulse(NodeId id, std::uint32_t valueType, Make make,
                                   std::uint16_t reference) {
  // make is called without an object, so it has to be a static function of the model that fills
  // samples from a PulseState. The time is rounded down to the sample grid as in sendValue().
  const PulseState state = model_.pulseState(id);
  Record sample;
  make(state, model_.now(id) / state.ticksPerSample * state.ticksPerSample, &sample, 1);
  binmsg::buildDataHead(message(), valueType, 1, model_.path(id));
  appendRecord(message(), sample);
  send(MessageType::data, reference);
}

// As set replies carry it: integers and doubles without a time stamp, a
// complex value stamped now.
void RequestHandler::sendNumber(NodeId id, const NodeValue& number, std::uint16_t reference) {
  // The number must hold an integer, a double or a complex value; a text or a vector would make
  // the last std::get throw.
  const std::string& path = model_.path(id);
  if (const auto* integer = std::get_if<std::int64_t>(&number)) {
    binmsg::buildDataHead(message(), QV_VALUE_TYPE_INTEGER_DATA, 1, path);
    binmsg::appendLittleEndian(message(), *integer);
  } else if (const auto* real = std::get_if<double>(&number)) {
    binmsg::buildDataHead(message(), QV_VALUE_TYPE_DOUBLE_DATA, 1, path);
    binmsg::appendLittleEndian(message(), *real);
  } else {
    const auto value = std::get<std::complex<double>>(number);
    binmsg::buildDataHead(message(), QV_VALUE_TYPE_COMPLEX_DATA, 1, path);
    appendRecord(message(), QVComplexDataTS{model_.now(id), value.real(), value.imag()});
  }
  send(MessageType::data, reference);
}

// Goes out under reference 0 like streamed data, so the client has to match it to its request by
// the tag. The device-independent model time fills both time fields.
void RequestHandler::sendAsyncReply(const std::string& path, std::uint16_t command,
                                    std::uint16_t result, std::uint32_t tag) {
  const std::uint64_t now = model_.now();
  binmsg::buildDataHead(message(), QV_VALUE_TYPE_ASYNC_REPLY, 1, path);
  appendRecord(message(), QVAsyncReply{now, now, command, result, tag});
  send(MessageType::data, 0);
}

// Nodes that cannot be read are dropped silently as long as one readable node remains. If all
// matches are write-only it throws, and if nothing matches it returns an empty list, so each
// caller decides what an unknown path means.
std::vector<NodeId> RequestHandler::readableLeaves(const std::string& path) const {
  const std::vector<NodeId> found = model_.find(path);
  std::vector<NodeId> readable;
  std::copy_if(found.begin(), found.end(), std::back_inserter(readable),
               [&](NodeId id) { return model_.readable(id); });
  if (readable.empty() && !found.empty()) {
    throw ModelError(result::writeOnly, "Node '" + path + "' is write-only.");
  }
  return readable;
}

// The model does not know what this connection subscribed to, so it is given a callback to ask;
// the same goes for the other listings.
void RequestHandler::listNodes(const Request& request) {
  const auto flags = Fields(request).next<std::uint32_t>();
  const std::vector<std::string> names =
      model_.list(request.path, flags, [this](NodeId id) { return isSubscribed(id); });
  sendText(MessageType::nodeList, request.reference, boost::algorithm::join(names, "\n"));
}

// Always recursive, absolute and leaves only.
void RequestHandler::listNodesJson(const Request& request) {
  const auto flags = Fields(request).next<std::uint32_t>() | list_flags::recursive |
                     list_flags::absolute | list_flags::leavesOnly;
  const std::vector<NodeId> leaves =
      model_.listLeaves(request.path, flags, [this](NodeId id) { return isSubscribed(id); });
  sendText(MessageType::jsonText, request.reference, model_.describe(leaves));
}

// The count goes first so that the client knows how many nodes will answer. It counts nodes, not
// messages, as a long vector takes several. The path is resolved before that, so a write-only path
// yields an error reply and no count.
void RequestHandler::get(const Request& request) {
  const std::vector<NodeId> ids = readableLeaves(request.path);
  sendCount(MessageType::getAck, request.reference, static_cast<std::uint32_t>(ids.size()));
  for (NodeId id : ids) {
    sendValue(id, request.reference);
  }
}

// Only the count is sent under the reference of the request; the values follow under reference 0
// and look like streamed data to the client.
void RequestHandler::getAsPollData(const Request& request) {
  const std::vector<NodeId> ids = readableLeaves(request.path);
  sendCount(MessageType::getAck, request.reference, static_cast<std::uint32_t>(ids.size()));
  // For this one path the count is sent but the values are held back. An empty unansweredPath_
  // turns this off, even for a request with an empty path.
  if (!unansweredPath_.empty() && request.path == unansweredPath_) {
    return;
  }
  for (NodeId id : ids) {
    sendValue(id, 0);
  }
}

// Sends no count: the values come first under reference 0 and the tagged asynchronous reply closes
// the sequence. For unansweredPath_ neither is sent.
void RequestHandler::getTagged(const Request& request) {
  const auto tag = Fields(request).next<std::uint32_t>();
  if (!unansweredPath_.empty() && request.path == unansweredPath_) {
    return;
  }
  std::uint16_t code = result::success;
  try {
    const std::vector<NodeId> ids = readableLeaves(request.path);
    for (NodeId id : ids) {
      sendValue(id, 0);
    }
    // An unknown path is told apart from success here because readableLeaves() returns an empty
    // list for it, while a write-only path arrives as an exception with its own code.
    code = ids.empty() ? result::notFound : code;
  } catch (const ModelError& e) {
    code = e.code;
  }
  sendAsyncReply(request.path, kGetAsEventCommand, code, tag);
}

// The pieces of the path list, each listed with the flags.
void RequestHandler::getNodes(const Request& request) {
  // A get answers every leaf below a branch, as a recursive listing names them.
  const auto flags = Fields(request).next<std::uint32_t>() | list_flags::recursive;
  // The vector keeps the order of the listing and the set drops nodes named by more than one
  // piece. If one piece lists nodes 1 and 2 and the next 2 and 3, the result is 1, 2, 3 and the
  // count sent is 3.
  std::vector<NodeId> ids;
  std::unordered_set<NodeId> seen;
  for (const std::string& piece : splitList(request.path)) {
    for (NodeId id :
         model_.listLeaves(piece, flags, [this](NodeId node) { return isSubscribed(node); })) {
      if (seen.insert(id).second) {
        ids.push_back(id);
      }
    }
  }
  sendCount(MessageType::nodeCount, request.reference, static_cast<std::uint32_t>(ids.size()));
  for (NodeId id : ids) {
    // An unreadable node answers with an error in its place instead of ending the request, so the
    // number of answers by node still matches the count sent before.
    if (model_.readable(id)) {
      sendValue(id, request.reference);
    } else {
      binmsg::buildNodeErrorReply(message(), result::writeOnly, model_.path(id));
      send(MessageType::error, request.reference);
    }
  }
  send(MessageType::nodesEnd, request.reference);
}

// Every matching node takes the value before any reply leaves, so that a
// refusal is the only reply.
void RequestHandler::setNumber(const Request& request, const NodeValue& value) {
  // write() returns the value the node took, and it is this value, not the requested one, that the
  // reply carries. An unknown path writes nothing and is answered with a count of 0.
  const std::vector<NodeId> ids = model_.find(request.path);
  std::vector<NodeValue> taken;
  for (NodeId id : ids) {
    taken.push_back(model_.write(id, value, client_));
  }
  sendCount(MessageType::setAck, request.reference, static_cast<std::uint32_t>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sendNumber(ids[i], taken[i], request.reference);
  }
}

void RequestHandler::setInteger(const Request& request) {
  setNumber(request, Fields(request).next<std::int64_t>());
}

void RequestHandler::setDouble(const Request& request) {
  setNumber(request, Fields(request).next<double>());
}

void RequestHandler::setComplex(const Request& request) {
  Fields fields(request);
  // The real part is read in a statement of its own because C++ does not fix the order in which
  // function arguments are evaluated; two reads within one call could swap the parts.
  const auto real = fields.next<double>();
  setNumber(request, std::complex<double>(real, fields.next<double>()));
}

// Outside the KRT family the outcome is a status word: not found, type mismatch or done. Nothing
// is written unless every matching node is a text node, so a path that also matches other kinds
// changes none of them.
void RequestHandler::setBytes(const Request& request) {
  Fields fields(request);
  const auto count = fields.next<std::uint32_t>();
  const std::string written(reinterpret_cast<const char*>(fields.bytes(count)), count);
  const std::vector<NodeId> ids = model_.find(request.path);
  if (family_ == ServerFamily::krt) {
    return setBytesCounted(request, ids, written);
  }
  // all_of is true for an empty list, which is why the empty case is tested on its own below.
  const bool text = std::all_of(ids.begin(), ids.end(),
                                [&](NodeId id) { return model_.kind(id) == NodeKind::text; });
  if (ids.empty() || !text) {
    return sendCount(MessageType::setAck, request.reference,
                     ids.empty() ? kStatusNotFound : kStatusTypeMismatch);
  }
  for (NodeId id : ids) {
    model_.write(id, written, client_);
  }
  sendCount(MessageType::setAck, request.reference, kStatusDone);
  // One byte count under the requested path answers for all nodes, however many matched;
  // setBytesCounted() sends one for each node instead.
  sendByteCount(request.path, count, request.reference);
}

// A KRT-family server acknowledges with the count of nodes, and each node
// answers; a node of another type refuses with an error reply.
void RequestHandler::setBytesCounted(const Request& request, const std::vector<NodeId>& ids,
                                     const std::string& bytes) {
  // All writes come before the count, so a node that refuses leaves the error as the only reply.
  for (NodeId id : ids) {
    model_.write(id, bytes, client_);
  }
  sendCount(MessageType::setAck, request.reference, static_cast<std::uint32_t>(ids.size()));
  for (NodeId id : ids) {
    sendByteCount(model_.path(id), static_cast<std::uint32_t>(bytes.size()), request.reference);
  }
}

void RequestHandler::sendByteCount(const std::string& path, std::uint32_t count,
                                   std::uint16_t reference) {
  binmsg::buildDataHead(message(), QV_VALUE_TYPE_INTEGER_DATA, 1, path);
  // The count is widened to 64 bits because the integer data type carries a 64-bit value.
  binmsg::appendLittleEndian(message(), std::int64_t{count});
  send(MessageType::data, reference);
}

// Blocks arrive in order under one reference; the node takes the vector
// when its last element has arrived.
void RequestHandler::setVectorBlock(const Request& request) {
  // Each block repeats the total and the element type, followed by its own elements. The header is
  // checked first, then the bytes are taken from the payload, and after that the block is joined
  // to its upload. A header that fails the checks also discards the upload begun under that
  // reference.
  Fields fields(request);
  const auto total = fields.next<std::uint64_t>();
  const auto first = fields.next<std::uint64_t>();
  const auto count = fields.next<std::uint32_t>();
  const auto elementType = fields.next<std::uint8_t>();
  const std::size_t size = elementTypeSize(elementType);
  // Dividing the limit avoids a product that could overflow. For elements of 8 bytes the most
  // allowed is 268435456 / 8 = 33554432. The test for size 0 comes first because it guards the
  // division.
  if (size != 0 && total > kMaxVectorBytes / size) {
    uploads_.erase(request.reference);
    throw ModelError(result::invalidArgument,
                     "Vector for '" + request.path + "' of '" + std::to_string(total) + "' elements of " +
                         std::to_string(size) + " bytes exceeds the largest vector node size of '" +
                         std::to_string(kMaxVectorBytes) + "' bytes (256 MiB).");
  }
  // Size 0 stands for an element type that is not accepted. Comparing count with total - first
  // cannot wrap, since first > total has been excluded by then: with a total of 100 and first 90,
  // a count of 20 exceeds the 10 left and is refused.
  if (size == 0 || first > total || count > total - first) {
    uploads_.erase(request.reference);
    throw ModelError(result::invalidArgument,
                     "Vector block for '" + request.path + "' with element type '" +
                         std::to_string(elementType) + "', " + std::to_string(count) +
                         " elements at '" + std::to_string(first) + "' of '" +
                         std::to_string(total) + "' is not valid.");
  }
  const std::uint8_t* elements = fields.bytes(std::uint64_t{count} * size);
  auto upload = uploads_.find(request.reference);
  // Element 0 starts an upload and replaces an unfinished one under the same reference. The node
  // is looked up just this once; later blocks go to the stored id.
  if (first == 0) {
    const std::vector<NodeId> ids = model_.find(request.path);
    if (ids.size() != 1 || model_.kind(ids.front()) != NodeKind::vector) {
      throw ModelError(result::notSupported, "Node '" + request.path + "' is not one vector node.");
    }
    upload = uploads_
                 .insert_or_assign(request.reference,
                                   VectorUpload{ids.front(), elementType, total, 0, {}})
                 .first;
  }
  // A block must continue exactly where the last one ended. After elements 0 to 39 of 100, the
  // next block has to start at 40 with the same total and type; a gap, a repeat or an unknown
  // reference discards the upload, and the client must start again from 0.
  if (upload == uploads_.end() || upload->second.receivedElements != first ||
      upload->second.totalElements != total || upload->second.elementType != elementType) {
    uploads_.erase(request.reference);
    throw ModelError(result::invalidArgument, "Vector block for '" + request.path + "' at '" +
                                                  std::to_string(first) + "' is out of order.");
  }
  VectorUpload& vector = upload->second;
  vector.bytes.insert(vector.bytes.end(), elements, elements + std::uint64_t{count} * size);
  vector.receivedElements += count;
  // The upload is moved out and its entry erased before the write, so a refusal by the model
  // leaves nothing behind under the reference. A vector of zero elements is complete with its
  // first block.
  if (vector.receivedElements == vector.totalElements) {
    VectorUpload done = std::move(vector);
    uploads_.erase(upload);
    model_.write(done.id, VectorValue{done.elementType, std::move(done.bytes)}, client_);
  }
  // Each accepted block is acknowledged. For the last one this comes after the write, so a refusal
  // there is answered by an error instead.
  send(MessageType::vectorBlockAck, request.reference);
}

bool RequestHandler::isSubscribed(NodeId id) const { return subscriptions_.count(id) != 0; }

// Unsubscribing from a path that matches nothing is accepted silently, while subscribing to one is
// an error. Either way the flat lists are rebuilt before returning, as stream() works from them
// and not from the map.
void RequestHandler::changeSubscriptions(const std::string& path, bool subscribe) {
  const std::vector<NodeId> ids = readableLeaves(path);
  if (!subscribe) {
    for (NodeId id : ids) {
      subscriptions_.erase(id);
    }
    listSubscriptions();
    return;
  }
  if (ids.empty()) {
    throw ModelError(result::notFound, notFound(path));
  }
  for (NodeId id : ids) {
    // try_emplace leaves an existing subscription as it is, so subscribing twice does not restart
    // its schedule. A new one starts with the node's latest change marked as seen; the client gets
    // later changes, not the present value.
    const auto [entry, added] =
        subscriptions_.try_emplace(id, Subscription{{}, model_.changedAt(id), {}, {}, model_.kind(id)});
    if (added && model_.kind(id) == NodeKind::demodSample) {
      entry->second.demod = model_.demodSources(id);
    }
  }
  listSubscriptions();
}

// Flattens the map for stream(). The entries point into subscriptions_, so this must run after
// each insertion or removal and before the next pass. demodSources_ follows the order of the
// demodulator entries in subscriptionList_, which stream() needs to pair them with their looks.
void RequestHandler::listSubscriptions() {
  subscriptionList_.clear();
  demodSources_.clear();
  for (auto& [id, subscription] : subscriptions_) {
    subscriptionList_.emplace_back(id, &subscription);
    if (subscription.demod) {
      demodSources_.push_back(&*subscription.demod);
    }
  }
}

// The acknowledgement is sent after the change, so a path that is refused gets an error reply and
// no acknowledgement.
void RequestHandler::subscribe(const Request& request) {
  changeSubscriptions(request.path, true);
  send(MessageType::subscribeAck, request.reference);
}

void RequestHandler::unsubscribe(const Request& request) {
  changeSubscriptions(request.path, false);
  send(MessageType::unsubscribeAck, request.reference);
}

// The reply arrives as streamed data: an asynchronous reply naming the
// request's type.
void RequestHandler::subscribeTagged(const Request& request) {
  // Serves both the subscribe and the unsubscribe form, told apart by the request type, which also
  // becomes the command of the reply. A refusal is reported through the code in that reply, not as
  // an error message.
  const auto tag = Fields(request).next<std::uint32_t>();
  std::uint16_t code = result::success;
  try {
    changeSubscriptions(request.path,
                        request.type == binmsg::typeCode(MessageType::taggedSubscribe));
  } catch (const ModelError& e) {
    code = e.code;
  }
  sendAsyncReply(request.path, request.type, code, tag);
}

// The device is named by a string in the payload; the path of the request plays no part.
void RequestHandler::connectDevice(const Request& request) {
  const std::string serial = Fields(request).text();
  if (!model_.connectDevice(serial)) {
    throw ModelError(0x8014, "Device '" + serial + "' is not visible to the server.");
  }
  send(MessageType::deviceConnected, request.reference);
}

void RequestHandler::disconnectDevice(const Request& request) {
  const std::string serial = Fields(request).text();
  if (!model_.disconnectDevice(serial)) {
    throw ModelError(0x8014, "Device '" + serial + "' is not visible to the server.");
  }
  send(MessageType::deviceDisconnected, request.reference);
}

// Rescan and sync: every earlier request has been carried out already.
void RequestHandler::acknowledge(const Request& request) {
  send(request.type == binmsg::typeCode(MessageType::sync) ? MessageType::synced
                                                           : MessageType::rescanAck,
       request.reference);
}

void RequestHandler::ignore(const Request&) {}

// A single message type for both ends of a transaction: a first payload byte of 0 begins it, any
// other value ends it.
void RequestHandler::transaction(const Request& request) {
  if (Fields(request).next<std::uint8_t>() == 0) {
    beginTransaction(request);
  } else {
    endTransaction(request);
  }
}

// Sends no reply. A second begin before the end changes nothing, and sets stored so far are kept.
void RequestHandler::beginTransaction(const Request&) { inTransaction_ = true; }

// The sets made since the beginning take effect now, in their order, and
// are answered before the end is.
void RequestHandler::endTransaction(const Request& request) {
  // The stored sets are swapped into a local list and the counters reset before any of them runs,
  // so if the connection fails halfway, nothing is left over for a later transaction. An end
  // without a beginning finds an empty list and is just acknowledged.
  inTransaction_ = false;
  std::vector<StoredRequest> requests;
  requests.swap(transactionRequests_);
  transactionBytes_ = 0;
  // dispatch() answers a refused set with its own error and returns, so the sets after it still
  // run.
  for (const StoredRequest& stored : requests) {
    dispatch(stored.view());
  }
  send(MessageType::transactionEnded, request.reference);
}

bool RequestHandler::hasStreams() const {
  return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                     [&](const auto& entry) { return model_.isStream(entry.first); });
}

// Makes one pass over the subscriptions and returns true if any stream still has samples due. Each
// streaming call stands to the left of its ||, because a call on the right would be skipped once
// backlog is true. The change count is read before anything is sent, so a change made during the
// pass is looked at again in the next one.
bool RequestHandler::stream() {
  const std::uint64_t changes = model_.changeCount();
  // Fetches the brief state of all subscribed demodulators in one call. The looks come back in the
  // order of demodSources_, and the iterator advances only at demodulator entries, so both lists
  // must stem from the same listSubscriptions() run.
  model_.demodLooks(demodSources_, demodLooks_);
  auto look = demodLooks_.begin();
  bool backlog = false;
  for (const auto& [id, listed] : subscriptionList_) {
    Subscription& subscription = *listed;
    if (subscription.kind == NodeKind::scopeWave) {
      backlog = subscription.scope.stream(model_, id, socket_) || backlog;
    } else if (subscription.kind == NodeKind::demodSample) {
      backlog = streamDemod(id, subscription, *look++) || backlog;
    } else if (subscription.kind == NodeKind::counterSample) {
      backlog = streamPulses<QVCounterSample>(id, subscription, QV_VALUE_TYPE_CNT_SAMPLE,
                                              &DeviceModel::makeCounterSamples) ||
                backlog;
    } else if (subscription.kind == NodeKind::triggerSample) {
      backlog = streamPulses<QVTriggerSample>(id, subscription, QV_VALUE_TYPE_TRIG_SAMPLE,
                                              &DeviceModel::makeTriggerSamples) ||
                backlog;
    } else if (subscription.kind == NodeKind::pidError) {
      const PidErrorState state = model_.pidErrorState(id);
      backlog = streamRecords<QVDoubleDataTS>(
                    id, subscription, state.ticksPerSample, QV_VALUE_TYPE_DOUBLE_DATA_TS,
                    [&](std::uint64_t first, QVDoubleDataTS* samples, std::size_t count) {
                      DeviceModel::makePidErrorSamples(state, first, samples, count);
                    }) ||
                backlog;
    } else if (subscription.kind == NodeKind::impedanceSample) {
      const ImpedanceState state = model_.impedanceState(id);
      backlog = streamRecords<QVImpedanceSample>(
                    id, subscription, state.ticksPerSample, QV_VALUE_TYPE_IMPEDANCE_SAMPLE,
                    [&](std::uint64_t first, QVImpedanceSample* samples, std::size_t count) {
                      DeviceModel::makeImpedanceSamples(state, first, samples, count);
                    }) ||
                backlog;
    } else if (subscription.kind == NodeKind::auxinSample) {
      backlog = streamPulses<QVAuxInSample>(id, subscription, QV_VALUE_TYPE_AUXIN_SAMPLE,
                                            &DeviceModel::makeAuxinSamples) ||
                backlog;
    } else if (changes != seenChanges_ && model_.visible(id)) {
      const std::uint64_t changedAt = model_.changedAt(id);
      // Several changes between two passes result in one message with the latest value: if a node
      // was last seen at change 7 and changed at 9 and 12, the pass finds 12, stores it and sends
      // once.
      if (changedAt > subscription.seenChange) {
        subscription.seenChange = changedAt;
        sendValue(id, 0);
      }
    }
  }
  seenChanges_ = changes;
  return backlog;
}

// Acts on the schedules alone. Scope waves and plain values are sent without one, so they are not
// affected.
void RequestHandler::skipSamples(std::uint32_t count) {
  for (auto& [id, subscription] : subscriptions_) {
    subscription.schedule.leaveOut(count);
  }
}

bool RequestHandler::streamDemod(NodeId id, Subscription& subscription,
                                 const DeviceModel::DemodLook& look) {
  // The clock loads are followed before the idle test, so that the test is made against a schedule
  // that already knows of a reloaded device clock.
  subscription.schedule.follow(look.clockLoads);
  // Most looks find no sample due: they skip reading the whole state.
  if (look.enabled && subscription.schedule.idleAt(look.now)) {
    return false;
  }
  const DemodState state = model_.demodState(*subscription.demod);
  // A disabled demodulator always gets this far, because the shortcut above asks for an enabled
  // one; this is how its schedule comes to be stopped.
  if (!state.enabled) {
    subscription.schedule.stop();
    return false;
  }
  if (state.vectors) {
    return streamDemodVectors(id, subscription, state);
  }
  return streamRecords<QVDemodSample>(
      id, subscription, state.ticksPerSample, QV_VALUE_TYPE_DEMOD_SAMPLE,
      [&](std::uint64_t first, QVDemodSample* samples, std::size_t count) {
        model_.makeDemodSamples(state, first, samples, count);
      });
}

// A device of the vector families sends its samples as demodulator vectors,
// one vector of at most a message's samples per data message.
bool RequestHandler::streamDemodVectors(NodeId id, Subscription& subscription,
                                        const DemodState& state) {
  // The time is read anew, since it may be later than that of the look, and its clock loads are
  // followed again so that both belong together.
  const DeviceModel::DeviceTime time = model_.time(id);
  subscription.schedule.follow(time.clockLoads);
  const SampleSchedule::Block due =
      subscription.schedule.due(time.now, state.ticksPerSample, kMaxSamplesPerPass);
  // 2500 samples due leave as vectors of 1024, 1024 and 452. With nothing due the loop does not
  // run.
  for (std::uint64_t sent = 0; sent < due.count;) {
    const std::size_t block = std::min<std::uint64_t>(due.count - sent, kSamplesPerMessage);
    demodSamples_.resize(block);
    model_.makeDemodSamples(state, due.first + sent * state.ticksPerSample, demodSamples_.data(),
                            block);
    sendDemodVector(id, state, block, 0);
    sent += block;
  }
  // The schedule moves on only after all blocks have been handed to the socket.
  subscription.schedule.sent(due.count, state.ticksPerSample);
  return due.more;
}

// Packs the first count samples of demodSamples_ into one frame, stamped with the time of the
// first. The caller must have filled at least one sample. vectorBytes_ is a member so that its
// storage is reused from call to call.
void RequestHandler::sendDemodVector(NodeId id, const DemodState& state, std::size_t count,
                                     std::uint16_t reference) {
  vectorBytes_.resize(demodVectorBytes(count));
  writeDemodVector(demodSamples_.data(), count, demodVectorSpacing(state), vectorBytes_.data());
  const binmsg::VectorFrameHeader header{1,
                                         0,
                                         kDemodElementType,
                                         static_cast<std::uint32_t>(vectorBytes_.size()),
                                         0,
                                         0,
                                         0,
                                         kDemodExtraHeaderInfo};
  binmsg::buildDataHead(message(), QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, 1, model_.path(id));
  binmsg::appendVectorFrame(message(), demodSamples_.front().timestamp, header,
                            vectorBytes_.data(), vectorBytes_.size());
  send(MessageType::data, reference);
}

// Binds the pulse state to make, so that streamRecords() needs to know nothing of it. The state is
// read once, which gives all samples of a pass the same settings.
template <class Record, class Make>
bool RequestHandler::streamPulses(NodeId id, Subscription& subscription, std::uint32_t valueType,
                                  Make make) {
  const PulseState state = model_.pulseState(id);
  return streamRecords<Record>(
      id, subscription, state.ticksPerSample, valueType,
      [&](std::uint64_t first, Record* samples, std::size_t count) {
        make(state, first, samples, count);
      });
}

// Samples at every multiple of the sample interval, from the first one
// after the subscription (or after the stream was enabled) on.
template <class Record, class Make>
bool RequestHandler::streamRecords(NodeId id, Subscription& subscription, std::uint64_t interval,
                                   std::uint32_t valueType, Make make) {
  // Time and clock loads come from one reading and are followed before due() is asked, so the due
  // samples are worked out on the present clock. due() caps the block at kMaxSamplesPerPass and
  // sets more if samples remain.
  const DeviceModel::DeviceTime time = model_.time(id);
  subscription.schedule.follow(time.clockLoads);
  const SampleSchedule::Block due =
      subscription.schedule.due(time.now, interval, kMaxSamplesPerPass);
  std::vector<Record> unaligned;
  for (std::uint64_t sent = 0; sent < due.count;) {
    const std::size_t block = std::min<std::uint64_t>(due.count - sent, kSamplesPerMessage);
    std::vector<std::uint8_t>& out = message();
    binmsg::buildDataHead(out, valueType, static_cast<std::uint32_t>(block), model_.path(id));
    // The head contains the path, so its size varies from node to node; the records start right
    // behind it.
    const std::size_t head = out.size();
    out.resize(head + block * sizeof(Record));
    // The samples are made in the message itself; only a path whose length
    // leaves them misaligned takes a detour through an aligned block.
    std::uint8_t* place = out.data() + head;
    // The time of the first sample in this message. With due.first 5000, an interval of 100 and
    // 1024 samples sent, it is 5000 + 1024 * 100 = 107400.
    const std::uint64_t first = due.first + sent * interval;
    if (reinterpret_cast<std::uintptr_t>(place) % alignof(Record) == 0) {
      // The buffer holds plain bytes, so Record objects are created in it before make writes
      // through a Record pointer. Their members have no dependable value until then, so make must
      // fill each record completely.
      for (std::size_t i = 0; i < block; ++i) {
        new (place + i * sizeof(Record)) Record;
      }
      make(first, std::launder(reinterpret_cast<Record*>(place)), block);
    } else {
      // An element of the local vector is suitably aligned, and memcpy into the message has no
      // alignment requirement. The vector lives across blocks, so it is allocated once at most
      // when the first block is the largest.
      unaligned.resize(block);
      make(first, unaligned.data(), block);
      std::memcpy(place, unaligned.data(), block * sizeof(Record));
    }
    send(MessageType::data, 0);
    sent += block;
  }
  // Advances the schedule past the samples just sent, so that the next pass starts at the one
  // after them.
  subscription.schedule.sent(due.count, interval);
  return due.more;
}

}  // namespace qvn::simserver
