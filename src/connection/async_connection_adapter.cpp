// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "connection/async_connection_adapter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <type_traits>
#include <utility>

#include <kj/async-unix.h>
#include <kj/timer.h>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/delay_for.hpp"
#include "foundation/kj_asio/io_provider.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

using utils::ts::ExceptionOr;

// Waits inside the fiber that runs a poll: the loop serves other work until
// the timer fires or the socket has data. A failed wait, the fiber's
// cancellation included, is thrown to the waiter.
class KjFiberExecutionFlow final : public ExecutionFlow {
 public:
  // Keeps references and owns nothing: poll creates the flow on its fiber's stack, and the wait
  // scope belongs to that fiber. The flow must therefore not be kept beyond the pollWithYield call
  // that receives it.
  KjFiberExecutionFlow(kj::WaitScope& waitScope, kj::Timer& timer, kj::UnixEventPort& port)
      : waitScope_(waitScope), timer_(timer), port_(port) {}

  void sleep(std::int64_t milliseconds) override {
    // wait suspends this fiber alone, so the thread goes back to the loop until the timer promise
    // completes. It works only inside the fiber that waitScope_ belongs to.
    kj_asio::delayFor(timer_, milliseconds).wait(waitScope_);
  }

  // The loop watches a duplicate of the descriptor: a disconnect that the
  // loop runs meanwhile closes the socket, not what the loop watches.
  void awaitReadable(int descriptor, std::int64_t milliseconds) override {
    // The third argument is the lowest number allowed for the duplicate. With descriptor 7 open
    // and 9 the lowest free number, watched becomes 9, and closing 7 later leaves 9 valid. The
    // CLOEXEC form keeps the duplicate out of programs started by exec.
    const int watched = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    // Without a duplicate, for instance when the process has no free descriptor left, the wait
    // becomes a plain sleep of the full time. Data that arrives meanwhile is then noticed only
    // after the sleep.
    if (watched < 0) {
      sleep(milliseconds);
      return;
    }
    // Declared before the observer so that it runs after the observer's destructor: locals go in
    // reverse order. The observer has to leave the event port while its descriptor is still open.
    KJ_DEFER(::close(watched));
    kj::UnixEventPort::FdObserver observer(port_, watched,
                                           kj::UnixEventPort::FdObserver::OBSERVE_READ);
    // Whichever promise finishes first ends the wait and cancels the other. The method returns in
    // the same way for data and for a timeout, so the caller has to look at the socket to know
    // which it was.
    observer.whenBecomesReadable()
        .exclusiveJoin(kj_asio::delayFor(timer_, milliseconds))
        .wait(waitScope_);
  }

 private:
  kj::WaitScope& waitScope_;
  kj::Timer& timer_;
  kj::UnixEventPort& port_;
};

// Whether a failure means that the link to the server is gone: the blocking
// connection closes its stream for good after an I/O error.
bool isLinkLoss(const std::exception_ptr& failure) {
  // Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null,
  // which holds for the call in immediately, since that one passes an exception it has just
  // caught.
  try {
    std::rethrow_exception(failure);
  } catch (const QVIOException&) {
    return true;
  } catch (...) {
    // Other failures, such as a refused value or an unknown path, leave the link counted as up, so
    // the caller does not fire the signal.
    return false;
  }
}

// Runs the blocking call now and returns its outcome as a complete promise;
// whatever the call throws is the exception state. A lost link fires lost.
template <class F>
auto immediately(kj_asio::KjSignal& lost, F&& call) {
  using R = std::invoke_result_t<F>;
  // evalNow runs the lambda before it returns, which is why the operations below can capture their
  // parameters by reference. The explicit return type lets the success value and the failed state
  // come out of the same lambda.
  return AsyncClientConnection::Hopefully<R>(kj::evalNow([&]() -> ExceptionOr<R> {
    try {
      // A void call has no value to carry, so its success is the empty-brace state. The test is
      // made at compile time, so the other branch is not instantiated for void.
      if constexpr (std::is_void_v<R>) {
        call();
        return {};
      } else {
        return call();
      }
    } catch (...) {
      // Reads the exception that is being handled, so it has to stay inside the catch block. The
      // stored copy then serves both the link test and the answer to the caller.
      ExceptionOr<R> failed = ExceptionOr<R>::fromCurrentException();
      if (isLinkLoss(failed.exception())) {
        lost.fire();
      }
      return failed;
    }
  }));
}

}  // namespace

// The adapter takes sole ownership of the blocking connection. The fiber pool gets its stack size
// here, so a poll, with everything that the blocking connection calls below it, has to fit into
// kFiberStackSize bytes.
AsyncConnectionAdapter::AsyncConnectionAdapter(kj_asio::ThreadLocalExecutor<1> executor,
                                               std::unique_ptr<ClientConnection> connection)
    : executor_(std::move(executor)), fibers_(kFiberStackSize), connection_(std::move(connection)) {}

// Members are destroyed in reverse order of declaration: the signal first, then the connection,
// then the fiber pool. A poll fiber that was still alive would use the first two after their end.
AsyncConnectionAdapter::~AsyncConnectionAdapter() noexcept = default;

// The clone gets its own fiber pool and its own signal, so a disconnect on one adapter does not
// complete the onDisconnect promises of the other.
std::unique_ptr<AsyncClientConnection> AsyncConnectionAdapter::clone() const {
  return std::make_unique<AsyncConnectionAdapter>(executor_, connection_->clone());
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::connect(const std::string& host,
                                                                       std::uint16_t port,
                                                                       QVAPIVersion_enum level) {
  // The connect attempt holds up the whole loop thread until it ends. An attempt that fails with
  // QVIOException also fires disconnected_, as a lost link does in the other operations.
  return immediately(disconnected_, [&] { connection_->connect(host, port, level); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::onDisconnect() {
  // Both branches give the success state, so a caller cannot tell a fired signal from a wait that
  // broke off. The second branch is needed because a broken promise would otherwise reach the
  // caller as a kj exception.
  return disconnected_.wait().then([]() -> ExceptionOr<void> { return {}; },
                                   [](kj::Exception&& failure) -> ExceptionOr<void> {
                                     logging::LogRecord(logging::trace)
                                         << "onDisconnect completed with an exception: "
                                         << failure.getDescription().cStr();
                                     return {};
                                   });
}

// Answers directly, without a promise. An exception from the connection would go straight to the
// caller and would not fire the signal.
bool AsyncConnectionAdapter::isConnected() { return connection_->isConnected(); }

AsyncClientConnection::Hopefully<std::int64_t> AsyncConnectionAdapter::getIntegerData(
    const NodePath& path) {
  // The pattern for the operations with a result: the value, or the caught exception, travels in
  // the promise, and an I/O error fires disconnected_ before the promise is handed out.
  return immediately(disconnected_, [&] { return connection_->getIntegerData(path); });
}

void AsyncConnectionAdapter::disconnect() {
  // The state has to be read before the close, since afterwards an open and an already closed
  // connection look alike. Of two calls in a row on an open connection, the first sees true, then
  // false, and fires; the second sees false at the start and does not. If the close throws,
  // nothing is fired here.
  const bool wasConnected = connection_->isConnected();
  connection_->disconnect();
  if (wasConnected && !connection_->isConnected()) {
    disconnected_.fire();
  }
}

AsyncClientConnection::Hopefully<bool> AsyncConnectionAdapter::isKrtServer() const {
  // This method is const, yet a lost link must still fire the signal, which is why disconnected_
  // is mutable.
  return immediately(disconnected_, [&] { return connection_->isKrtServer(); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::setCancelCallback(
    std::weak_ptr<CancelCallback> callback) {
  // A weak pointer is passed on, so the adapter does not keep the callback alive; its owner has
  // to.
  return immediately(disconnected_, [&] { connection_->setCancelCallback(callback); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::setProgressCallback(
    std::weak_ptr<ProgressCallback> callback) {
  return immediately(disconnected_, [&] { connection_->setProgressCallback(callback); });
}

QVAPIVersion_enum AsyncConnectionAdapter::getApiLevel() { return connection_->getApiLevel(); }

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::updateDevices() {
  return immediately(disconnected_, [&] { connection_->updateDevices(); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::disconnectDevice(
    const DeviceSerial& serial) {
  return immediately(disconnected_, [&] { connection_->disconnectDevice(serial); });
}

AsyncClientConnection::Hopefully<std::vector<SyncTimestamp>> AsyncConnectionAdapter::sync() {
  return immediately(disconnected_, [&] {
    // A throw here skips the return below, so an empty list still means that the blocking sync
    // succeeded.
    connection_->sync();
    return std::vector<SyncTimestamp>();
  });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::echoDevice(
    const DeviceSerial& serial) {
  return immediately(disconnected_, [&] { connection_->echoDevice(serial); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::connectDevice(
    const DeviceSerial& serial, DeviceInterface interfaces, const std::string& parameters) {
  return immediately(disconnected_, [&] { connection_->connectDevice(serial, interfaces, parameters); });
}

AsyncClientConnection::Hopefully<std::vector<std::string>> AsyncConnectionAdapter::listNodes(
    const NodePaths& paths, std::uint32_t flags) {
  return immediately(disconnected_, [&] { return connection_->listNodes(paths, flags); });
}

AsyncClientConnection::Hopefully<JsonString> AsyncConnectionAdapter::listNodesJson(
    const NodePaths& paths, std::uint32_t flags) {
  return immediately(disconnected_, [&] { return connection_->listNodesJson(paths, flags); });
}

AsyncClientConnection::Hopefully<bool> AsyncConnectionAdapter::asyncGetValueAsPollData(
    const NodePath& path, std::uint32_t tag) {
  return immediately(disconnected_, [&] { return connection_->asyncGetValueAsPollData(path, tag); });
}

bool AsyncConnectionAdapter::hasHighLevelGetSupport() {
  return connection_->hasHighLevelGetSupport();
}

AsyncClientConnection::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>>
AsyncConnectionAdapter::getNodes(const NodePaths& paths, std::uint32_t flags) {
  // The events move through the promise with their ownership, so the caller that takes the result
  // owns them.
  return immediately(disconnected_, [&] { return connection_->getNodes(paths, flags); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::getSample(const NodePath& path,
                                                                         void* buffer,
                                                                         std::uint64_t bufferSize,
                                                                         std::uint16_t valueType) {
  // The blocking call has ended when the promise is returned, so the adapter itself needs the
  // buffer no longer than this call.
  return immediately(disconnected_, [&] { connection_->getSample(path, buffer, bufferSize, valueType); });
}

AsyncClientConnection::Hopefully<double> AsyncConnectionAdapter::getDoubleData(
    const NodePath& path) {
  return immediately(disconnected_, [&] { return connection_->getDoubleData(path); });
}

AsyncClientConnection::Hopefully<std::complex<double>> AsyncConnectionAdapter::getComplexData(
    const NodePath& path) {
  return immediately(disconnected_, [&] { return connection_->getComplexData(path); });
}

AsyncClientConnection::Hopefully<std::vector<std::uint8_t>> AsyncConnectionAdapter::getBinaryData(
    const NodePath& path) {
  return immediately(disconnected_, [&] { return connection_->getBinaryData(path); });
}

AsyncClientConnection::Hopefully<std::optional<double>> AsyncConnectionAdapter::setDoubleData(
    const NodePath& path, double value, SetValueMode mode) {
  return immediately(disconnected_, [&] { return connection_->setDoubleData(path, value, mode); });
}

AsyncClientConnection::Hopefully<std::optional<std::complex<double>>>
AsyncConnectionAdapter::setComplexData(const NodePath& path, const std::complex<double>& value,
                                       SetValueMode mode) {
  return immediately(disconnected_, [&] { return connection_->setComplexData(path, value, mode); });
}

AsyncClientConnection::Hopefully<std::optional<std::int64_t>>
AsyncConnectionAdapter::setIntegerData(const NodePath& path, std::int64_t value,
                                       SetValueMode mode) {
  return immediately(disconnected_, [&] { return connection_->setIntegerData(path, value, mode); });
}

AsyncClientConnection::Hopefully<std::optional<std::vector<std::uint8_t>>>
AsyncConnectionAdapter::setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value,
                                      SetValueMode mode) {
  return immediately(disconnected_, [&] { return connection_->setBinaryData(path, value, mode); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::setStringData(
    const NodePath& path, const std::string& value, SetValueMode mode) {
  return immediately(disconnected_, [&] { connection_->setStringData(path, value, mode); });
}

AsyncClientConnection::Hopefully<bool> AsyncConnectionAdapter::hasTransactionSupport() const {
  return immediately(disconnected_, [&] { return connection_->hasTransactionSupport(); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::beginTransaction() {
  // No transaction state is kept in the adapter: pairing this with endTransaction, also after a
  // failed operation in between, is up to the caller.
  return immediately(disconnected_, [&] { connection_->beginTransaction(); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::endTransaction() {
  return immediately(disconnected_, [&] { connection_->endTransaction(); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::poll(
    QVEvent& event, std::chrono::milliseconds timeout) {
  // evalLater puts the start off to a later turn of the loop, so nothing has been polled when this
  // method returns. The event is captured by reference and this by pointer, while the timeout is
  // copied. Dropping the returned promise cancels the poll.
  return kj::evalLater([this, &event, timeout] {
    // kj allows a blocking wait only where a WaitScope is at hand, and an ordinary loop callback
    // has none. The fiber provides one together with a stack of its own, so the blocking code can
    // stop halfway and go on later.
    return fibers_.startFiber([this, &event, timeout](kj::WaitScope& waitScope) {
      kj_asio::IoProvider& io = executor_.getIoProvider();
      KjFiberExecutionFlow flow(waitScope, io.getTimer(), io.getEventPort());
      try {
        // With a timeout of 500 ms the blocking code may wait through flow several times, and in
        // each of these waits the loop can run other work. State that this work changes may differ
        // when the poll goes on.
        connection_->pollWithYield(event, timeout, flow);
        return ExceptionOr<void>();
      } catch (const QVIOException&) {
        // Handlers are tried in order, so the one for I/O errors stands first. If a broader
        // handler took the error, the signal would stay silent and onDisconnect would go on
        // waiting.
        disconnected_.fire();
        return ExceptionOr<void>::fromCurrentException();
      } catch (const Exception&) {
        // Unlike immediately, this code has no catch-all: a cancelled fiber is unwound by an
        // exception thrown from its wait, and that exception has to leave the fiber.
        return ExceptionOr<void>::fromCurrentException();
      }
    });
  });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::setVector(
    const NodePath& path, const void* data, QVVectorElementType_enum elementType,
    std::uint64_t elementCount, SetValueMode mode) {
  // data is a plain pointer that is read through the blocking connection during this call, so it
  // must be valid on entry; the adapter makes no copy.
  return immediately(disconnected_, 
      [&] { connection_->setVector(path, data, elementType, elementCount, mode); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::subscribe(const NodePath& path) {
  return immediately(disconnected_, [&] { connection_->subscribe(path); });
}

AsyncClientConnection::Hopefully<std::vector<std::string>> AsyncConnectionAdapter::unsubscribe(
    const NodePath& path) {
  // The list comes from the blocking connection unchanged; the adapter keeps no record of
  // subscriptions itself.
  return immediately(disconnected_, [&] { return connection_->unsubscribe(path); });
}

AsyncClientConnection::Hopefully<bool> AsyncConnectionAdapter::asyncSubscribe(
    const NodePath& path, bool subscribe, std::uint32_t tag) {
  return immediately(disconnected_, [&] { return connection_->asyncSubscribe(path, subscribe, tag); });
}

AsyncClientConnection::Hopefully<void> AsyncConnectionAdapter::getValueAsPollData(
    const NodePath& path) {
  return immediately(disconnected_, [&] { connection_->getValueAsPollData(path); });
}

bool AsyncConnectionAdapter::requiresRevisionCheck() {
  // Asked directly, like isConnected, so it neither needs a turn of the loop nor fires the signal.
  return connection_->requiresRevisionCheck();
}

}  // namespace qvn
