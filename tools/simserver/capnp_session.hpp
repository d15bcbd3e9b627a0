#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kj/async.h>
#include <kj/debug.h>
#include <kj/timer.h>

#include "qvn/session/session_protocol.capnp.h"
#include "foundation/result_code.hpp"
#include "simserver/capnp_options.hpp"
#include "simserver/device_model.hpp"

namespace qvn::simserver {

// The fault switches of one accepted Cap'n Proto connection, shared by the
// server that accepted it and the capability it serves. Event-loop thread
// only.
class CapnpLink : public kj::Refcounted {
 public:
  CapnpLink(const CapnpFaults& faults, kj::Own<kj::PromiseFulfiller<void>> closer)
      : faults(faults), closer_(kj::mv(closer)) {}

  // Runs the work of one request as the switches say: after the reply
  // delay; never when dropping or closing; in place of it the err answer
  // (onError with the code and text) or a failed call. The work's
  // ModelError goes to onError as well.
  template <class Work, class OnError>
  kj::Promise<void> answer(kj::Timer& timer, Work work, OnError onError);
  // Ends the connection in a later turn of the loop.
  void close();
  // Throws the err answer's ModelError when the switches refuse the path.
  void checkRefused(const std::string& path) const;
  // New switches; a session whose pushes rest looks at them at once.
  void setFaults(const CapnpFaults& switches);
  // Keeps the request among the most recent kKeptRequests.
  void record(SessionRequest request);

  // Enough for any test's look back; a long-running server keeps no more.
  static constexpr std::size_t kKeptRequests = 4096;

  CapnpFaults faults;
  std::uint64_t nextGapAt = 0;
  // What the connection received (the most recent requests), and how its
  // pushes failed.
  std::deque<SessionRequest> requests;
  std::vector<std::string> pushFailures;
  // Set by the session served over the connection while it lives.
  std::function<void()> onFaults;

 private:
  kj::Own<kj::PromiseFulfiller<void>> closer_;
};

// The kernel's side of one session: a Session served over the device model
// to one connection, restricted to the kernel's branches, and the pushes of
// its subscriptions.
class SessionServer final : public qvn_capnp::Session::Server {
 public:
  SessionServer(DeviceModel& model, kj::Timer& timer, const KernelSetup& kernel,
                kj::Own<CapnpLink> link);
  ~SessionServer();

 protected:
  kj::Promise<void> getCapabilityVersion(GetCapabilityVersionContext context) override;
  kj::Promise<void> listNodes(ListNodesContext context) override;
  kj::Promise<void> listNodesJson(ListNodesJsonContext context) override;
  kj::Promise<void> getValues(GetValuesContext context) override;
  kj::Promise<void> setValue(SetValueContext context) override;
  kj::Promise<void> deprecatedSetValue(DeprecatedSetValueContext context) override;
  kj::Promise<void> subscribe(SubscribeContext context) override;
  kj::Promise<void> unsubscribe(UnsubscribeContext context) override;
  kj::Promise<void> disconnectDevice(DisconnectDeviceContext context) override;

 private:
  struct Subscription;
  class ErrorLog;

  bool serves(NodeId id) const;
  NodeId onlyLeaf(const std::string& path) const;
  NodeValue write(const std::string& path, qvn_capnp::Value::Reader value, std::string& nodePath,
                  std::uint64_t& timestamp);
  void readInto(NodeId id, qvn_capnp::AnnotatedValue::Builder out);
  std::vector<std::string> syncDevices(const std::string& path) const;
  void answerSync(GetValuesContext& context, const std::vector<std::string>& devices);
  bool isSubscribed(const std::string& client, NodeId id) const;

  kj::Promise<void> pump();
  // Pushes look for due values every pump interval while anything is
  // subscribed or a sample skip is armed; otherwise the pump rests.
  bool pumpNeeded() const;
  void wakePump();
  // Samples go only when at least `least` of them are due (pulses: at most
  // a whole batch).
  void push(const std::shared_ptr<Subscription>& subscription, std::uint64_t least = 1);
  // Fills the request with the values due; how many it holds.
  std::size_t fillBatch(Subscription& subscription,
                        qvn_capnp::StreamingHandle::SendValuesParams::Builder params,
                        std::uint64_t least);
  void applyPushFault(capnp::List<qvn_capnp::AnnotatedValue>::Builder values);
  void end(const std::shared_ptr<Subscription>& subscription);

  DeviceModel& model_;
  ClientId client_;
  kj::Timer& timer_;
  KernelSetup kernel_;
  std::vector<std::string> levels_;  // first levels of the served branches
  kj::Own<CapnpLink> link_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  std::vector<QVDemodSample> demodSamples_;
  kj::Own<ErrorLog> errorLog_;
  kj::TaskSet pushes_;
  kj::Promise<void> pumping_;
  bool pumpResting_ = true;
};

template <class Work, class OnError>
kj::Promise<void> CapnpLink::answer(kj::Timer& timer, Work work, OnError onError) {
  if (faults.drop) {
    return kj::NEVER_DONE;
  }
  const RequestFault fault = faults.nextRequest;
  faults.nextRequest = RequestFault::none;
  // Without a delay the work runs on the next turn, without a timer's round.
  kj::Promise<void> delay = faults.replyDelay.count() > 0
                                ? timer.afterDelay(faults.replyDelay.count() * kj::MILLISECONDS)
                                : kj::Promise<void>(kj::READY_NOW);
  return delay.then([self = kj::addRef(*this), fault, code = faults.errorCode, text = faults.errorText,
             work = kj::mv(work), onError = kj::mv(onError)]() mutable -> kj::Promise<void> {
        switch (fault) {
          case RequestFault::close:
            self->close();
            return kj::NEVER_DONE;
          case RequestFault::rpcFailure:
            return KJ_EXCEPTION(FAILED, text.c_str());
          case RequestFault::err:
            onError(code, text);
            return kj::READY_NOW;
          case RequestFault::absent:
            return kj::READY_NOW;
          default:
            break;
        }
        try {
          work();
        } catch (const ModelError& e) {
          onError(e.code, e.what());
        }
        return kj::READY_NOW;
      });
}

// For methods whose reply has no err member: the call fails with the text.
inline void failCall(std::uint32_t, const std::string& text) {
  kj::throwFatalException(KJ_EXCEPTION(FAILED, text.c_str()));
}

}  // namespace qvn::simserver
