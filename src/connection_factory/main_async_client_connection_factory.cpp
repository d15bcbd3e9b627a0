/*
 * Turns the optional wire protocol into one of three maker calls, each wrapped in a lambda and
 * passed to AsyncClientConnection::launchWith with the host, port and level.
 */
#include "connection_factory/main_async_client_connection_factory.hpp"

#include <utility>

#include "connection/async_connection_adapter.hpp"
#include "foundation/kj_asio/executors.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn {

MainAsyncClientConnectionFactory::MainAsyncClientConnectionFactory(
    kj::Network& network, kj::Timer& timer, Sink<qvn_capnp::AnnotatedValue::Reader>& sink,
    ConnectionMakers makers)
    : network_(network), timer_(timer), sink_(sink), makers_(std::move(makers)) {}

kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>>
MainAsyncClientConnectionFactory::makeAsyncClientConnection(
    const std::string& host, std::uint16_t port, QVAPIVersion_enum level,
    std::optional<qvn_capnp::ClientWireProtocol> protocol) {
  // The empty case has to come first, because dereferencing an empty optional in the comparison
  // below would be undefined.
  if (!protocol) {
    logging::LogRecord(logging::trace) << "Will create a new async broker connection";
    return AsyncClientConnection::launchWith([&] { return makers_.broker(network_, timer_); },
                                             host, port, level);
  }
  if (*protocol == qvn_capnp::ClientWireProtocol::CAPNP) {
    logging::LogRecord(logging::trace) << "Will create a new async capnp connection";
    return AsyncClientConnection::launchWith(
        [&] { return makers_.capnp(network_, timer_, sink_); }, host, port, level);
  }
  return AsyncClientConnection::launchWith(
      [&]() -> std::unique_ptr<AsyncClientConnection> {
        // The blocking connection gets an executor of the calling thread's own execution context,
        // which is created here if the thread has none yet, so this lambda has to run on the
        // loop's thread.
        return std::make_unique<AsyncConnectionAdapter>(
            kj_asio::ThreadLocalExecutor<1>(kj_asio::ThreadLocalExecutionContext::getOrCreate()),
            makers_.binmsg());
      },
      host, port, level);
}

}  // namespace qvn
