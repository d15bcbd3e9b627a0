#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binmsg/client_socket.hpp"
#include "binmsg/message_format.hpp"
#include "simserver/device_model.hpp"
#include "simserver/sample_schedule.hpp"
#include "simserver/scope_stream.hpp"
#include "simserver/server_family.hpp"

namespace qvn::simserver {

// One received request: the path the framing separated and the payload
// after it. The bytes belong to the caller.
struct Request {
  std::uint16_t type;
  std::uint16_t reference;
  std::string path;
  const std::uint8_t* payload;
  std::uint32_t length;
};

// Answers the requests of one connection and streams the values of its
// subscriptions. Driven by the connection's thread only; replies are
// gathered in the socket and leave with its next flush.
class RequestHandler {
 public:
  RequestHandler(DeviceModel& model, binmsg::ClientSocket& socket, ServerFamily family);
  ~RequestHandler();

  // Whether messages carrying the request's reference answer it.
  static bool expectsReply(const Request& request);
  // A refused request is answered with an error reply; transport failures
  // pass on.
  void handle(const Request& request);
  // Sends the streamed data that has come due; true when more is due than
  // one pass sends.
  bool stream();
  // Tagged gets of this path are taken and never answered; gets as poll
  // data are acknowledged without a value.
  void setUnansweredPath(const std::string& path) { unansweredPath_ = path; }
  void setReverseVectorBlocks(bool reverse) { reverseVectorBlocks_ = reverse; }
  bool hasStreams() const;
  // Leaves samples out in front of the next block of every sample stream.
  void skipSamples(std::uint32_t count);

 private:
  struct Subscription {
    SampleSchedule schedule;                     // sample streams
    std::uint64_t seenChange = 0;                // settings: the last change sent
    ScopeStream scope;                           // scope waves
    std::optional<DemodSources> demod;           // demodulator samples
    NodeKind kind;
  };
  struct VectorUpload;
  struct StoredRequest;
  using Handle = void (RequestHandler::*)(const Request&);
  struct Handler {
    binmsg::MessageType type;
    Handle handle;
    bool waitsForTransactionEnd;
  };
  static const Handler* handlerOf(std::uint16_t type);
  bool knows(binmsg::MessageType type) const;

  void dispatch(const Request& request);
  void listNodes(const Request& request);
  void listNodesJson(const Request& request);
  void get(const Request& request);
  void getAsPollData(const Request& request);
  void getTagged(const Request& request);
  void getNodes(const Request& request);
  void setInteger(const Request& request);
  void setDouble(const Request& request);
  void setComplex(const Request& request);
  void setBytes(const Request& request);
  void setBytesCounted(const Request& request, const std::vector<NodeId>& ids,
                       const std::string& bytes);
  void setVectorBlock(const Request& request);
  void subscribe(const Request& request);
  void unsubscribe(const Request& request);
  void subscribeTagged(const Request& request);
  void connectDevice(const Request& request);
  void disconnectDevice(const Request& request);
  void acknowledge(const Request& request);
  void ignore(const Request& request);
  void transaction(const Request& request);
  void beginTransaction(const Request& request);
  void endTransaction(const Request& request);

  void setNumber(const Request& request, const NodeValue& value);
  std::vector<NodeId> readableLeaves(const std::string& path) const;
  void changeSubscriptions(const std::string& path, bool subscribe);
  bool isSubscribed(NodeId id) const;
  bool streamDemod(NodeId id, Subscription& subscription, const DeviceModel::DemodLook& look);
  void listSubscriptions();
  bool streamDemodVectors(NodeId id, Subscription& subscription, const DemodState& state);
  // The first count samples of demodSamples_ as one demodulator vector.
  void sendDemodVector(NodeId id, const DemodState& state, std::size_t count,
                       std::uint16_t reference);
  template <class Record, class Make>
  bool streamPulses(NodeId id, Subscription& subscription, std::uint32_t valueType, Make make);
  template <class Record, class Make>
  void sendLastPulse(NodeId id, std::uint32_t valueType, Make make, std::uint16_t reference);
  template <class Record, class Make>
  bool streamRecords(NodeId id, Subscription& subscription, std::uint64_t interval,
                     std::uint32_t valueType, Make make);

  std::vector<std::uint8_t>& message() { return socket_.messageBuffer(); }
  void send(binmsg::MessageType type, std::uint16_t reference);
  void sendCount(binmsg::MessageType type, std::uint16_t reference, std::uint32_t count);
  void sendText(binmsg::MessageType type, std::uint16_t reference, const std::string& text);
  void sendError(std::uint16_t reference, std::uint16_t code, std::optional<std::string> text);
  void sendValue(NodeId id, std::uint16_t reference);
  void sendNumber(NodeId id, const NodeValue& number, std::uint16_t reference);
  void sendByteCount(const std::string& path, std::uint32_t count, std::uint16_t reference);
  void sendAsyncReply(const std::string& path, std::uint16_t command, std::uint16_t result,
                      std::uint32_t tag);

  DeviceModel& model_;
  binmsg::ClientSocket& socket_;
  ServerFamily family_;
  ClientId client_;
  std::map<NodeId, Subscription> subscriptions_;
  std::uint64_t seenChanges_ = 0;
  std::map<std::uint16_t, VectorUpload> uploads_;
  bool inTransaction_ = false;
  std::vector<StoredRequest> transactionRequests_;
  std::size_t transactionBytes_ = 0;
  std::string unansweredPath_;
  bool reverseVectorBlocks_ = false;
  std::vector<QVDemodSample> demodSamples_;
  // The subscriptions in order, and their demodulator streams, listed anew at
  // every change so that a pass walks arrays; then the looks of one pass.
  std::vector<std::pair<NodeId, Subscription*>> subscriptionList_;
  std::vector<const DemodSources*> demodSources_;
  std::vector<DeviceModel::DemodLook> demodLooks_;
  std::vector<std::uint8_t> vectorBytes_;
};

}  // namespace qvn::simserver
