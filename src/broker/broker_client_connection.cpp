// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "broker/broker_client_connection.hpp"

#include <utility>

#include <capnp/message.h>

#include "binmsg/binmsg_connection.hpp"
#include "capnp_session/capn_proto_connection.hpp"
#include "capnp_session/rpc_handshake.hpp"
#include "connection/pre_capnp_handshake.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::broker {
namespace {

// Keeps one Broker and sends the operations of a session through it. connect opens an RPC session
// to the orchestrator, launches the connection manager and installs a new Broker only once both
// have succeeded. An operation then goes either to the Broker itself or, through routed, to the
// kernel that serves its path, and both ways end in guarded. Pending connects sit in connects_ and
// pending requests in requests_, so each group can be failed before the objects it uses are torn
// down. That order, cancel first and destroy after, has to survive any change here.
constexpr std::uint64_t kBytesPerPath = 320000000;
// Marks the cancellations of this connection among kj failures.
constexpr const char* kReleased = "The broker connection let go of this request.";
// Used both for the exception ensureConnection throws and for requests dropped later, so callers
// see one error whether the Broker was missing at the call or went away while they waited.
constexpr const char* kNotConnected = "Broker not connected to a data server/orchestrator.";

capnp::ReaderOptions orchestratorReaderOptions() {
  capnp::ReaderOptions options;
  // Counted in Cap'n Proto words of 8 bytes: 8388608 * 8 is 64 MiB. Reading the same data again
  // counts again, and a message that goes over the limit fails to read.
  options.traversalLimitInWords = 8388608;
  options.nestingLimit = 64;
  return options;
}

// What connect hands to the Broker; kept alive by the launch until the
// launch and everything it holds are gone.
struct PendingBroker {
  // On success both members are moved into the Broker and the pointers left here are null. If the
  // launch fails or is dropped, they are destroyed here, the RPC client before the queue because
  // members go in reverse order.
  std::unique_ptr<FairQueue> fairQueue;
  std::unique_ptr<kj_asio::RpcClient> orchestrator;
};

template <class T>
kj_asio::Hopefully<T> failedWith(std::exception_ptr failure) {
  return utils::ts::ExceptionOr<T>(std::move(failure));
}

// A request of this connection, failing as not connected once let go.
template <class T>
kj_asio::Hopefully<T> wrapIn(kj::Canceler& canceler, kj_asio::Hopefully<T> request) {
  using Result = utils::ts::ExceptionOr<T>;
  // The request's own errors travel inside Result as values and pass through the first handler
  // unchanged. Only kj failures, cancellation among them, reach the second one.
  return canceler.wrap(kj::Promise<Result>(kj::mv(request)))
      .then([](Result&& result) { return kj::mv(result); },
            [](kj::Exception&& failure) -> Result {
              // Compares the text, not the pointer. A cancellation with any other reason would not
              // be recognised and would go on as a plain kj failure, so each cancel in this class
              // must pass kReleased.
              if (failure.getDescription() == kReleased) {
                return std::make_exception_ptr(QVAPIException(kNotConnected));
              }
              // Throwing inside the handler rejects the promise again with the same failure, so
              // errors that are not our cancellation keep their description.
              kj::throwFatalException(kj::mv(failure));
            });
}

}  // namespace

ConnectionMakers kernelConnectionMakers() {
  return {[]() -> std::unique_ptr<ClientConnection> {
            return std::make_unique<binmsg::BinmsgConnection>();
          },
          [](kj::Network&, kj::Timer&) -> std::unique_ptr<AsyncClientConnection> {
            // Throws while the connection is being made, so a caller that picks this entry gets an
            // ApiConnectionException instead of a null connection.
            BOOST_THROW_EXCEPTION(
                ApiConnectionException("A data-server kernel cannot be a broker."));
          },
          capnp_session::makeCapnProtoConnection};
}

// Opens nothing yet. The network and timer are kept by reference and handed on to clones, so they
// must outlive this object and the clones made from it.
BrokerClientConnection::BrokerClientConnection(kj::Network& network, kj::Timer& timer,
                                               ConnectionMakers kernelMakers,
                                               std::chrono::milliseconds handshakeLimit)
    : network_(network),
      timer_(timer),
      kernelMakers_(std::move(kernelMakers)),
      handshakeLimit_(handshakeLimit) {}

BrokerClientConnection::~BrokerClientConnection() noexcept {
  // A pending launch captures this and would write broker_, so it has to be dropped before any
  // member goes. The explicit reason is what lets wrapIn report these requests as not connected.
  connects_.cancel(kReleased);
  release();
}

void BrokerClientConnection::release() {
  // The pending requests may still use the Broker and its kernels, so they are dropped while those
  // exist.
  requests_.cancel(kReleased);
  // Moving the pointer out first leaves broker_ null while the Broker is being destroyed, so code
  // reached from its destructor finds no connection instead of a half-destroyed Broker. With no
  // Broker held this does nothing, so release can be called repeatedly.
  std::unique_ptr<Broker> broker = std::move(broker_);
  broker.reset();
}

// Throws at the call itself rather than through the returned promise, before anything is added to
// requests_. The reference holds only until release or a finished connect replaces the Broker, so
// do not keep it across a continuation.
Broker& BrokerClientConnection::ensureConnection() const {
  if (!broker_) {
    BOOST_THROW_EXCEPTION(QVAPIException(kNotConnected));
  }
  return *broker_;
}

// Adding to the canceler changes it, and const operations such as isKrtServer come through here
// too, which is why requests_ is mutable.
template <class T>
kj_asio::Hopefully<T> BrokerClientConnection::guarded(kj_asio::Hopefully<T> request) const {
  return wrapIn(requests_, kj::mv(request));
}

// Looks up the kernel first and runs call once there is one. For getIntegerData that means
// connectionFor(path, "getInt") and then kernel.getIntegerData(path). The guard surrounds the
// whole chain, so a cancellation drops the request in either stage.
template <class F>
auto BrokerClientConnection::routed(const NodePath& path, const char* command, F call) {
  Broker& broker = ensureConnection();
  // The path is copied into the continuation because the caller's reference may be gone when the
  // lookup completes. The lambdas passed as call must likewise own, or be promised, whatever they
  // use.
  return guarded(broker.connectionFor(path, command)
                     .ifOk([path, call = std::move(call)](Broker::ConnectionRef kernel) {
                       return keepingKernel(kernel, call(*kernel, path));
                     }));
}

// The clone gets its own cancelers and no Broker, so disconnecting either connection leaves the
// other's requests alone.
std::unique_ptr<AsyncClientConnection> BrokerClientConnection::clone() const {
  return std::make_unique<BrokerClientConnection>(network_, timer_, kernelMakers_,
                                                  handshakeLimit_);
}

kj_asio::Hopefully<void> BrokerClientConnection::connect(const std::string& host,
                                                         std::uint16_t port,
                                                         QVAPIVersion_enum level) {
  // Stored before the dialling starts because launchConnectionManager reads it later for both the
  // queue and the kernels.
  apiLevel_ = level;
  // Without this, two launches could both finish and the slower one would win broker_. The Broker
  // already held is left alone here, so its requests go on until the new launch succeeds, and a
  // failed connect does not remove it.
  connects_.cancel(kReleased);
  // The lambda turns an exception thrown while the session is being started into a failed result,
  // so it reaches the caller the same way as a later failure.
  kj_asio::Hopefully<void> connecting = [&]() -> kj_asio::Hopefully<void> {
    try {
      return capnp_session::openRpcSession(network_, timer_, host, port,
                                           PreCapnpHandshake::ServerType::orchestrator,
                                           orchestratorReaderOptions(), handshakeLimit_)
          .ifOk([this, host, port](capnp_session::OpenedRpcSession&& opened) {
            return launchConnectionManager(std::move(opened.client), host, port);
          });
    } catch (...) {
      return utils::ts::ExceptionOr<void>::fromCurrentException();
    }
  }();
  // Wrapped last, so a single cancel drops the dial, the handshake and the launch, whichever is
  // running.
  return wrapIn(connects_, kj::mv(connecting));
}

kj_asio::Hopefully<void> BrokerClientConnection::launchConnectionManager(
    std::unique_ptr<kj_asio::RpcClient> orchestrator, const std::string& host,
    std::uint16_t port) {
  // Shared because two parties need it: the launch, which keeps it attached, and the continuation
  // below, which takes its contents.
  auto pending = std::make_shared<PendingBroker>();
  pending->fairQueue = std::make_unique<FairQueue>(
      timer_, std::make_unique<QVAPIVersion_enum>(apiLevel_), kBytesPerPath);
  // Must come before the launch, which dereferences this pointer. Moving the pointers into the
  // Broker later changes only the owner, so references to the client and queue stay valid.
  pending->orchestrator = std::move(orchestrator);
  kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launched =
      launchBrokerConnectionManager(host, *pending->orchestrator, network_, timer_,
                                    pending->fairQueue.get(), apiLevel_, kernelMakers_);
  // The launch's kernels and orchestrator capability go before the queue and
  // the RPC client they use, also when the launch is dropped.
  kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> held =
      kj::mv(launched).attach(std::shared_ptr<PendingBroker>(pending));
  return kj::mv(held).ifOk([this, pending, host, port](
                               std::unique_ptr<BrokerConnectionManager>&& manager) {
    auto broker = std::make_unique<Broker>(std::move(pending->fairQueue),
                                           std::move(pending->orchestrator), std::move(manager));
    // The new Broker is in place before the old requests fail, so code that reacts to those
    // failures already finds the new connection.
    std::unique_ptr<Broker> old = std::exchange(broker_, std::move(broker));
    // No event-loop turn lies between the swap and this line, so requests_ still holds just the
    // old Broker's requests. Cancelling later could hit requests made on the new one.
    requests_.cancel(kReleased);
    // Comes last because the cancelled requests may have used the old kernels. On a first connect
    // old is null and nothing happens.
    old.reset();
    logging::LogRecord(logging::debug)
        << "Broker successfully connected to Orchestrator at " << host << ":" << port;
  });
}

// The wait is a guarded request like the others, so a local disconnect ends it with the
// not-connected error, not with a normal completion.
kj_asio::Hopefully<void> BrokerClientConnection::onDisconnect() {
  return guarded(ensureConnection().onDisconnect());
}

// Tells whether a Broker is held and does not ask about the state of the link. It stays true while
// a further connect is pending on top of a held Broker.
bool BrokerClientConnection::isConnected() { return broker_ != nullptr; }

void BrokerClientConnection::disconnect() {
  // Dropped first so that a launch under way cannot install a Broker after the caller has
  // disconnected.
  connects_.cancel(kReleased);
  release();
}

QVAPIVersion_enum BrokerClientConnection::getApiLevel() { return apiLevel_; }

// This answer and the two below are constants, so they need no Broker and do not throw when
// disconnected.
bool BrokerClientConnection::hasHighLevelGetSupport() { return true; }

bool BrokerClientConnection::requiresRevisionCheck() { return false; }

bool BrokerClientConnection::supportsPoll() { return true; }

kj_asio::Hopefully<std::int64_t> BrokerClientConnection::getIntegerData(const NodePath& path) {
  return routed(path, "getInt", [](AsyncClientConnection& kernel, const NodePath& p) {
    return kernel.getIntegerData(p);
  });
}

kj_asio::Hopefully<bool> BrokerClientConnection::asyncGetValueAsPollData(const NodePath& path,
                                                                         std::uint32_t tag) {
  // The command text is what the kernel lookup receives and need not match the method name, so
  // renaming a method must not change it.
  return routed(path, "asyncGetAsEvent", [tag](AsyncClientConnection& kernel, const NodePath& p) {
    return kernel.asyncGetValueAsPollData(p, tag);
  });
}

kj_asio::Hopefully<void> BrokerClientConnection::getSample(const NodePath& path, void* buffer,
                                                           std::uint64_t bufferSize,
                                                           std::uint16_t valueType) {
  return routed(path, "getSample",
                [buffer, bufferSize, valueType](AsyncClientConnection& kernel, const NodePath& p) {
                  return kernel.getSample(p, buffer, bufferSize, valueType);
                });
}

kj_asio::Hopefully<double> BrokerClientConnection::getDoubleData(const NodePath& path) {
  return routed(path, "getDouble", [](AsyncClientConnection& kernel, const NodePath& p) {
    return kernel.getDoubleData(p);
  });
}

kj_asio::Hopefully<std::complex<double>> BrokerClientConnection::getComplexData(
    const NodePath& path) {
  return routed(path, "getComplex", [](AsyncClientConnection& kernel, const NodePath& p) {
    return kernel.getComplexData(p);
  });
}

kj_asio::Hopefully<std::vector<std::uint8_t>> BrokerClientConnection::getBinaryData(
    const NodePath& path) {
  // Asks the Broker itself, unlike the other typed getters, which pick one kernel through routed.
  return guarded(ensureConnection().getBinaryData(path));
}

kj_asio::Hopefully<std::optional<double>> BrokerClientConnection::setDoubleData(
    const NodePath& path, double value, SetValueMode mode) {
  return routed(path, "setDouble", [value, mode](AsyncClientConnection& kernel, const NodePath& p) {
    return kernel.setDoubleData(p, value, mode);
  });
}

kj_asio::Hopefully<std::optional<std::complex<double>>> BrokerClientConnection::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return routed(path, "setComplex",
                [value, mode](AsyncClientConnection& kernel, const NodePath& p) {
                  return kernel.setComplexData(p, value, mode);
                });
}

kj_asio::Hopefully<std::optional<std::int64_t>> BrokerClientConnection::setIntegerData(
    const NodePath& path, std::int64_t value, SetValueMode mode) {
  return routed(path, "setInt", [value, mode](AsyncClientConnection& kernel, const NodePath& p) {
    return kernel.setIntegerData(p, value, mode);
  });
}

kj_asio::Hopefully<std::optional<std::vector<std::uint8_t>>>
BrokerClientConnection::setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value,
                                      SetValueMode mode) {
  // The bytes are copied into the lambda, so the caller's vector is not read again once this
  // method has returned.
  return routed(path, "setBinaryData",
                [value, mode](AsyncClientConnection& kernel, const NodePath& p) {
                  return kernel.setBinaryData(p, value, mode);
                });
}

kj_asio::Hopefully<void> BrokerClientConnection::setStringData(const NodePath& path,
                                                               const std::string& value,
                                                               SetValueMode mode) {
  return routed(path, "setString", [value, mode](AsyncClientConnection& kernel, const NodePath& p) {
    return kernel.setStringData(p, value, mode);
  });
}

kj_asio::Hopefully<void> BrokerClientConnection::setVector(const NodePath& path, const void* data,
                                                           QVVectorElementType_enum elementType,
                                                           std::uint64_t elementCount,
                                                           SetValueMode mode) {
  // Only the pointer is captured, in contrast to setBinaryData and setStringData, and the kernel
  // call that uses it may start after this method has returned.
  return routed(path, "setVector",
                [data, elementType, elementCount, mode](AsyncClientConnection& kernel,
                                                        const NodePath& p) {
                  return kernel.setVector(p, data, elementType, elementCount, mode);
                });
}

kj_asio::Hopefully<bool> BrokerClientConnection::asyncSubscribe(const NodePath& path,
                                                                bool subscribe,
                                                                std::uint32_t tag) {
  return routed(path, "asyncSubscribe",
                [subscribe, tag](AsyncClientConnection& kernel, const NodePath& p) {
                  return kernel.asyncSubscribe(p, subscribe, tag);
                });
}

kj_asio::Hopefully<void> BrokerClientConnection::getValueAsPollData(const NodePath& path) {
  return routed(path, "getValueAsPollData", [](AsyncClientConnection& kernel, const NodePath& p) {
    return kernel.getValueAsPollData(p);
  });
}

kj_asio::Hopefully<bool> BrokerClientConnection::isKrtServer() const {
  return guarded(ensureConnection().isKrtServer());
}

// Nothing is remembered here: the callback goes to the Broker held now, and a Broker installed by
// a later connect does not receive it from this class.
kj_asio::Hopefully<void> BrokerClientConnection::setCancelCallback(
    std::weak_ptr<CancelCallback> callback) {
  return guarded(ensureConnection().setCancelCallback(callback));
}

kj_asio::Hopefully<void> BrokerClientConnection::setProgressCallback(
    std::weak_ptr<ProgressCallback> callback) {
  return guarded(ensureConnection().setProgressCallback(callback));
}

kj_asio::Hopefully<void> BrokerClientConnection::updateDevices() {
  return guarded(ensureConnection().updateDevices());
}

kj_asio::Hopefully<void> BrokerClientConnection::disconnectDevice(const DeviceSerial& serial) {
  // Device operations name a serial instead of a node path, so they go to the Broker and not
  // through routed.
  return guarded(ensureConnection().disconnectDevice(serial));
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> BrokerClientConnection::sync() {
  return guarded(ensureConnection().sync());
}

kj_asio::Hopefully<void> BrokerClientConnection::echoDevice(const DeviceSerial& serial) {
  return guarded(ensureConnection().echoDevice(serial));
}

kj_asio::Hopefully<void> BrokerClientConnection::connectDevice(const DeviceSerial& serial,
                                                               DeviceInterface interfaces,
                                                               const std::string& parameters) {
  return guarded(ensureConnection().connectDevice(serial, interfaces, parameters));
}

kj_asio::Hopefully<std::vector<std::string>> BrokerClientConnection::listNodes(
    const NodePaths& paths, std::uint32_t flags) {
  // Several paths may belong to different kernels, while routed serves one path, so the whole set
  // goes to the Broker.
  return guarded(ensureConnection().listNodes(paths, flags));
}

kj_asio::Hopefully<JsonString> BrokerClientConnection::listNodesJson(const NodePaths& paths,
                                                                     std::uint32_t flags) {
  return guarded(ensureConnection().listNodesJson(paths, flags));
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> BrokerClientConnection::getNodes(
    const NodePaths& paths, std::uint32_t flags) {
  return guarded(ensureConnection().getNodes(paths, flags));
}

kj_asio::Hopefully<bool> BrokerClientConnection::hasTransactionSupport() const {
  return guarded(ensureConnection().hasTransactionSupport());
}

kj_asio::Hopefully<void> BrokerClientConnection::beginTransaction() {
  return guarded(ensureConnection().beginTransaction());
}

kj_asio::Hopefully<void> BrokerClientConnection::endTransaction() {
  return guarded(ensureConnection().endTransaction());
}

// The event is passed by reference and must live until the result settles. A disconnect ends a
// waiting poll with the not-connected error without waiting for the timeout.
kj_asio::Hopefully<void> BrokerClientConnection::poll(QVEvent& event,
                                                      std::chrono::milliseconds timeout) {
  return guarded(ensureConnection().poll(event, timeout));
}

kj_asio::Hopefully<void> BrokerClientConnection::subscribe(const NodePath& path) {
  return guarded(ensureConnection().subscribe(path));
}

kj_asio::Hopefully<std::vector<std::string>> BrokerClientConnection::unsubscribe(
    const NodePath& path) {
  return guarded(ensureConnection().unsubscribe(path));
}

}  // namespace qvn::broker
