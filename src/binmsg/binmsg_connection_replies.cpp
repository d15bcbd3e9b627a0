/*
 * Matches the answers and streamed data of a binary-message connection to their callers, all from
 * one queue of received messages. Calls that wait for an answer search the queue by request
 * reference, while polls take the streamed messages, which carry reference 0, and turn them into
 * events. Replies, errors and polls walk the queue with separate cursors, and a message marked as
 * processed is passed over by the walks that check its availability. Errors to requests nobody
 * waits for surface in a later call or poll. When the link is lost, messages that had already
 * arrived are searched or handed out before the loss is raised.
 */
#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "binmsg/binmsg_connection.hpp"
#include "binmsg/event_decoder.hpp"
#include "binmsg/io_session_raw.hpp"
#include "binmsg/payload_reader.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"
#include "paths/path_helpers.hpp"

namespace qvn::binmsg {
namespace {

constexpr std::uint32_t kUnsubscribeListFlags = 39;
// Limit of a single poll inside waitResponseKrt, kept short so that the overall echo deadline is
// tested between polls.
constexpr std::chrono::milliseconds kEchoPoll{2};
constexpr std::size_t kMaxTaggedRequests = 4096;
const std::string kNoListing = "Multiple path expressions are not allowed in listNodes().";

bool isError(const SessionRawSequence& message) {
  return message.type() == typeCode(MessageType::error);
}

std::string describeError(const ErrorReply& reply) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << reply.code;
  if (reply.text) {
    text << " '" << *reply.text << "'";
  }
  return text.str();
}

// The node path of a streamed data message, or nothing for a payload too
// short to hold one; only for the log.
std::optional<std::string> dataPath(const SessionRawSequence& message) {
  // The path follows a 2-byte value type and a 4-byte count, the same head that
  // populateFromSequences reads, hence offset 6.
  constexpr std::size_t kPathField = 6;
  if (message.payloadLength() < kPathField + 2) {
    return std::nullopt;
  }
  std::uint16_t length;
  std::memcpy(&length, message.payload() + kPathField, sizeof(length));
  // Subtracting from the payload length, which the check above made at least 8, cannot wrap. A
  // payload of 20 bytes leaves 12 for the path: a stated length of 12 passes, 13 yields nothing.
  if (message.payloadLength() - kPathField - 2 < length) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(message.payload()) + kPathField + 2, length);
}

ApiServerException serverException(const ErrorReply& reply) {
  const auto code = static_cast<QVResult_enum>(reply.code);
  return reply.text ? ApiServerException(code, *reply.text) : ApiServerException(code);
}

// Changes the letters A to Z and no other byte, whatever the locale, so UTF-8 sequences in a path
// survive.
std::string toLowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

std::string lowerCaseEventPath(const QVEvent& event) {
  // strnlen keeps the read inside the path field even if no terminating zero is found there.
  return toLowerAscii(std::string(event.path, strnlen(event.path, sizeof(event.path))));
}

}  // namespace

// The blocking polls wait on the socket instead of sleeping.
class BinmsgConnection::SocketWaitFlow final : public ExecutionFlow {
 public:
  explicit SocketWaitFlow(BinmsgConnection& connection) : connection_(connection) {}
  // The requested duration is ignored; how long the wait lasts is up to waitForData, and arriving
  // data can end it early.
  void sleep(std::int64_t) override { connection_.waitForData(); }

 private:
  BinmsgConnection& connection_;
};

// Returns the message with the given reference, which must hold a value because the search
// dereferences it. An error reply to that reference is returned like any other, so the caller has
// to check the type. Throws ApiTimeoutException once the limit has passed, and may also throw the
// server's error to an earlier request that nobody waited for.
SequenceHandle BinmsgConnection::pollAndWaitForMsgRef(Reference reference,
                                                      std::chrono::milliseconds limit) {
  Timeout deadline(tracker_, limit);
  auto findReply = [&]() -> SequenceHandle {
    // Runs before the search, so an error to an earlier request ends this call even if its own
    // reply is already queued.
    reportPendingErrors(reference);
    replyCursor_.resync(queue_);
    if (pendingDataLimit_.isExpired()) {
      // A long wait is not a poll, so streamed data can reach its age limit here. The awaited
      // reference is passed along to keep the reply from being dropped with it.
      dropPendingData(true, reference);
    }
    while (replyCursor_.hasMore(queue_.size())) {
      SessionRawSequence& message = queue_[replyCursor_.index()];
      replyCursor_.advance();
      if (message.isAvailable() && message.reference() == *reference) {
        return SequenceHandle(message);
      }
    }
    return SequenceHandle();
  };
  for (bool first = true;; first = false) {
    if (SequenceHandle reply = findReply()) {
      return reply;
    }
    const bool hadMessages = !queue_.empty();
    // Remembered before the read, to tell afterwards whether the read brought anything new.
    const std::uint64_t newest = hadMessages ? queue_.back().sequenceNumber() : 0;
    checkConnected();
    // The reply can only come through the socket: the first look at it is
    // the wait itself, which data ends at once.
    if (first && !session_->hasArrivals()) {
      waitForData();
    }
    // Held back rather than thrown at once, so that the messages queued before the failure are
    // still screened and searched.
    std::exception_ptr lost;
    try {
      session_->receive(queue_);
    } catch (const QVIOException&) {
      lost = std::current_exception();
    }
    screenArrivals(reference);
    if (lost) {
      // What the server sent before the link went (a refusal, say) is the
      // better answer; the session stays until the caller is done with it.
      SequenceHandle reply;
      try {
        reply = findReply();
      } catch (...) {
        // The search itself can throw an error the server sent. The session is given up first,
        // since the link is gone either way.
        loseSession();
        throw;
      }
      if (reply) {
        return reply;
      }
      loseSession();
      std::rethrow_exception(lost);
    }
    tracker_->update();
    if (first) {
      // The limit starts after the first read, so a slow first pass does not use it up.
      deadline.start();
    } else if (deadline.isExpired()) {
      BOOST_THROW_EXCEPTION(ApiTimeoutException());
    }
    // With 41 as the newest number before the read, 43 afterwards means new messages, and the
    // search runs again at once. If it is still 41, the loop waits for the socket instead of
    // spinning.
    const bool arrived =
        !queue_.empty() && (!hadMessages || queue_.back().sequenceNumber() > newest);
    if (!arrived) {
      waitForData();
    }
  }
}

SequenceHandle BinmsgConnection::expectReply(std::uint16_t reference, MessageType expected,
                                             std::chrono::milliseconds limit) {
  SequenceHandle reply = pollAndWaitForMsgRef(reference, limit);
  // reportCommandError throws in both of its branches, so a reply that gets past this check has
  // the expected type.
  if (reply->type() != typeCode(expected)) {
    reportCommandError(*reply);
  }
  return reply;
}

// Error replies of requests nobody waits for end the current call; error
// replies of calls that have already ended are late and only logged. Those
// without reference are left to poll: they answer no call that waits.
void BinmsgConnection::reportPendingErrors(Reference awaited) {
  errorCursor_.resync(queue_);
  // The first error is thrown after the loop, not inside it, so that the remaining ones are still
  // marked and logged. With errors to the unawaited requests 5, 6 and 7 queued in that order, 6
  // and 7 are logged and 5 is thrown.
  std::optional<ErrorReply> first;
  while (errorCursor_.hasMore(queue_.size())) {
    SessionRawSequence& message = queue_[errorCursor_.index()];
    errorCursor_.advance();
    // An empty awaited reference equals no message's reference, so a poll, which passes none,
    // leaves out just the errors with reference 0.
    if (!message.isAvailable() || !isError(message) || message.reference() == awaited ||
        message.reference() == 0) {
      continue;
    }
    message.markProcessed();
    const std::uint16_t reference = message.reference();
    const ErrorReply reply = parseErrorReply(message);
    // The flag is set for a request whose sender did not wait. Without it, the error belongs to a
    // call that has already ended.
    if (!unawaited_[reference]) {
      logging::LogRecord(logging::warning)
          << "Ignored the late error reply " << describeError(reply) << " to request '" << reference
          << "', whose call has already ended.";
    } else if (first) {
      logging::LogRecord(logging::error) << "Error reply " << describeError(reply)
                                         << " to the earlier request '" << reference << "'.";
    } else {
      first = reply;
    }
    // Clearing the flag means that a second error with the same reference counts as late and is
    // logged rather than thrown.
    unawaited_[reference] = false;
  }
  if (first) {
    BOOST_THROW_EXCEPTION(serverException(*first));
  }
}

bool BinmsgConnection::processIncomingIfDue(Reference awaited) {
  if (!incomingCheck_.checkExpired()) {
    return false;
  }
  // Restarted before the read, so that a read that throws does not make the next check due at
  // once.
  incomingCheck_.restart();
  receive(awaited);
  reportPendingErrors(awaited);
  return true;
}

void BinmsgConnection::reportCommandError(const SessionRawSequence& message) {
  if (!isError(message)) {
    // Throws, so the parsing below is reached with error messages alone.
    reportUnexpectedReply();
  }
  BOOST_THROW_EXCEPTION(serverException(parseErrorReply(message)));
}

void BinmsgConnection::reportUnexpectedReply() { BOOST_THROW_EXCEPTION(ApiCommandException()); }

// The replies a call waits for are kept, whatever their age.
void BinmsgConnection::dropPendingData(bool report, Reference keep, const char* reason) {
  // Marks the available messages from the poll cursor on as processed, except those with the
  // reference to keep. Without report this happens silently and leaves the running total alone. A
  // null reason selects the text about the time limit, any other the one about the size limit.
  pollCursor_.resync(queue_);
  std::uint64_t marked = 0;
  bool dropped = false;
  std::set<std::string> paths;
  while (pollCursor_.hasMore(queue_.size())) {
    SessionRawSequence& message = queue_[pollCursor_.index()];
    pollCursor_.advance();
    if (!message.isAvailable() || (keep && message.reference() == *keep)) {
      continue;
    }
    message.markProcessed();
    ++marked;
    // A non-zero reference marks a reply to a request, not streamed data. It is discarded too, but
    // gives no cause for a warning.
    if (message.reference() != 0) {
      continue;
    }
    dropped = true;
    if (message.type() == typeCode(MessageType::data)) {
      if (auto path = dataPath(message)) {
        paths.insert(std::move(*path));
      }
    }
  }
  // The limit is not restarted when nothing was marked, so an expired one stays expired and the
  // next check looks again.
  if (marked == 0) {
    return;
  }
  pendingDataLimit_.restart();
  if (!report) {
    return;
  }
  // The total includes discarded replies: with five messages marked, two of them streamed, it
  // grows by five and the warning is written. With none of the five streamed, it still grows by
  // five, but nothing is logged.
  droppedMessages_ += marked;
  if (!dropped) {
    return;
  }
  {
    logging::LogRecord record(logging::warning);
    if (reason == nullptr) {
      // The cast cuts off fractions: the default limit reads as 10 sec, one of 500 ms would read
      // as 0.
      record << "No poll within "
             << std::chrono::duration_cast<std::chrono::seconds>(limits_.pendingData).count()
             << " sec.";
    } else {
      record << "Pending data exceeded the " << reason << " of " << limits_.pendingDataBytes
             << " bytes.";
    }
    record << " Dropped pending data to avoid memory overflow.";
  }
  logging::LogRecord(logging::debug)
      << "Dropped " << marked << " messages, " << droppedMessages_ << " in all.";
  logging::LogRecord(logging::debug)
      << "Dropped pending data for paths: "
      << boost::algorithm::join(std::vector<std::string>(paths.begin(), paths.end()), ", ");
}

std::vector<std::string> BinmsgConnection::listNodes(const NodePaths& paths, std::uint32_t flags) {
  const std::string text = paths.str();
  // Tested before anything is sent, so a refused call leaves the connection untouched.
  if (text.find(',') != std::string::npos) {
    BOOST_THROW_EXCEPTION(QVAPIException(kNoListing, result::notSupported));
  }
  checkConnected();
  buildPathListRequest(message(), text, flags);
  const SequenceHandle reply = request(MessageType::listNodes, limits_.reply);
  if (reply->type() != typeCode(MessageType::nodeList)) {
    reportCommandError(*reply);
  }
  const std::uint32_t length = reply->payloadLength();
  // The last byte of the payload is left out of the names: 12 bytes give 11 characters. An empty
  // payload is handled separately, because 0 - 1 would wrap to a huge unsigned length.
  const std::string names(reinterpret_cast<const char*>(reply->payload()),
                          length == 0 ? 0 : length - 1);
  return splitList(toLowerAscii(names));
}

// Unlike listNodes, this accepts several paths separated by commas and returns the server's text
// without changing its case.
JsonString BinmsgConnection::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  checkConnected();
  buildPathListRequest(message(), paths.str(), flags);
  const SequenceHandle reply = request(MessageType::listNodesJson, limits_.reply);
  if (reply->type() != typeCode(MessageType::jsonText)) {
    reportCommandError(*reply);
  }
  if (reply->payloadLength() == 0) {
    return JsonString();
  }
  const auto* text = reinterpret_cast<const char*>(reply->payload());
  // The text ends at its first zero byte, or at the end of the payload if it has none.
  return JsonString(std::string(text, strnlen(text, reply->payloadLength())));
}

void BinmsgConnection::noteSubscription() {
  // Later subscriptions leave the limit running; restarting it for each would let unpolled data
  // grow older than the limit allows.
  if (firstSubscription_) {
    firstSubscription_ = false;
    tracker_->update();
    pendingDataLimit_.restart();
  }
}

void BinmsgConnection::changeSubscription(const NodePath& path, bool subscribe) {
  checkConnected();
  buildPathRequest(message(), path.str());
  const SequenceHandle reply =
      request(subscribe ? MessageType::subscribe : MessageType::unsubscribe, limits_.reply);
  const MessageType expected = subscribe ? MessageType::subscribeAck : MessageType::unsubscribeAck;
  // Subscribe and unsubscribe have different acknowledgements, and the wrong one is treated as an
  // unexpected reply. The subscription is noted below only once the right one has come.
  if (reply->type() != typeCode(expected)) {
    reportCommandError(*reply);
  }
  if (subscribe) {
    noteSubscription();
  }
}

void BinmsgConnection::subscribe(const NodePath& path) { changeSubscription(path, true); }

std::vector<std::string> BinmsgConnection::unsubscribe(const NodePath& path) {
  // Listed before the subscription changes: if the listing fails, for instance because the path
  // contains a comma, the exception leaves the subscription as it was.
  std::vector<std::string> names = listNodes(NodePaths(path), kUnsubscribeListFlags);
  changeSubscription(path, false);
  return names;
}

// Returns true if the request was merely sent and its outcome will come through poll as an event
// with this tag. Returns false if the change was already made and acknowledged here, in which case
// no tagged reply is to be expected.
bool BinmsgConnection::asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) {
  if (krtServer_) {
    changeSubscription(path, subscribe);
    return false;
  }
  checkConnected();
  buildTaggedRequest(message(), path.str(), tag);
  const MessageType type = subscribe ? MessageType::taggedSubscribe : MessageType::taggedUnsubscribe;
  send(type, 0);
  flush();
  // Noted after the send, so a send that throws leaves no entry that a later error could be
  // matched to by mistake.
  noteTaggedRequest(tag, typeCode(type), path);
  if (subscribe) {
    noteSubscription();
  }
  return true;
}

// Fills the event from the next usable message in the queue and returns true, or returns false
// when the queue holds nothing for the caller. It does not read from the socket. Messages that are
// of no use to a poll are marked as processed on the way.
bool BinmsgConnection::populateFromSequences(QVEvent& event) {
  pollCursor_.resync(queue_);
  while (pollCursor_.hasMore(queue_.size())) {
    SessionRawSequence& message = queue_[pollCursor_.index()];
    pollCursor_.advance();
    if (!message.isAvailable()) {
      continue;
    }
    if (isError(message) && message.reference() == 0) {
      message.markProcessed();
      // False means the error matched no tagged request and was logged, so the search goes on with
      // the next message.
      if (takeTaggedError(message, event)) {
        return true;
      }
      continue;
    }
    if (message.type() != typeCode(MessageType::data) || message.reference() != 0) {
      message.markProcessed();
      continue;
    }
    PayloadCursor cursor = message.payload();
    const PayloadCursor end = message.payloadEnd();
    std::uint16_t dataType = 0;
    std::uint32_t count = 0;
    // Viewed in the payload: a streamed message costs no allocation.
    std::string_view path;
    try {
      dataType = readUint16(cursor, end);
      count = readUint32(cursor, end);
      path = readStringView(cursor, end);
    } catch (const Exception& e) {
      // Left unprocessed, it would pin its buffer and everything behind it.
      message.markProcessed();
      BOOST_THROW_EXCEPTION(Exception("Dropped the streamed message '" +
                                          std::to_string(message.sequenceNumber()) + "' of " +
                                          std::to_string(message.payloadLength()) +
                                          " bytes, whose head is cut short: " + e.what(),
                                      e.errorCode()));
    }
    if (dataType == QV_VALUE_TYPE_SCOPE_WAVE) {
      // Each path has an assembler of its own, created at its first scope message and kept between
      // polls, so that shots of different nodes can arrive interleaved. It works on the queue and
      // the poll cursor itself, which is why the message is not marked here.
      auto assembler = assemblers_.find(path);
      if (assembler == assemblers_.end()) {
        assembler =
            assemblers_
                .emplace(std::string(path),
                         std::make_unique<SequenceAssembler>(queue_, tracker_, std::string(path),
                                                             apiLevel_, limits_.scopeContinuation))
                .first;
      }
      if (assembler->second->processSequence(event, pollCursor_)) {
        return true;
      }
      continue;
    }
    // Marked before the path is checked, so an overlong path raises one exception instead of
    // blocking each later poll with the same message.
    message.markProcessed();
    event.valueType = dataType;
    event.count = count;
    // A path exactly as long as the field is refused as well, which leaves room for a terminating
    // zero.
    if (path.size() >= QV_EVENT_PATH_SIZE) {
      BOOST_THROW_EXCEPTION(ApiLengthException("Node path of " + std::to_string(path.size()) +
                                               " bytes in streamed data."));
    }
    setEventPath(event, path);
    setEventData(cursor, end, event);
    // Answered requests leave the list here; otherwise a later error without reference would be
    // blamed on one of them.
    if (dataType == QV_VALUE_TYPE_ASYNC_REPLY) {
      noteTaggedReplies(event);
    }
    return true;
  }
  return false;
}

// The server answers requests in order, so an error reply without reference
// belongs to the oldest tagged request still unanswered: it becomes that
// request's failed reply.
bool BinmsgConnection::takeTaggedError(const SessionRawSequence& message, QVEvent& event) {
  const ErrorReply reply = parseErrorReply(message);
  // Without an open tagged request there is nobody to hand the error to, so it is logged and no
  // event is filled.
  if (taggedRequests_.empty()) {
    logging::LogRecord(logging::error)
        << "Error reply " << describeError(reply) << " without a request reference.";
    return false;
  }
  const TaggedRequest request = std::move(taggedRequests_.front());
  taggedRequests_.pop_front();
  logging::LogRecord(logging::error) << "Error reply " << describeError(reply)
                                     << " to the tagged request '" << request.tag << "' for '"
                                     << request.path << "'.";
  // No device time is known for a reply the device never sent.
  const QVAsyncReply record{0, 0, request.command, static_cast<std::uint16_t>(reply.code),
                            request.tag};
  // The event takes the form of a regular tagged reply, with one record, so the caller can handle
  // success and refusal alike by looking at tag and code.
  event.valueType = QV_VALUE_TYPE_ASYNC_REPLY;
  event.count = 1;
  setEventPath(event, request.path);
  std::memcpy(event.data, &record, sizeof(record));
  event.value = event.data;
  return true;
}

void BinmsgConnection::noteTaggedRequest(std::uint32_t tag, std::uint16_t command,
                                         const NodePath& path) {
  // A server that never answers must not make the list grow for good.
  if (taggedRequests_.size() >= kMaxTaggedRequests) {
    taggedRequests_.pop_front();
  }
  // Appended in the order of sending, which takeTaggedError relies on when it takes the front as
  // the oldest. At 4096 entries the front was removed above, so the size stays there.
  taggedRequests_.push_back({tag, command, path.str()});
}

void BinmsgConnection::noteTaggedReplies(const QVEvent& event) {
  for (std::uint32_t i = 0; i < event.count; ++i) {
    QVAsyncReply record;
    // Copied out instead of accessed through a cast pointer, so the record's place in the byte
    // data needs no particular alignment.
    std::memcpy(&record, event.data + i * sizeof(record), sizeof(record));
    const auto found =
        std::find_if(taggedRequests_.begin(), taggedRequests_.end(),
                     [&](const TaggedRequest& request) { return request.tag == record.tag; });
    // Replies are matched by tag, not by position. A tag that is not listed, such as one pushed
    // out by the size limit, is ignored.
    if (found != taggedRequests_.end()) {
      taggedRequests_.erase(found);
    }
  }
}

// Gives assemblers whose shot was never completed a chance to report it, which new messages alone
// would not bring about. It stops at the first that fills the event; the others get their turn in
// a later poll.
bool BinmsgConnection::completeFromAssemblers(QVEvent& event) {
  for (auto& [path, assembler] : assemblers_) {
    if (assembler->checkContinuationTimeout(event)) {
      return true;
    }
  }
  return false;
}

void BinmsgConnection::poll(QVEvent& event, std::chrono::milliseconds timeout) {
  SocketWaitFlow flow(*this);
  pollWithYield(event, timeout, flow);
}

void BinmsgConnection::pollWithYield(QVEvent& event, std::chrono::milliseconds timeout,
                                     ExecutionFlow& flow) {
  // Set first, because a poll that runs out of time returns with this type as the sign that there
  // was no event.
  event.valueType = QV_VALUE_TYPE_NONE;
  event.count = 0;
  if (!session_) {
    pollAfterLoss(event);
    return;
  }
  tracker_->update();
  // Polling is what keeps streamed data from being dropped for age, so the limit starts over here
  // and on each pass of the loop.
  pendingDataLimit_.restart();
  // Data that is already queued is handed out without a wait or a read.
  if (populateFromSequences(event)) {
    return;
  }
  Timeout deadline(tracker_, timeout);
  for (bool first = true;; first = false) {
    if (session_ && !queue_.empty()) {
      waitForData(flow);
    }
    // The flow may have run a disconnect, or lost the link, while this poll
    // slept.
    if (!session_) {
      pollAfterLoss(event);
      return;
    }
    try {
      receive(std::nullopt);
    } catch (const QVIOException&) {
      // Stored rather than thrown, so that the polls that follow can first hand out what is still
      // queued.
      pendingLoss_ = std::current_exception();
      pollAfterLoss(event);
      return;
    }
    reportPendingErrors(std::nullopt);
    if (completeFromAssemblers(event)) {
      return;
    }
    if (first) {
      deadline.start();
    } else if (deadline.isExpired()) {
      // What this last read brought stays in the queue for the next poll.
      return;
    } else {
      waitForData(flow);
    }
    tracker_->update();
    pendingDataLimit_.restart();
    if (populateFromSequences(event)) {
      return;
    }
  }
}

// The data that arrived before the link went is the caller's: each poll
// hands over the next of it, and the poll that finds none left raises the
// loss.
void BinmsgConnection::pollAfterLoss(QVEvent& event) {
  if (populateFromSequences(event)) {
    return;
  }
  // Taken out of the member, so the loss is raised once. A later poll finds none stored and ends
  // in checkConnected instead.
  const std::exception_ptr loss = std::exchange(pendingLoss_, nullptr);
  // Closed before the exception leaves, and not earlier, because the queued data had to be handed
  // out first.
  closeSession();
  if (loss) {
    std::rethrow_exception(loss);
  }
  checkConnected();
}

// Polls until each listed device has reported the value on its echo node, and returns at once for
// an empty list. Events of other nodes that arrive meanwhile are taken from the queue and
// discarded. The device names must be in lower case, since the event path is lowered before the
// comparison and they are not.
void BinmsgConnection::waitResponseKrt(const std::vector<std::string>& devices,
                                       std::uint32_t value) {
  const std::unique_ptr<QVEvent> event(new QVEvent());
  tracker_->update();
  Timeout deadline(tracker_, limits_.echo);
  std::vector<bool> seen(devices.size(), false);
  SocketWaitFlow flow(*this);
  while (std::find(seen.begin(), seen.end(), false) != seen.end()) {
    pollWithYield(*event, kEchoPoll, flow);
    if (event->valueType == QV_VALUE_TYPE_INTEGER_DATA &&
        std::any_of(reinterpret_cast<const std::int64_t*>(event->data),
                    reinterpret_cast<const std::int64_t*>(event->data) + event->count,
                    [&](std::int64_t v) { return v == std::int64_t{value}; })) {
      const std::string path = lowerCaseEventPath(*event);
      for (std::size_t i = 0; i < devices.size(); ++i) {
        // For the device "dev1000" the path must be "/dev1000/status/echoread".
        if (!seen[i] && "/" + devices[i] + "/status/echoread" == path) {
          seen[i] = true;
          // One event settles one entry, so a device listed twice needs two matching events.
          break;
        }
      }
    }
    if (deadline.isExpired()) {
      BOOST_THROW_EXCEPTION(ApiTimeoutException());
    }
  }
}

}  // namespace qvn::binmsg
