/*
 * Runs the client end of an RPC session: the constructor stacks buffering, network and RPC system
 * on one stream, and the two methods ask the peer for its main capability and report the end of
 * the connection.
 */
#include "capnp_session/rpc_client.hpp"

#include <capnp/message.h>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/buffered_stream.hpp"

namespace qvn::kj_asio {

// Each member uses the one declared before it, so the order of declaration matters; destruction
// runs in reverse, the stream last.
RpcClient::RpcClient(kj::Own<kj::AsyncIoStream> stream, capnp::ReaderOptions receiveOptions)
    : stream_(kj::heap<BufferedStream>(kj::mv(stream))),
      network_(*stream_, capnp::rpc::twoparty::Side::CLIENT, receiveOptions),
      rpcSystem_(capnp::makeRpcClient(network_)) {}

capnp::Capability::Client RpcClient::bootstrap() {
  // Stack space for the small VatId message; MallocMessageBuilder requires a first segment that is
  // zeroed.
  capnp::word scratch[4] = {};
  capnp::MallocMessageBuilder message(scratch);
  auto server = message.getRoot<capnp::rpc::twoparty::VatId>();
  server.setSide(capnp::rpc::twoparty::Side::SERVER);
  return rpcSystem_.bootstrap(server);
}

Hopefully<void> RpcClient::onDisconnect() {
  return network_.onDisconnect().then(
      []() -> utils::ts::ExceptionOr<void> { return {}; },
      [](kj::Exception&& failure) -> utils::ts::ExceptionOr<void> {
        return std::make_exception_ptr(
            Exception(std::string("Unexpected exception while waiting for disconnection: ") +
                      failure.getDescription().cStr()));
      });
}

}  // namespace qvn::kj_asio
