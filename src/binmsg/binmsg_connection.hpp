#pragma once

#include <bitset>
#include <deque>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "binmsg/binmsg_time_limits.hpp"
#include "binmsg/message_format.hpp"
#include "binmsg/sequence_assembler.hpp"
#include "binmsg/session_limits.hpp"
#include "binmsg/session_raw_sequence.hpp"
#include "connection/client_connection.hpp"
#include "foundation/time/high_resolution_timer.hpp"
#include "foundation/time/time_tracker.hpp"
#include "foundation/time/timeout.hpp"
#include "foundation/version.hpp"

namespace qvn::binmsg {

class IoSessionRaw;

// The blocking connection that speaks the binary message protocol to one
// data server over one TCP session. There is no reader thread: a call that
// waits for a reply or polls reads the socket itself, waiting on the socket
// for at most 1 ms between reads (data that arrives ends the wait at once). Replies are found by reference; replies to references no request
// carried are dropped at once. Streamed data is handed out only by poll and
// dropped when nobody polls for the pending-data limit or when it holds more
// than the pending-data byte limit. A server error reply goes to the call that
// waits for it; the error of a request nobody waits for (asynchronous and
// transactional sets) surfaces at the next call that reads the socket. An
// error reply without reference belongs to no waiting call: poll hands it out
// as the failed reply of the oldest unanswered tagged request, or logs it when
// there is none.
class BinmsgConnection final : public ClientConnection {
 public:
  // Public for the numeric replies' helpers.
  struct NumericReply;

  explicit BinmsgConnection(const BinmsgTimeLimits& limits = {},
                            TimeTracker::Clock clock = &TimeTracker::steadyNanoseconds,
                            const SessionLimits& sessionLimits = {});
  ~BinmsgConnection() override;
  BinmsgConnection(const BinmsgConnection&) = delete;
  BinmsgConnection& operator=(const BinmsgConnection&) = delete;

  // A new, unconnected connection with the same limits and clock; nothing
  // else of this one, not even the callbacks.
  std::unique_ptr<ClientConnection> clone() const override;

  // An empty host is "localhost", port 0 the default port 8005. A host name
  // that does not resolve raises the resolver's system error, a socket that
  // cannot connect ApiConnectionException, and a server's framed refusal of
  // the hello its ApiServerException.
  void connect(const std::string& host, std::uint16_t port, QVAPIVersion_enum level) override;
  bool isConnected() override { return session_ != nullptr; }
  void disconnect() override;
  bool isKrtServer() const override { return krtServer_; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QVAPIVersion_enum getApiLevel() override { return apiLevel_; }
  bool hasHighLevelGetSupport() override { return highLevelGetSupport_; }
  bool hasTransactionSupport() const override { return transactionSupport_; }
  bool requiresRevisionCheck() override { return true; }

  void updateDevices() override;
  void disconnectDevice(const DeviceSerial& serial) override;
  void sync() override;
  void echoDevice(const DeviceSerial& serial) override;
  void connectDevice(const DeviceSerial& serial, DeviceInterface interfaces,
                     const std::string& parameters) override;

  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) override;
  JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags) override;
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths,
                                                       std::uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                 std::uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  std::int64_t getIntegerData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<std::uint8_t> getBinaryData(const NodePath& path) override;

  std::optional<double> setDoubleData(const NodePath& path, double value,
                                      SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path,
                                                     const std::complex<double>& value,
                                                     SetValueMode mode) override;
  std::optional<std::int64_t> setIntegerData(const NodePath& path, std::int64_t value,
                                             SetValueMode mode) override;
  // The server acknowledges the byte count only, so the result is empty.
  std::optional<std::vector<std::uint8_t>> setBinaryData(const NodePath& path,
                                                         const std::vector<std::uint8_t>& value,
                                                         SetValueMode mode) override;
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  void beginTransaction() override;
  void endTransaction() override;
  // A cancelled upload throws QVInterruptException.
  void setVector(const NodePath& path, const void* data, QVVectorElementType_enum elementType,
                 std::uint64_t elementCount, SetValueMode mode) override;

  void poll(QVEvent& event, std::chrono::milliseconds timeout) override;
  void pollWithYield(QVEvent& event, std::chrono::milliseconds timeout,
                     ExecutionFlow& flow) override;
  void subscribe(const NodePath& path) override;
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override;

  // Received messages dropped unread: replies to references no request
  // carried, and pending data dropped for the time or byte limit.
  std::uint64_t droppedMessageCount() const { return droppedMessages_; }
  // Messages still held in the receive queue.
  std::size_t queuedMessageCount() const { return queue_.size(); }
  // The memory that received messages still hold, what the session has
  // received in all, and its receive buffers; 0 while not connected.
  std::size_t heldBytes() const;
  std::uint64_t receivedBytes() const;
  std::size_t receiveBufferCount() const;

 private:
  using Reference = std::optional<std::uint16_t>;
  class SocketWaitFlow;
  // One vector upload in progress.
  struct VectorUpload {
    std::uint16_t reference;
    CancelCallback* cancel;
    bool cancelled = false;
    std::uint64_t acknowledgements = 0;
    Timeout limit;
    // What the callback threw; rethrown once the upload's replies are
    // accounted for.
    std::exception_ptr thrown;
    // Asks the callback once more unless the upload is already cancelled; a
    // callback that throws cancels.
    bool isCancelled();
  };

  // Connecting.
  static void verifySupportedApiLevel(QVAPIVersion_enum level);
  void createSocket(const std::string& host, std::uint16_t port);
  void exchangeHello(QVAPIVersion_enum level);
  void setCapabilities(const Version& server);
  void closeSession();
  void loseSession();
  void checkConnected() const;

  // Sending; a session that fails is closed, so that the loss of the link
  // leaves the connection unconnected.
  template <class F>
  void guardSession(F&& operation);
  std::vector<std::uint8_t>& message();
  // A reference whose reply is not pending: one is never carried by two
  // requests in flight.
  std::uint16_t takeReference(bool awaited);
  // Requests nobody waits for leave a few references free for the calls
  // that collect their replies. When none is left beyond those, replies
  // that came free theirs; a transactional set is refused at once (its
  // replies come only at the transaction's end), an asynchronous one waits
  // for replies up to the reply limit first.
  void makeRoomForUnawaited(SetValueMode effective, const NodePath& path);
  void send(MessageType type, std::uint16_t reference);
  void flush();
  void receive(Reference keep);
  // Waits on the socket for at most 1 ms.
  void waitForData();
  // The same through the flow, which may serve other work meanwhile.
  void waitForData(ExecutionFlow& flow);
  void receiveNew(Reference keep);
  void screenArrivals(Reference keep);
  bool isKnownReference(std::uint16_t reference) const;
  void countDropped(std::uint64_t count, const char* what);
  SequenceHandle request(MessageType type, std::chrono::milliseconds limit);
  void command(MessageType type, MessageType expected, std::chrono::milliseconds limit);
  SetValueMode effectiveMode(SetValueMode mode) const;

  // The older server family's echo of its devices.
  void echoDevices(std::vector<std::string> devices);
  void waitResponseKrt(const std::vector<std::string>& devices, std::uint32_t value);

  // Replies.
  SequenceHandle pollAndWaitForMsgRef(Reference reference, std::chrono::milliseconds limit);
  SequenceHandle expectReply(std::uint16_t reference, MessageType expected,
                             std::chrono::milliseconds limit);
  void reportPendingErrors(Reference awaited);
  bool processIncomingIfDue(Reference awaited);
  // A transactional set's acknowledgement is read by nobody: a refusal in
  // it is kept for endTransaction, which reports it as the set alone would.
  // A byte-array set (with its bytes) reads the word as a status, the others
  // as a count of nodes.
  struct TransactionalSet {
    NodePath path;
    std::optional<std::string> bytes;
  };
  void noteTransactionalSet(std::uint16_t reference, TransactionalSet set);
  void screenTransactionalAck(const SessionRawSequence& message);
  void composeTransactionEnd(std::vector<std::uint8_t>& request) const;
  [[noreturn]] static void reportCommandError(const SessionRawSequence& message);
  [[noreturn]] static void reportUnexpectedReply();
  void dropPendingData(bool report, Reference keep, const char* reason = nullptr);
  bool takeTaggedError(const SessionRawSequence& message, QVEvent& event);
  void noteTaggedReplies(const QVEvent& event);
  void noteTaggedRequest(std::uint32_t tag, std::uint16_t command, const NodePath& path);
  bool populateFromSequences(QVEvent& event);
  void pollAfterLoss(QVEvent& event);
  bool completeFromAssemblers(QVEvent& event);
  void changeSubscription(const NodePath& path, bool subscribe);
  void noteSubscription();

  // Reading and writing nodes.
  SequenceHandle getReply(const NodePath& path);
  NumericReply getNumeric(const NodePath& path);
  template <class Build>
  std::optional<NumericReply> setNumeric(const NodePath& path, MessageType plain,
                                         MessageType synchronous, std::uint32_t valueType,
                                         SetValueMode mode, const Build& build);
  std::optional<NumericReply> processSetNumericReply(std::uint16_t reference, const NodePath& path,
                                                     std::uint32_t valueType);
  void setBytes(const NodePath& path, const void* bytes, std::size_t size, SetValueMode mode);
  void checkBytesReply(std::uint16_t reference, const NodePath& path, const void* bytes,
                       std::size_t size);
  bool wouldBlock();
  void takeVectorReplies(VectorUpload& upload);
  void awaitVectorAcknowledgements(VectorUpload& upload, std::uint64_t blocks);

  BinmsgTimeLimits limits_;
  TimeTracker::Clock clock_;
  SessionLimits sessionLimits_;

  std::weak_ptr<CancelCallback> cancelCallback_;
  std::weak_ptr<ProgressCallback> progressCallback_;
  QVAPIVersion_enum apiLevel_ = QV_API_LEVEL_1;
  std::unique_ptr<IoSessionRaw> session_;
  // A session whose link was lost: its buffers hold the queued messages,
  // which polls still hand over.
  std::unique_ptr<IoSessionRaw> lostSession_;
  // The failure that ended the link during a poll that still had data to
  // hand over: raised by the poll that finds nothing left.
  std::exception_ptr pendingLoss_;
  // The last session was closed because memory ran out: every call says so
  // until the user connects or disconnects.
  bool closedForWantOfMemory_ = false;
  SequenceQueue queue_;
  SequenceCursor errorCursor_;
  SequenceCursor replyCursor_;
  SequenceCursor pollCursor_;
  SequenceCursor screenCursor_;
  ReferenceCounter references_;
  std::shared_ptr<TimeTracker> tracker_;
  std::map<std::string, std::unique_ptr<SequenceAssembler>, std::less<>> assemblers_;
  Timeout pendingDataLimit_;
  Timeout incomingCheck_;
  bool krtServer_ = false;
  bool transactionSupport_ = false;
  bool secondTransactionForm_ = false;
  bool highLevelGetSupport_ = false;
  bool acknowledgedValues_ = false;
  bool firstSubscription_ = true;
  // References of requests whose replies nobody waits for: an error reply
  // carrying one surfaces at the next call; any other stray error reply
  // belongs to a call that has already ended and is only logged.
  std::bitset<65536> unawaited_;
  // The transaction's sets by reference, until their replies come; the
  // refusals among the replies, in their order.
  std::unordered_map<std::uint16_t, TransactionalSet> transactionalSets_;
  std::vector<std::exception_ptr> transactionRefusals_;
  // The request that ends the open transaction, composed at its begin.
  std::vector<std::uint8_t> endRequest_;
  // References taken since connecting: a reply carrying any other is stray.
  std::bitset<65536> issued_;
  // References whose requests have had no reply yet.
  std::bitset<65536> inFlight_;
  std::size_t inFlightCount_ = 0;
  std::uint64_t droppedMessages_ = 0;
  std::uint64_t strayReplies_ = 0;
  std::uint64_t strayLogged_ = 0;
  // Tagged requests whose reply has not come, oldest first.
  struct TaggedRequest {
    std::uint32_t tag;
    std::uint16_t command;
    std::string path;
  };
  std::deque<TaggedRequest> taggedRequests_;
  EnableHighResolutionTimer timerResolution_;
};

}  // namespace qvn::binmsg
