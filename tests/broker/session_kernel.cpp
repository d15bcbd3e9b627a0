// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "session_kernel.hpp"

#include <utility>

#include "capnp_session/value_readers.hpp"
#include "connection/pre_capnp_handshake.hpp"
#include "foundation/kj_asio/connect.hpp"

namespace qvn::broker::test {

// The base class is initialised before the members, so it gets script while the pointer is still
// full; the move into script_ comes last and leaves the parameter empty.
SessionKernel::SessionKernel(kj::Network& network, std::shared_ptr<qvn::test::FakeScript> script)
    : FakeAsyncConnection(script), network_(network), script_(std::move(script)) {}

// Members go in reverse order of declaration: session_ drops its capability first, while the rpc_
// it came from is still alive.
SessionKernel::~SessionKernel() = default;

// Dials, does the client side of the handshake, then builds the RPC client and the session on the
// resulting stream. The level is ignored. The last step captures this, so the kernel must outlive
// the returned promise. On a first connect a failed dial or handshake leaves session_ null, and
// isConnected() stays false.
kj_asio::Hopefully<void> SessionKernel::connect(const std::string& host, std::uint16_t port,
                                                QVAPIVersion_enum) {
  script_->record("connect " + host + ":" + std::to_string(port));
  return kj_asio::connect(network_, host, port)
      .ifOk([](kj::Own<kj::AsyncIoStream>&& stream) {
        return PreCapnpHandshake::doClientSideHandshake(kj::mv(stream),
                                                        PreCapnpHandshake::ServerType::mxr);
      })
      .ifOk([this](PreCapnpHandshake::HandShakeResult&& hello) {
        rpc_ = std::make_unique<kj_asio::RpcClient>(kj::mv(hello.stream), capnp::ReaderOptions());
        // Needs the rpc_ set just above, because the session wraps its bootstrap capability.
        session_ = std::make_unique<capnp_session::BasicAsyncCapnpConnection>(
            rpc_->bootstrap().castAs<qvn_capnp::Session>(), hello.schemaVersion);
      });
}

// Call it after connect() has succeeded: rpc_ is null until then.
kj_asio::Hopefully<void> SessionKernel::onDisconnect() { return rpc_->onDisconnect(); }

kj_asio::Hopefully<std::int64_t> SessionKernel::getIntegerData(const NodePath& path) {
  script_->record("getIntegerData " + path.str());
  return session_->get(path.str()).ifOk([](capnp_session::AsyncCapnpConnection::GetValuesReply&&
                                                reply) {
    return capnp_session::toIntegerData(kj::mv(reply)).value;
  });
}

kj_asio::Hopefully<double> SessionKernel::getDoubleData(const NodePath& path) {
  script_->record("getDoubleData " + path.str());
  return session_->get(path.str()).ifOk([](capnp_session::AsyncCapnpConnection::GetValuesReply&&
                                                reply) {
    return capnp_session::toDoubleData(kj::mv(reply)).value;
  });
}

}  // namespace qvn::broker::test
