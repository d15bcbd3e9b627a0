// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "capnp_session/rpc_handshake.hpp"

#include <utility>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/connect.hpp"
#include "foundation/kj_asio/with_timeout.hpp"

namespace qvn::capnp_session {
namespace {

using Opened = utils::ts::ExceptionOr<OpenedRpcSession>;

// Completes once the server has answered the bootstrap.
kj::Promise<Opened> awaitBootstrap(PreCapnpHandshake::HandShakeResult&& hello,
                                   capnp::ReaderOptions options, const std::string& endpoint) {
  // The client lives on the heap so that the session can be moved through the promises while the
  // RPC system, which refers to its network and stream, stays at one address.
  auto client = std::make_unique<kj_asio::RpcClient>(kj::mv(hello.stream), options);
  capnp::Capability::Client bootstrap = client->bootstrap();
  // Taken before the capability is moved into the session. It resolves when the server's answer
  // has replaced the pipelined capability, and fails if the connection breaks first.
  kj::Promise<void> answered = bootstrap.whenResolved();
  // The session's order of members lets the capability go before the client.
  OpenedRpcSession session{std::move(client), kj::mv(bootstrap), hello.schemaVersion};
  // The success continuation owns the session, which keeps the client and its stream alive while
  // the answer is awaited.
  return answered.then(
      [session = std::move(session)]() mutable -> Opened { return std::move(session); },
      [endpoint](kj::Exception&& failure) -> Opened {
        // The failure is returned as a value, so the promise itself still completes and the caller
        // finds the error in the result.
        return std::make_exception_ptr(ApiConnectionException(
            "The server at '" + endpoint + "' ended the session before it started: " +
            failure.getDescription().cStr()));
      });
}

}  // namespace

kj_asio::Hopefully<OpenedRpcSession> openRpcSession(kj::Network& network, kj::Timer& timer,
                                                    const std::string& host, std::uint16_t port,
                                                    PreCapnpHandshake::ServerType expected,
                                                    capnp::ReaderOptions options,
                                                    std::chrono::milliseconds limit) {
  // The continuations run after this call has returned, when host may be gone, so they copy this
  // text. Host "localhost" and port 1234 give "localhost:1234".
  const std::string endpoint = host + ":" + std::to_string(port);
  kj_asio::Hopefully<OpenedRpcSession> opening =
      kj_asio::connect(network, host, port)
          .ifOk([expected](kj::Own<kj::AsyncIoStream>&& stream) {
            return PreCapnpHandshake::doClientSideHandshake(kj::mv(stream), expected);
          })
          .ifOk([options, endpoint](PreCapnpHandshake::HandShakeResult&& hello) {
            return kj_asio::Hopefully<OpenedRpcSession>(
                awaitBootstrap(kj::mv(hello), options, endpoint));
          });
  // One limit covers the whole chain and not each step: with 10000 ms, a dial that takes 4000 ms
  // leaves 6000 ms for the hello and the bootstrap together.
  return kj_asio::withTimeout(timer, limit, kj::Promise<Opened>(kj::mv(opening)),
                              [endpoint, limit]() -> Opened {
                                return std::make_exception_ptr(ApiConnectionException(
                                    "The server at '" + endpoint +
                                    "' did not complete its handshake within " +
                                    std::to_string(limit.count()) + " ms."));
                              });
}

}  // namespace qvn::capnp_session
