#pragma once

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>

#include "foundation/kj_asio/hopefully.hpp"

namespace qvn::kj_asio {

// The client side of two-party Cap'n Proto RPC over one connected stream. It
// offers the server no capability of its own at bootstrap; capabilities passed
// inside calls are served as usual. Used on the thread of its event loop.
class RpcClient {
 public:
  // The session connection passes a traversal limit of 125,000,000 words and a
  // nesting limit of 64.
  RpcClient(kj::Own<kj::AsyncIoStream> stream, capnp::ReaderOptions receiveOptions);

  // The server's bootstrap capability; callers cast it to the interface they
  // expect.
  capnp::Capability::Client bootstrap();
  // Success when the connection ends normally; the failure of the connection
  // as an Exception in the result otherwise.
  Hopefully<void> onDisconnect();

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  capnp::TwoPartyVatNetwork network_;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpcSystem_;
};

}  // namespace qvn::kj_asio
