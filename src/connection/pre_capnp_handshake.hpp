#pragma once

#include <kj/async-io.h>

#include "foundation/kj_asio/hopefully.hpp"
#include "foundation/version.hpp"
#include "qvn/common/hello_msg.capnp.h"

namespace qvn {

// The client side of the hello that a Cap'n Proto server sends on every new
// stream before any RPC traffic: one fixed-size frame of JSON text padded with
// NUL bytes. The client reads it, sends nothing, and checks that the server is
// of the expected kind, speaks the Cap'n Proto protocol and implements a
// session schema of the client's major version. Every refusal is logged at
// debug severity and raised with a text meant for the user.
class PreCapnpHandshake {
 public:
  enum class ServerType : int { unknown = 0, orchestrator = 1, mxr = 2 };

  struct HandShakeResult {
    kj::Own<kj::AsyncIoStream> stream;
    // 1.0.0 when the server names none; 0.0.0 when its text is unreadable.
    Version schemaVersion;
  };

  // Reads and checks the hello on the stream's event loop; never throws: a
  // failure is the exception state of the result, and the stream is closed.
  static kj_asio::Hopefully<HandShakeResult> doClientSideHandshake(
      kj::Own<kj::AsyncIoStream> stream, ServerType expected);

  // The decoded frame; the last byte must be NUL and the text JSON.
  static kj::Own<qvn_capnp::HelloMsg::Reader> parseHelloMessage(
      kj::ArrayPtr<const kj::byte> frame);
  // Checks the schema version, then the kind, then the protocol.
  static void checkServerType(qvn_capnp::HelloMsg::Reader hello, ServerType expected);
  // Only the major numbers are compared.
  static void checkServerVersion(qvn_capnp::HelloMsg::Reader hello, const Version& required);
  static void checkServerProtocol(qvn_capnp::HelloMsg::Reader hello);
  static qvn_capnp::HelloMsg::Kind serverTypeToKind(ServerType type);
};

}  // namespace qvn
