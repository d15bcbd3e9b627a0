#pragma once

#include <memory>

#include <boost/uuid/uuid.hpp>

#include "capnp_session/async_capnp_connection.hpp"
#include "capnp_session/value_readers.hpp"
#include "foundation/kj_asio/garbage_collector.hpp"
#include "foundation/version.hpp"

namespace qvn::capnp_session {

namespace detail {

// The outcome of one set request: the listed path (or the path as given when
// it lists no leaf) and the acknowledged value or the failure.
struct MaybeSetOutcome {
  std::string path;
  utils::ts::ExceptionOr<SetOutcome> outcome;
};

// The call of the last small reply stays open until the next request has
// left: its end-of-call message then shares that request's write instead of
// waking the server once more. Loop thread only.
class ReplyKeeper {
 public:
  template <class Pipeline>
  void keep(Pipeline pipeline) {
    held_ = std::make_unique<Held<Pipeline>>(kj::mv(pipeline));
  }
  void release() { held_.reset(); }

 private:
  struct Base {
    virtual ~Base() noexcept(false) = default;
  };
  template <class Pipeline>
  struct Held final : Base {
    explicit Held(Pipeline p) : pipeline(kj::mv(p)) {}
    Pipeline pipeline;
  };
  std::unique_ptr<Base> held_;
};

}  // namespace detail

// Success; the one failure unchanged; for several, ApiNotFoundException for
// the missing paths when there are any, else ApiServerException 0x8000 that
// lists every failure, a line each, and is logged.
utils::ts::ExceptionOr<void> examineTransactionOutcome(
    const std::vector<detail::MaybeSetOutcome>& outcomes);

// The requests of one kernel session over its Session capability. Every
// request but disconnectDevice carries this object's client id, a random
// version-4 UUID made by the constructor (which throws the generator's error
// when the system's random source fails); a new object, as after a reconnect,
// is a new client to the kernel.
class BasicAsyncCapnpConnection final : public AsyncCapnpConnection {
 public:
  BasicAsyncCapnpConnection(qvn_capnp::Session::Client session, const Version& serverVersion);
  ~BasicAsyncCapnpConnection() noexcept override {}

  kj_asio::Hopefully<std::vector<std::string>> listNodes(const std::string& pathExpression,
                                                         std::uint32_t flags) override;
  kj_asio::Hopefully<JsonString> listNodesJson(const std::string& pathExpression,
                                               std::uint32_t flags) override;
  kj_asio::Hopefully<GetValuesReply> get(const std::string& path) override;
  kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(
      const std::string& pathExpression, std::uint32_t flags) override;
  kj_asio::Hopefully<GetValuesReply> getNodesRaw(const std::string& pathExpression,
                                                 std::uint32_t flags) override;
  kj_asio::Hopefully<SubscriptionLifetime> subscribe(
      const std::string& path, Sink<qvn_capnp::AnnotatedValue::Reader>& sink) override;
  kj_asio::Hopefully<void> unsubscribe(const std::vector<std::string>& paths) override;
  kj_asio::Hopefully<void> disconnectDevice() override;
  kj_asio::Hopefully<void> setStringData(const std::string& path, const std::string& value,
                                         SetValueMode mode) override;
  kj_asio::Hopefully<std::optional<std::int64_t>> setIntegerData(const std::string& path,
                                                                 std::int64_t value,
                                                                 SetValueMode mode) override;
  kj_asio::Hopefully<std::optional<double>> setDoubleData(const std::string& path, double value,
                                                          SetValueMode mode) override;
  kj_asio::Hopefully<std::optional<std::complex<double>>> setComplexData(
      const std::string& path, const std::complex<double>& value, SetValueMode mode) override;
  kj_asio::Hopefully<void> setBinaryData(const std::string& path,
                                         const std::vector<std::uint8_t>& value,
                                         SetValueMode mode) override;
  kj_asio::Hopefully<void> setVector(const std::string& path, const void* data,
                                     QVVectorElementType_enum elementType,
                                     std::uint64_t elementCount, SetValueMode mode) override;
  kj_asio::Hopefully<void> waitAsyncSets() override;
  kj_asio::Hopefully<bool> hasTransactionSupport() override;
  kj_asio::Hopefully<void> beginTransaction() override;
  kj_asio::Hopefully<void> endTransaction() override;

  const boost::uuids::uuid& clientId() const { return clientId_; }
  const Version& serverVersion() const { return serverVersion_; }

 private:
  using Outcome = kj::Promise<detail::MaybeSetOutcome>;

  template <class V>
  kj_asio::Hopefully<SetOutcome> set(const std::string& path, SetValueMode mode, V value);
  template <class V>
  Outcome doSendSet(const std::string& path, SetValueMode mode, const V& value);
  template <class V>
  Outcome doSendSetDeprecated(const std::string& path, SetValueMode mode, const V& value);
  // What a set returns once its requests are sent; own is the number of
  // outcomes the set itself appended.
  kj_asio::Hopefully<SetOutcome> setResults(SetValueMode mode, std::size_t own);
  utils::ts::ExceptionOr<void> pathNotFound(const std::string& path, SetValueMode mode);

  boost::uuids::uuid clientId_;
  qvn_capnp::Session::Client session_;
  kj_asio::GarbageCollector garbageCollector_;
  Version serverVersion_;
  // Outcomes of plain, synchronous and asynchronous sets nobody has collected.
  std::vector<Outcome> pendingSets_;
  // Outcomes of transactional sets; forked, so that a wait for them leaves
  // them to endTransaction.
  std::vector<kj::ForkedPromise<detail::MaybeSetOutcome>> transactionSets_;
  std::shared_ptr<detail::ReplyKeeper> keeper_ = std::make_shared<detail::ReplyKeeper>();
};

}  // namespace qvn::capnp_session
