// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "capnp_session/capn_proto_connection.hpp"

#include <boost/format.hpp>

#include "capnp_session/value_readers.hpp"
#include "connection/pre_capnp_handshake.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/connect.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::capnp_session {
namespace {

using GetValuesReply = AsyncCapnpConnection::GetValuesReply;

// Recursive, absolute, leaves only, get only, streaming nodes excluded.
constexpr std::uint32_t kReadableLeaves = 0x100087;
constexpr const char* kSyncPath = "raw/stats/sync";

// A Cap'n Proto word is 8 bytes, so one received message may be read up to 125000000 * 8 =
// 1,000,000,000 bytes before its reader throws. Reading the same part twice counts twice against
// this budget.
capnp::ReaderOptions readerOptions() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 125000000;
  // Pointers nested deeper than 64 levels make the reader throw, which bounds the stack that
  // recursive reading can use.
  options.nestingLimit = 64;
  return options;
}

// The operation's failure, also when it throws before its promise exists.
template <class F>
auto guarded(F&& operation) -> decltype(operation()) {
  using Result = typename decltype(operation())::Result;
  // Only what the operation throws before it returns is caught here; a later failure already
  // travels inside the returned promise.
  try {
    return operation();
  } catch (...) {
    // Has to run inside the handler, because the current exception exists only here.
    return Result::fromCurrentException();
  }
}

template <class T>
kj_asio::Hopefully<T> failed(std::exception_ptr failure) {
  return utils::ts::ExceptionOr<T>(std::move(failure));
}

}  // namespace

// Runs when endpoint_ is reset, replaced or destroyed. A unique_ptr skips its deleter when it
// holds null, so a connection that never reached a kernel logs no disconnect line.
void CapnProtoConnection::EndpointDeleter::operator()(std::string* endpoint) const {
  if (!endpoint->empty()) {
    logging::LogRecord(logging::debug) << "Disconnecting from Kernel at " << *endpoint;
  }
  delete endpoint;
}

// Only stores its arguments; nothing is dialled until connect.
CapnProtoConnection::CapnProtoConnection(kj::Network& network, kj::Timer& timer,
                                         Sink<qvn_capnp::AnnotatedValue::Reader>& sink,
                                         std::chrono::milliseconds handshakeLimit)
    : network_(network), timer_(timer), handshakeLimit_(handshakeLimit), sink_(sink) {}

// Members go in reverse order of declaration: background tasks first, then subscriptions,
// endpoint, session and last the RPC client. Keep that order in the class, since each layer uses
// those declared before it.
CapnProtoConnection::~CapnProtoConnection() noexcept {}

// The copy shares network, timer, sink and handshake limit but starts unconnected, with no
// session, subscriptions or background tasks of its own.
std::unique_ptr<AsyncClientConnection> CapnProtoConnection::clone() const {
  return std::make_unique<CapnProtoConnection>(network_, timer_, sink_, handshakeLimit_);
}

// The gate for operations that need a kernel. It throws instead of returning a failed promise, so
// callers run it inside guarded, which turns the exception into the promise's failure.
BasicAsyncCapnpConnection& CapnProtoConnection::connection() const {
  if (!basicConnection_) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("Not connected to a data server."));
  }
  return *basicConnection_;
}

SubscriptionManager& CapnProtoConnection::subscriptions() {
  // Called only for its check. The session and the manager are set together in connect and cleared
  // together in release, so a present session means the dereference below is valid.
  connection();
  return *subscriptions_;
}

// The request layer and its subscriptions go before the transport they use.
void CapnProtoConnection::release() {
  // The manager was built on a reference to the session, so it has to go before it.
  subscriptions_ = nullptr;
  basicConnection_ = nullptr;
  rpcClient_ = nullptr;
  // Clearing the endpoint writes the disconnect line through its deleter. A second release finds
  // null and logs nothing.
  endpoint_ = nullptr;
}

// The members stay untouched until the new session is fully open, so a failed connect leaves an
// existing connection in use. On success the continuation swaps all of them in one go, with no
// return to the event loop in between.
kj_asio::Hopefully<void> CapnProtoConnection::connect(const std::string& host, std::uint16_t port,
                                                      QVAPIVersion_enum) {
  return openRpcSession(network_, timer_, host, port, PreCapnpHandshake::ServerType::mxr,
                        readerOptions(), handshakeLimit_)
      .ifOk([this, host, port](OpenedRpcSession&& opened) {
        std::unique_ptr<kj_asio::RpcClient> rpc = std::move(opened.client);
        // castAs only changes the static type and does not ask the server; a kernel with another
        // interface would show up when the first request fails.
        auto session = std::make_unique<BasicAsyncCapnpConnection>(
            opened.bootstrap.castAs<qvn_capnp::Session>(), opened.schemaVersion);
        // The manager refers to the heap object, not to the local pointer, so moving session into
        // basicConnection_ below keeps the reference valid.
        auto manager = std::make_unique<SubscriptionManager>(*session, sink_);
        // Host "localhost" and port 8004 give "localhost:8004", the text of both the connect and
        // the disconnect line.
        const std::string endpoint = host + ":" + std::to_string(port);
        // The old kernel's disconnect line follows the new one's connect line.
        const auto previous = std::move(endpoint_);
        // endpoint_ is already empty after the move, so this logs nothing; the old kernel's line
        // is written when previous leaves scope at the end of the lambda.
        release();
        rpcClient_ = std::move(rpc);
        basicConnection_ = std::move(session);
        subscriptions_ = std::move(manager);
        logging::LogRecord(logging::debug) << "Successfully connected to Kernel at " << endpoint;
        endpoint_.reset(new std::string(endpoint));
      });
}

kj_asio::Hopefully<void> CapnProtoConnection::onDisconnect() {
  return guarded([this] {
    // Needed for its exception: rpcClient_ is null while unconnected, and the next line
    // dereferences it.
    connection();
    return rpcClient_->onDisconnect();
  });
}

bool CapnProtoConnection::isConnected() { return basicConnection_ != nullptr; }

void CapnProtoConnection::disconnect() { release(); }

kj_asio::Hopefully<std::int64_t> CapnProtoConnection::getIntegerData(const NodePath& path) {
  // Capturing by reference works because guarded runs the operation before it returns. A
  // continuation passed to ifOk runs later and must own what it uses; this one captures nothing.
  return guarded([&] {
    return connection().get(path.str()).ifOk(
        [](GetValuesReply&& reply) { return toIntegerData(kj::mv(reply)).value; });
  });
}

kj_asio::Hopefully<double> CapnProtoConnection::getDoubleData(const NodePath& path) {
  return guarded([&] {
    return connection().get(path.str()).ifOk(
        [](GetValuesReply&& reply) { return toDoubleData(kj::mv(reply)).value; });
  });
}

kj_asio::Hopefully<std::complex<double>> CapnProtoConnection::getComplexData(
    const NodePath& path) {
  return guarded([&] {
    return connection().get(path.str()).ifOk(
        [](GetValuesReply&& reply) { return toComplexData(kj::mv(reply)); });
  });
}

kj_asio::Hopefully<std::vector<std::uint8_t>> CapnProtoConnection::getBinaryData(
    const NodePath& path) {
  return guarded([&] {
    return connection().get(path.str()).ifOk(
        [](GetValuesReply&& reply) { return toBinaryData(kj::mv(reply)); });
  });
}

// A fixed answer, given without a connection too.
kj_asio::Hopefully<bool> CapnProtoConnection::isKrtServer() const {
  return utils::ts::ExceptionOr<bool>(false);
}

// The callback is dropped, not stored, and the call still succeeds, so callers need no special
// case for this kind of connection.
kj_asio::Hopefully<void> CapnProtoConnection::setCancelCallback(std::weak_ptr<CancelCallback>) {
  logging::LogRecord(logging::info)
      << "Cancellation of vector-data transfers with the MXR is not supported.";
  return utils::ts::ExceptionOr<void>();
}

kj_asio::Hopefully<void> CapnProtoConnection::setProgressCallback(
    std::weak_ptr<ProgressCallback>) {
  logging::LogRecord(logging::info)
      << "The progress of vector-data transfers with the MXR is not available.";
  return utils::ts::ExceptionOr<void>();
}

QVAPIVersion_enum CapnProtoConnection::getApiLevel() { return QV_API_LEVEL_6; }

kj_asio::Hopefully<void> CapnProtoConnection::updateDevices() {
  logging::LogRecord(logging::debug) << "UpdateDevices does nothing on non-KRT devices";
  return utils::ts::ExceptionOr<void>();
}

// The serial is ignored: the request goes to the session as a whole.
kj_asio::Hopefully<void> CapnProtoConnection::disconnectDevice(const DeviceSerial&) {
  return guarded([this] { return connection().disconnectDevice(); });
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> CapnProtoConnection::sync() {
  return guarded([this] {
    // The wait comes first so that the time stamps are read after the outstanding sets have
    // finished. The connection is looked up again for the read, as a disconnect may have come
    // during the wait.
    return connection()
        .waitAsyncSets()
        .ifOk([this] { return connection().get(kSyncPath); })
        .ifOk([](GetValuesReply&& reply) {
          readFirstResult(reply);
          std::vector<SyncTimestamp> stamps;
          for (const auto result : reply.getResult()) {
            if (result.isErr()) {
              // One failed entry fails the whole sync, and the stamps gathered so far are dropped.
              rethrowServerError(result.getErr());
            }
            const auto metadata = result.getOk().getMetadata();
            // The requested path names no device, so the serial is taken from the path reported
            // with each value.
            stamps.push_back(
                {DeviceSerial::fromPath(metadata.getPath().cStr()), metadata.getTimestamp()});
          }
          return stamps;
        });
  });
}

// The serial is ignored: this is a full sync whose stamps are thrown away, so it also waits for
// outstanding sets.
kj_asio::Hopefully<void> CapnProtoConnection::echoDevice(const DeviceSerial&) {
  return sync().ignoreResult();
}

// Sends nothing and succeeds even while unconnected.
kj_asio::Hopefully<void> CapnProtoConnection::connectDevice(const DeviceSerial&, DeviceInterface,
                                                            const std::string&) {
  return utils::ts::ExceptionOr<void>();
}

kj_asio::Hopefully<std::vector<std::string>> CapnProtoConnection::listNodes(const NodePaths& paths,
                                                                            std::uint32_t flags) {
  return guarded([&] { return connection().listNodes(paths.str(), flags); });
}

kj_asio::Hopefully<JsonString> CapnProtoConnection::listNodesJson(const NodePaths& paths,
                                                                  std::uint32_t flags) {
  return guarded([&] { return connection().listNodesJson(paths.str(), flags); });
}

kj_asio::Hopefully<bool> CapnProtoConnection::asyncGetValueAsPollData(const NodePath& path,
                                                                      std::uint32_t) {
  return guarded([&] {
    // Checked here so that an unconnected call fails towards the caller; inside the background
    // task the failure would reach only the task set.
    connection();
    // The task set owns the running read, labelled for path "/a/b" as
    // "asyncGetValueAsPollData(/a/b)".
    tasks_.fireAndForget(getValueAsPollData(path),
                         (boost::format("%1%(%2%)") % "asyncGetValueAsPollData" % path.str()).str());
    // Returned at once and fixed; it says nothing about how the read ends.
    return kj_asio::Hopefully<bool>(utils::ts::ExceptionOr<bool>(false));
  });
}

bool CapnProtoConnection::hasHighLevelGetSupport() { return true; }

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> CapnProtoConnection::getNodes(
    const NodePaths& paths, std::uint32_t flags) {
  // The caller can add flags but not remove the required ones: 0 becomes 0x100087 and 0x8 becomes
  // 0x10008F.
  return guarded([&] { return connection().getNodes(paths.str(), flags | kReadableLeaves); });
}

kj_asio::Hopefully<void> CapnProtoConnection::getSample(const NodePath& path, void*,
                                                        std::uint64_t, std::uint16_t) {
  // The return type is spelled out because the body only throws; deduced as void, it would lack
  // the Result type guarded needs.
  return guarded([&]() -> kj_asio::Hopefully<void> {
    const PathLevels levels(path.str());
    // An empty path has no first level to name as the device, so it gets its own message before
    // begin() is dereferenced.
    if (levels.empty()) {
      BOOST_THROW_EXCEPTION(Exception(
          (boost::format("Function 'getSample' cannot be called with path %1%") % path.str())
              .str()));
    }
    const DeviceSerial device{std::string(*levels.begin())};
    BOOST_THROW_EXCEPTION(Exception(
        (boost::format("Device %1% does not support the 'getSample' function. To obtain "
                       "samples, it is recommended to subscribe to the path '%2%' and then "
                       "call 'poll'.") %
         device.toString() % path.str())
            .str()));
  });
}

kj_asio::Hopefully<std::optional<double>> CapnProtoConnection::setDoubleData(const NodePath& path,
                                                                             double value,
                                                                             SetValueMode mode) {
  return guarded([&] { return connection().setDoubleData(path.str(), value, mode); });
}

kj_asio::Hopefully<std::optional<std::complex<double>>> CapnProtoConnection::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return guarded([&] { return connection().setComplexData(path.str(), value, mode); });
}

kj_asio::Hopefully<std::optional<std::int64_t>> CapnProtoConnection::setIntegerData(
    const NodePath& path, std::int64_t value, SetValueMode mode) {
  return guarded([&] { return connection().setIntegerData(path.str(), value, mode); });
}

kj_asio::Hopefully<std::optional<std::vector<std::uint8_t>>> CapnProtoConnection::setBinaryData(
    const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) {
  return guarded([&] {
    // The session's call yields no value, so success becomes an empty optional to fit the
    // interface.
    return connection().setBinaryData(path.str(), value, mode).ifOk([] {
      return std::optional<std::vector<std::uint8_t>>();
    });
  });
}

kj_asio::Hopefully<void> CapnProtoConnection::setStringData(const NodePath& path,
                                                            const std::string& value,
                                                            SetValueMode mode) {
  return guarded([&] { return connection().setStringData(path.str(), value, mode); });
}

kj_asio::Hopefully<bool> CapnProtoConnection::hasTransactionSupport() const {
  // While unconnected this fails instead of answering false.
  return guarded([this] { return connection().hasTransactionSupport(); });
}

kj_asio::Hopefully<void> CapnProtoConnection::beginTransaction() {
  return guarded([this] { return connection().beginTransaction(); });
}

kj_asio::Hopefully<void> CapnProtoConnection::endTransaction() {
  return guarded([this] { return connection().endTransaction(); });
}

kj_asio::Hopefully<void> CapnProtoConnection::poll(QVEvent&, std::chrono::milliseconds) {
  // Fails whether connected or not, and leaves the event untouched.
  return failed<void>(std::make_exception_ptr(
      Exception("Cannot call 'poll' directly on a capnp connection.")));
}

kj_asio::Hopefully<void> CapnProtoConnection::setVector(const NodePath& path, const void* data,
                                                        QVVectorElementType_enum elementType,
                                                        std::uint64_t elementCount,
                                                        SetValueMode mode) {
  return guarded([&] {
    return connection().setVector(path.str(), data, elementType, elementCount, mode);
  });
}

kj_asio::Hopefully<void> CapnProtoConnection::subscribe(const NodePath& path) {
  return guarded([&] { return subscriptions().subscribe(path); });
}

kj_asio::Hopefully<std::vector<std::string>> CapnProtoConnection::unsubscribe(
    const NodePath& path) {
  return guarded([&] { return subscriptions().unsubscribe(path); });
}

kj_asio::Hopefully<bool> CapnProtoConnection::asyncSubscribe(const NodePath& path, bool subscribe,
                                                             std::uint32_t) {
  return guarded([&] {
    // Fetched before the task starts, so that being unconnected is reported to the caller.
    SubscriptionManager& manager = subscriptions();
    // Both branches must have one type, so the list of paths that unsubscribe yields is discarded.
    tasks_.fireAndForget(subscribe ? manager.subscribe(path)
                                   : manager.unsubscribe(path).ignoreResult());
    return kj_asio::Hopefully<bool>(utils::ts::ExceptionOr<bool>(false));
  });
}

kj_asio::Hopefully<void> CapnProtoConnection::getValueAsPollData(const NodePath& path) {
  return guarded([&] {
    // The path is captured by value because the caller's object may be gone when the reply
    // arrives.
    return connection().getNodesRaw(path.str(), 0).ifOk([this, path](GetValuesReply&& reply) {
      const auto results = reply.getResult();
      // No results at all counts as a missing path; otherwise the loop would end in success with
      // nothing delivered.
      if (results.size() == 0) {
        BOOST_THROW_EXCEPTION(ApiNotFoundException(path.str()));
      }
      std::string firstError;
      // A separate flag, since a server message may itself be empty and could not mark that an
      // error was seen.
      bool failed = false;
      for (const auto result : results) {
        if (result.isErr()) {
          const std::string message = result.getErr().getMessage().cStr();
          logging::LogRecord(logging::trace) << "Failed to get a value as poll data for path "
                                             << path.str() << ": " << message;
          if (!failed) {
            firstError = message;
            failed = true;
          }
          // Later values still reach the sink. For the results value, error "A", value, error "B",
          // two values are delivered, both errors are traced, and the call fails with "A".
          continue;
        }
        sink_.put(result.getOk());
      }
      // Raised only after the loop, so a failure here does not mean that the sink received
      // nothing.
      if (failed) {
        BOOST_THROW_EXCEPTION(Exception("An error occurred in getValueAsPollData: " + firstError));
      }
    });
  });
}

bool CapnProtoConnection::requiresRevisionCheck() { return false; }

// Agrees with poll above, which refuses every call.
bool CapnProtoConnection::supportsPoll() { return false; }

// Uses the default handshake limit and returns an unconnected object; connect must follow.
std::unique_ptr<AsyncClientConnection> makeCapnProtoConnection(
    kj::Network& network, kj::Timer& timer, Sink<qvn_capnp::AnnotatedValue::Reader>& sink) {
  return std::make_unique<CapnProtoConnection>(network, timer, sink);
}

}  // namespace qvn::capnp_session
