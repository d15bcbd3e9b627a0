#pragma once

#include "capnp/sink.hpp"
#include "connection_factory/async_client_connection_factory.hpp"
#include "connection_factory/connection_makers.hpp"

namespace kj {
class Network;
class Timer;
}  // namespace kj

namespace qvn {

// Makes a broker's kernel connections on the broker's event loop: a broker
// connection without a wire protocol, a Cap'n Proto connection that pushes
// subscribed values into the sink for protocol 1, and a binary-message
// connection behind an asynchronous adapter on the calling thread's loop for
// any other. A binary-message connect blocks that loop until it is done. The
// network, timer and sink are not owned and must outlive the factory.
class MainAsyncClientConnectionFactory final : public AsyncClientConnectionFactory {
 public:
  MainAsyncClientConnectionFactory(kj::Network& network, kj::Timer& timer,
                                   Sink<qvn_capnp::AnnotatedValue::Reader>& sink,
                                   ConnectionMakers makers);

  kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> makeAsyncClientConnection(
      const std::string& host, std::uint16_t port, QVAPIVersion_enum level,
      std::optional<qvn_capnp::ClientWireProtocol> protocol) override;

 private:
  kj::Network& network_;
  kj::Timer& timer_;
  Sink<qvn_capnp::AnnotatedValue::Reader>& sink_;
  ConnectionMakers makers_;
};

}  // namespace qvn
