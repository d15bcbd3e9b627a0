// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// is made from a finished result.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "connection/blocking_connection_adapter.hpp"

#include <exception>
#include <string>

#include <kj/exception.h>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/kj_asio/io_provider.hpp"
#include "foundation/kj_asio/with_timeout.hpp"

namespace qvn {
namespace {

// Throws and catches at once to get an exception_ptr that also carries the throw location which
// BOOST_THROW_EXCEPTION adds. For the name getDoubleData the text is "Execution of getDoubleData
// timed out".
std::exception_ptr timedOut(const std::string& name) {
  try {
    BOOST_THROW_EXCEPTION(QVTimeoutException("Execution of " + name + " timed out"));
  } catch (...) {
    return std::current_exception();
  }
}

// A failure of the loop itself before the operation's promise exists, as the
// library's own exception, so that callers see a result code; the kj text
// stays in it.
template <class F>
auto onLoop(F&& run) {
  // Returning the call's result directly also works for a callable that returns void, as in
  // disconnect and poll. Exceptions other than kj::Exception pass through unchanged, so library
  // errors keep their class.
  try {
    return run();
  } catch (const kj::Exception& e) {
    // The description is copied into a std::string here, because the kj exception ends with this
    // handler.
    BOOST_THROW_EXCEPTION(ApiInternalException(std::string("The event loop failed: ") +
                                               e.getDescription().cStr()));
  }
}

// A library error that an operation raises at its call, before it has a
// promise (a closed connection refusing it), is its answer like an error it
// reports later: the caller gets it with its class, code and text, not as a
// failure of the event loop.
template <class Start>
auto started(Start&& start) -> decltype(start()) {
  using T = typename decltype(start())::ValueType;
  // The return type is taken from start itself, so both ways out give the same promise type: the
  // operation's own promise, or one made from the caught error.
  try {
    return start();
  } catch (const Exception&) {
    // Only library errors become an answer. A kj::Exception or a standard exception leaves this
    // function and is dealt with further out.
    return utils::ts::ExceptionOr<T>(std::current_exception());
  }
}

}  // namespace

// The common path of the operations that have a deadline. The operation is a member pointer given
// as template argument, so the result type follows from it at compile time; name is used for the
// timeout text and the log. The calling thread is held until the value or the error is there.
template <auto operation, class... Args>
auto BlockingConnectionAdapter::wait(const std::string& name, std::chrono::milliseconds timeout,
                                     Args&&... args) const {
  using Promise = decltype((connection_.get()->*operation)(std::forward<Args>(args)...));
  using T = typename Promise::ValueType;
  // The outermost layer sees failures of the executor itself. A kj failure inside the running
  // promise is already turned into a timeout error by catch_ below and does not get this far.
  return onLoop([&] {
    // The lambda refers to the caller's arguments and to name by reference, so execute must not
    // return while the promise is still running. The return type is spelled out because the chain
    // built inside has to be converted to it.
    return executor_.execute([&]() -> Promise {
      // The operation starts before the timer is set up, so the deadline bounds the wait for the
      // returned promise, not the time spent in the call itself. AsyncConnectionAdapter, for one,
      // does most of its work inside the call, and the timeout does not cut that short.
      Promise running =
          started([&] { return (connection_.get()->*operation)(std::forward<Args>(args)...); });
      // The timer is taken from the executor's own loop, the one that runs the operation. On
      // expiry the last argument builds the answer, in the same ExceptionOr<T> form as a normal
      // one, so that both ways end in one promise type.
      return kj_asio::withTimeout(executor_.getIoProvider().getTimer(), timeout,
                                  typename Promise::Promise(kj::mv(running)),
                                  [&name] { return utils::ts::ExceptionOr<T>(timedOut(name)); })
          .catch_([&name](kj::Exception&& failure) {
            // Callers handle a broken promise chain as they handle a
            // deadline; only the log keeps the cause.
            logging::LogRecord(logging::warning)
                << "Execution of " << name << " failed: " << failure.getDescription().cStr();
            return utils::ts::ExceptionOr<T>(timedOut(name));
          });
    });
  });
}

// release_ is prepared here so that the destructor only has to hand it over. It captures this, so
// the adapter has to stay at the address where it was built.
BlockingConnectionAdapter::BlockingConnectionAdapter(
    kj_asio::AnyExecutor executor, std::unique_ptr<AsyncClientConnection> connection,
    std::chrono::milliseconds timeout)
    : executor_(std::move(executor)),
      connection_(std::move(connection)),
      timeout_(timeout),
      release_(std::make_unique<kj::Function<void()>>([this] { connection_.reset(); })) {}

BlockingConnectionAdapter::~BlockingConnectionAdapter() {
  if (!executor_.acceptsWork()) {
    // A child made by fork() holds a copy of its parent's connection, whose
    // loop has no thread here, and a loop left behind at the process's end
    // runs nothing more: the connection is left untouched, and the sockets
    // that a child shares with its parent stay open until the child ends.
    static_cast<void>(connection_.release());
    return;
  }
  // The connection is destroyed on the loop, where its promises and sockets live. The call has to
  // be synchronous: release_ works on a member of this object, which is gone once the destructor
  // returns.
  executor_.executeSync(kj::mv(*release_));
}

std::unique_ptr<ClientConnection> BlockingConnectionAdapter::clone() const {
  auto connection = connection_->clone();
  // The clone shares the executor but has its own connection. It starts with kDefaultTimeout,
  // whatever timeout_ is here: an adapter made with another deadline does not pass it on.
  return std::make_unique<BlockingConnectionAdapter>(executor_, std::move(connection),
                                                     kDefaultTimeout);
}

void BlockingConnectionAdapter::connect(const std::string& host, std::uint16_t port,
                                        QVAPIVersion_enum level) {
  // The pattern for the operations below: the member pointer picks the asynchronous method, the
  // string names it in errors and logs, and the remaining arguments are forwarded to it. timeout_
  // covers this one operation.
  wait<&AsyncClientConnection::connect>("connect", timeout_, host, port, level);
}

bool BlockingConnectionAdapter::isConnected() {
  // The order matters: where the executor takes no work, as in a forked child, the answer is false
  // and the connection is not asked, even if the parent's link is still up.
  return executor_.acceptsWork() && connection_->isConnected();
}

std::int64_t BlockingConnectionAdapter::getIntegerData(const NodePath& path) {
  // wait gives back the plain value; an error held in the promise reaches the caller as an
  // exception.
  return wait<&AsyncClientConnection::getIntegerData>("getIntegerData", timeout_, path);
}

// In a child made by fork() the parent's connection is not this process's to
// close: the child only stops counting it as connected.
void BlockingConnectionAdapter::disconnect() {
  if (!executor_.acceptsWork()) {
    return;
  }
  // disconnect gives no promise, so there is nothing to put a deadline on and wait is not used.
  // executeSync runs it on the loop, and onLoop turns a kj failure into ApiInternalException.
  onLoop([this] { executor_.executeSync([this] { connection_->disconnect(); }); });
}

bool BlockingConnectionAdapter::isKrtServer() const {
  // Const methods can use the same path because wait is const itself.
  return wait<&AsyncClientConnection::isKrtServer>("isKrtServer", timeout_);
}

void BlockingConnectionAdapter::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  // The weak pointer leaves the callback with its owner, who has to keep it alive for as long as
  // it is to be called.
  wait<&AsyncClientConnection::setCancelCallback>("setCancelCallback", timeout_, callback);
}

void BlockingConnectionAdapter::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  wait<&AsyncClientConnection::setProgressCallback>("setProgressCallback", timeout_, callback);
}

// Read from the connection without the executor, so no deadline applies and no kj failure is
// translated.
QVAPIVersion_enum BlockingConnectionAdapter::getApiLevel() { return connection_->getApiLevel(); }

void BlockingConnectionAdapter::updateDevices() {
  wait<&AsyncClientConnection::updateDevices>("updateDevices", timeout_);
}

void BlockingConnectionAdapter::disconnectDevice(const DeviceSerial& serial) {
  wait<&AsyncClientConnection::disconnectDevice>("disconnectDevice", timeout_, serial);
}

// The asynchronous sync yields a list of time stamps, which is dropped here; callers learn only
// that it ended or failed.
void BlockingConnectionAdapter::sync() { wait<&AsyncClientConnection::sync>("sync", timeout_); }

void BlockingConnectionAdapter::echoDevice(const DeviceSerial& serial) {
  wait<&AsyncClientConnection::echoDevice>("echoDevice", timeout_, serial);
}

void BlockingConnectionAdapter::connectDevice(const DeviceSerial& serial,
                                              DeviceInterface interfaces,
                                              const std::string& parameters) {
  wait<&AsyncClientConnection::connectDevice>("connectDevice", timeout_, serial, interfaces,
                                              parameters);
}

std::vector<std::string> BlockingConnectionAdapter::listNodes(const NodePaths& paths,
                                                              std::uint32_t flags) {
  return wait<&AsyncClientConnection::listNodes>("listNodes", timeout_, paths, flags);
}

JsonString BlockingConnectionAdapter::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  return wait<&AsyncClientConnection::listNodesJson>("listNodesJson", timeout_, paths, flags);
}

bool BlockingConnectionAdapter::hasHighLevelGetSupport() {
  return connection_->hasHighLevelGetSupport();
}

std::vector<std::unique_ptr<LazyNodeEvent>> BlockingConnectionAdapter::getNodes(
    const NodePaths& paths, std::uint32_t flags) {
  // Ownership of the events passes through the promise to the caller, so they do not depend on the
  // adapter to be freed.
  return wait<&AsyncClientConnection::getNodes>("getNodes", timeout_, paths, flags);
}

void BlockingConnectionAdapter::getSample(const NodePath& path, void* buffer,
                                          std::uint64_t bufferSize, std::uint16_t valueType) {
  // buffer is handed to the loop as a plain pointer, so the caller must leave it in place and
  // untouched while this call blocks.
  wait<&AsyncClientConnection::getSample>("getSample", timeout_, path, buffer, bufferSize,
                                          valueType);
}

double BlockingConnectionAdapter::getDoubleData(const NodePath& path) {
  return wait<&AsyncClientConnection::getDoubleData>("getDoubleData", timeout_, path);
}

std::complex<double> BlockingConnectionAdapter::getComplexData(const NodePath& path) {
  return wait<&AsyncClientConnection::getComplexData>("getComplexData", timeout_, path);
}

std::vector<std::uint8_t> BlockingConnectionAdapter::getBinaryData(const NodePath& path) {
  return wait<&AsyncClientConnection::getBinaryData>("getBinaryData", timeout_, path);
}

std::optional<double> BlockingConnectionAdapter::setDoubleData(const NodePath& path, double value,
                                                               SetValueMode mode) {
  // The optional result is handed on as it comes, so an empty one is for the caller to handle and
  // is not treated as an error here.
  return wait<&AsyncClientConnection::setDoubleData>("setDoubleData", timeout_, path, value, mode);
}

std::optional<std::complex<double>> BlockingConnectionAdapter::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return wait<&AsyncClientConnection::setComplexData>("setComplexData", timeout_, path, value,
                                                      mode);
}

std::optional<std::int64_t> BlockingConnectionAdapter::setIntegerData(const NodePath& path,
                                                                      std::int64_t value,
                                                                      SetValueMode mode) {
  return wait<&AsyncClientConnection::setIntegerData>("setIntegerData", timeout_, path, value,
                                                      mode);
}

std::optional<std::vector<std::uint8_t>> BlockingConnectionAdapter::setBinaryData(
    const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) {
  return wait<&AsyncClientConnection::setBinaryData>("setBinaryData", timeout_, path, value, mode);
}

void BlockingConnectionAdapter::setStringData(const NodePath& path, const std::string& value,
                                              SetValueMode mode) {
  wait<&AsyncClientConnection::setStringData>("setStringData", timeout_, path, value, mode);
}

bool BlockingConnectionAdapter::hasTransactionSupport() const {
  return wait<&AsyncClientConnection::hasTransactionSupport>("hasTransactionSupport", timeout_);
}

void BlockingConnectionAdapter::beginTransaction() {
  // Deadlines are not shared between calls. With a timeout_ of 10 s, a transaction of begin, three
  // sets and end makes five waits, whose deadlines add up to 50 s.
  wait<&AsyncClientConnection::beginTransaction>("beginTransaction", timeout_);
}

void BlockingConnectionAdapter::endTransaction() {
  wait<&AsyncClientConnection::endTransaction>("endTransaction", timeout_);
}

void BlockingConnectionAdapter::poll(QVEvent& event, std::chrono::milliseconds timeout) {
  onLoop([&] {
    // Does not go through wait: the caller's timeout goes to the operation itself and no second
    // timer runs beside it. A poll that ends without an event in time is thus for the operation to
    // report, and a kj failure that leaves execute becomes ApiInternalException, not a timeout
    // error. The event is filled through a reference, which holds because the caller is blocked
    // meanwhile.
    executor_.execute([&] { return started([&] { return connection_->poll(event, timeout); }); });
  });
}

void BlockingConnectionAdapter::pollWithYield(QVEvent&, std::chrono::milliseconds,
                                              ExecutionFlow&) {
  BOOST_THROW_EXCEPTION(Exception("Unimplemented function called"));
}

void BlockingConnectionAdapter::setVector(const NodePath& path, const void* data,
                                          QVVectorElementType_enum elementType,
                                          std::uint64_t elementCount, SetValueMode mode) {
  // data is not copied here, so the elements have to stay valid and unchanged until this call
  // returns.
  wait<&AsyncClientConnection::setVector>("setVector", timeout_, path, data, elementType,
                                          elementCount, mode);
}

void BlockingConnectionAdapter::subscribe(const NodePath& path) {
  wait<&AsyncClientConnection::subscribe>("subscribe", timeout_, path);
}

std::vector<std::string> BlockingConnectionAdapter::unsubscribe(const NodePath& path) {
  // The returned list is that of the asynchronous connection; no subscriptions are tracked here.
  return wait<&AsyncClientConnection::unsubscribe>("unsubscribe", timeout_, path);
}

bool BlockingConnectionAdapter::asyncSubscribe(const NodePath& path, bool subscribe,
                                               std::uint32_t tag) {
  // The flag and the tag travel by reference to this call's parameters, which live on because the
  // caller is blocked until the answer is there.
  return wait<&AsyncClientConnection::asyncSubscribe>("asyncSubscribe", timeout_, path, subscribe,
                                                      tag);
}

void BlockingConnectionAdapter::getValueAsPollData(const NodePath& path) {
  wait<&AsyncClientConnection::getValueAsPollData>("getValueAsPollData", timeout_, path);
}

bool BlockingConnectionAdapter::asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) {
  return wait<&AsyncClientConnection::asyncGetValueAsPollData>("asyncGetValueAsPollData", timeout_,
                                                               path, tag);
}

bool BlockingConnectionAdapter::requiresRevisionCheck() {
  // Answered without the loop, so unlike isConnected it does not look at whether the executor
  // still accepts work.
  return connection_->requiresRevisionCheck();
}

}  // namespace qvn
