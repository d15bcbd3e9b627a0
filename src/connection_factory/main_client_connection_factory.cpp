/*
 * Builds the blocking connections of sessions, chosen by wire protocol or by server kind. Both
 * overloads end in the same two private helpers, except for the automatic kind, which puts a clone
 * of the factory into an AutoConnection. Binary-message connections come straight from their
 * maker, while broker ones first need the event-loop thread, whose network and timer go to the
 * maker and whose executor goes to the blocking adapter.
 */
#include "connection_factory/main_client_connection_factory.hpp"

#include <utility>

#include "connection_factory/auto_connection.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/any_executor.hpp"
#include "foundation/kj_asio/executors.hpp"
#include "foundation/kj_asio/io_provider.hpp"
#include "foundation/kj_asio/kj_terminating_exception_handler.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {

MainClientConnectionFactory::MainClientConnectionFactory(ConnectionMakers makers,
                                                         std::chrono::milliseconds adapterTimeout)
    : makers_(std::make_shared<const ConnectionMakers>(std::move(makers))),
      adapterTimeout_(adapterTimeout) {}

// The copy shares the makers and, if it has started, the thread, as both are held by shared
// pointers.
std::unique_ptr<ClientConnectionFactory> MainClientConnectionFactory::clone() const {
  return std::make_unique<MainClientConnectionFactory>(*this);
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeClientConnection(
    qvn_capnp::ClientWireProtocol protocol) {
  switch (protocol) {
    case qvn_capnp::ClientWireProtocol::BINMSG:
      return makeBinmsgConnection();
    case qvn_capnp::ClientWireProtocol::CAPNP:
      logging::LogRecord(logging::trace) << "Will create a new capnp connection";
      return makeBrokerConnection();
  }
  // Reached when the value matches no enumerator, for example a number cast to the enum.
  BOOST_THROW_EXCEPTION(Exception("Cannot create connection. Unknown wire protocol."));
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeClientConnection(
    ServerKind kind) {
  switch (kind) {
    case ServerKind::automatic: {
      logging::LogRecord(logging::trace) << "Will create a new auto connection";
      // Started before the clone, so that the clone shares the thread.
      loopThread();
      return std::make_unique<AutoConnection>(clone());
    }
    case ServerKind::binmsg:
      return makeBinmsgConnection();
    case ServerKind::broker:
      logging::LogRecord(logging::trace) << "Will create a new broker connection";
      return makeBrokerConnection();
  }
  BOOST_THROW_EXCEPTION(Exception("Cannot create connection. Unknown server kind."));
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeBinmsgConnection() {
  logging::LogRecord(logging::trace) << "Will create a new binmsg connection";
  return makers_->binmsg();
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeBrokerConnection() {
  logging::LogRecord(logging::trace) << "Connection will run in a separate thread";
  kj_asio::AnyExecutor executor = kj_asio::makeExecutor(loopThread());
  kj_asio::IoProvider& io = executor.getIoProvider();
  // The broker must be made before the executor is moved into the adapter, because io was obtained
  // from that executor.
  auto broker = makers_->broker(io.getNetwork(), io.getTimer());
  return std::make_unique<BlockingConnectionAdapter>(std::move(executor), std::move(broker),
                                                     adapterTimeout_);
}

const MainClientConnectionFactory::LoopThread& MainClientConnectionFactory::loopThread() {
  // There is no lock here. If create throws, thread_ stays empty and the next call tries again.
  if (!thread_) {
    thread_ = kj_asio::KjIoContextThread::create(
        "capnp_conn", kj_asio::KjTerminatingExceptionHandler::instance());
  }
  return thread_;
}

}  // namespace qvn
