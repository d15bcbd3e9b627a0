#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <capnp/capability.h>
#include <kj/async.h>

#include "capnp/sink.hpp"
#include "connection/json_string.hpp"
#include "connection/lazy_node_event.hpp"
#include "connection/set_value_mode.hpp"
#include "foundation/kj_asio/hopefully.hpp"
#include "qvn/qv_types.h"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::capnp_session {

// The token of one live subscription. Destroying it ends the local deliveries
// of that subscription at once; it sends nothing to the kernel. Movable, not
// copyable; used on the event-loop thread of its connection.
class SubscriptionLifetime {
 public:
  explicit SubscriptionLifetime(kj::Own<kj::PromiseFulfiller<void>> end) : end_(kj::mv(end)) {}
  SubscriptionLifetime(SubscriptionLifetime&&) = default;
  SubscriptionLifetime& operator=(SubscriptionLifetime&& other) {
    finish();
    end_ = kj::mv(other.end_);
    return *this;
  }
  ~SubscriptionLifetime() noexcept { finish(); }

 private:
  void finish() noexcept {
    if (end_.get() != nullptr && end_->isWaiting()) {
      end_->fulfill();
    }
  }
  kj::Own<kj::PromiseFulfiller<void>> end_;
};

// The requests of one kernel session. Every operation sends its request during
// the call and returns a Hopefully whose failure is the result's exception: a
// failure of the transport becomes ApiConnectionException. Used on the
// event-loop thread of its connection only; results must not be awaited after
// the connection is gone, except the events of getNodes, which any thread may
// fill and destroy.
class AsyncCapnpConnection {
 public:
  using GetValuesReply = capnp::Response<qvn_capnp::Session::GetValuesResults>;

  virtual ~AsyncCapnpConnection() = default;
  // The path expression and the flags go to the kernel unchanged.
  virtual kj_asio::Hopefully<std::vector<std::string>> listNodes(const std::string& pathExpression,
                                                                 std::uint32_t flags) = 0;
  virtual kj_asio::Hopefully<JsonString> listNodesJson(const std::string& pathExpression,
                                                       std::uint32_t flags) = 0;
  // The reply for the one path, as it came.
  virtual kj_asio::Hopefully<GetValuesReply> get(const std::string& path) = 0;
  // The leaves the expression lists (absolute and leaves only added to the
  // flags), as events decoded when filled.
  virtual kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(
      const std::string& pathExpression, std::uint32_t flags) = 0;
  // The same leaves' reply, as it came.
  virtual kj_asio::Hopefully<GetValuesReply> getNodesRaw(const std::string& pathExpression,
                                                         std::uint32_t flags) = 0;
  // Values the kernel pushes for the path go to the sink until the lifetime
  // ends; the sink must outlive the lifetime.
  virtual kj_asio::Hopefully<SubscriptionLifetime> subscribe(
      const std::string& path, Sink<qvn_capnp::AnnotatedValue::Reader>& sink) = 0;
  virtual kj_asio::Hopefully<void> unsubscribe(const std::vector<std::string>& paths) = 0;
  // A reply lost because the kernel closed the connection counts as success.
  virtual kj_asio::Hopefully<void> disconnectDevice() = 0;

  // Sets every settable leaf the path lists, one request each, all sent
  // before any reply is awaited. Plain and synchronous sets resolve once
  // every set still outstanding has been answered: with the value the kernel
  // acknowledged for the last leaf, or with the first failure among the set's
  // own leaves. Asynchronous and transactional sets resolve once their
  // requests are sent; the failure of an asynchronous one is logged when the
  // next plain or synchronous set or waitAsyncSets collects it and reported
  // to nobody, that of a transactional one comes with endTransaction. The
  // values are copied at the call.
  virtual kj_asio::Hopefully<void> setStringData(const std::string& path, const std::string& value,
                                                 SetValueMode mode) = 0;
  virtual kj_asio::Hopefully<std::optional<std::int64_t>> setIntegerData(const std::string& path,
                                                                         std::int64_t value,
                                                                         SetValueMode mode) = 0;
  virtual kj_asio::Hopefully<std::optional<double>> setDoubleData(const std::string& path,
                                                                  double value,
                                                                  SetValueMode mode) = 0;
  virtual kj_asio::Hopefully<std::optional<std::complex<double>>> setComplexData(
      const std::string& path, const std::complex<double>& value, SetValueMode mode) = 0;
  virtual kj_asio::Hopefully<void> setBinaryData(const std::string& path,
                                                 const std::vector<std::uint8_t>& value,
                                                 SetValueMode mode) = 0;
  virtual kj_asio::Hopefully<void> setVector(const std::string& path, const void* data,
                                             QVVectorElementType_enum elementType,
                                             std::uint64_t elementCount, SetValueMode mode) = 0;
  // Waits for every set outstanding at the call, transactional ones included
  // (whose outcomes stay for endTransaction); logs the failures of the others
  // and never fails.
  virtual kj_asio::Hopefully<void> waitAsyncSets() = 0;

  // Transactions exist on the client only: the transactional sets since the
  // last end are examined together.
  virtual kj_asio::Hopefully<bool> hasTransactionSupport() = 0;
  virtual kj_asio::Hopefully<void> beginTransaction() = 0;
  virtual kj_asio::Hopefully<void> endTransaction() = 0;
};

}  // namespace qvn::capnp_session
