#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <capnp/capability.h>
#include <kj/async-io.h>
#include <kj/timer.h>

#include "capnp_session/rpc_client.hpp"
#include "connection/pre_capnp_handshake.hpp"

namespace qvn::capnp_session {

// A Cap'n Proto server whose hello and bootstrap answer take longer than
// this is given up: one that greets and then falls silent would otherwise
// hold every later call for the caller's whole time limit.
inline constexpr std::chrono::milliseconds kDefaultHandshakeLimit{10000};

// An RPC session whose server has answered the bootstrap.
struct OpenedRpcSession {
  std::unique_ptr<kj_asio::RpcClient> client;
  capnp::Capability::Client bootstrap;
  Version schemaVersion;
};

// Dials, checks the server's hello, starts RPC on the stream and waits for
// the server's bootstrap capability, all within the limit. Never throws: a
// failure is the result's ApiConnectionException naming the endpoint (a
// refused dial or hello keeps its own exception), and nothing of the
// attempt is left open.
kj_asio::Hopefully<OpenedRpcSession> openRpcSession(kj::Network& network, kj::Timer& timer,
                                                    const std::string& host, std::uint16_t port,
                                                    PreCapnpHandshake::ServerType expected,
                                                    capnp::ReaderOptions options,
                                                    std::chrono::milliseconds limit);

}  // namespace qvn::capnp_session
