/*
 * Runs an RpcClient against a minimal kernel over an in-memory pipe, with both ends on the test's
 * own loop. Waiting for a reply therefore also drives the server side.
 */
#include <gtest/gtest.h>

#include <capnp/rpc-twoparty.h>

#include "capnp_session/rpc_client.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::kj_asio {
namespace {

// A kernel that answers only the capability version.
class VersionOnlySession final : public qvn_capnp::Session::Server {
 protected:
  kj::Promise<void> getCapabilityVersion(GetCapabilityVersionContext context) override {
    context.getResults().setVersion(qvn_capnp::Session::CAPABILITY_VERSION);
    return kj::READY_NOW;
  }
};

// The kernel's end of the stream.
struct KernelEnd {
  // The parameter is moved from first, so the network must use this->stream. Each member refers to
  // the one above it; destruction in reverse order ends the RPC system before its network and
  // stream.
  explicit KernelEnd(kj::Own<kj::AsyncIoStream> stream)
      : stream(kj::mv(stream)),
        network(*this->stream, capnp::rpc::twoparty::Side::SERVER),
        rpc(capnp::makeRpcServer(network, kj::heap<VersionOnlySession>())) {}
  kj::Own<kj::AsyncIoStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

class RpcClientTest : public test::KjLoopTest {
 protected:
  ~RpcClientTest() noexcept override {}
};

TEST_F(RpcClientTest, BootstrapReachesTheKernelAndANormalEndIsSuccess) {
  auto pipe = kj::newTwoWayPipe();
  auto kernel = kj::heap<KernelEnd>(kj::mv(pipe.ends[1]));
  RpcClient client(kj::mv(pipe.ends[0]), capnp::ReaderOptions());
  auto session = client.bootstrap().castAs<qvn_capnp::Session>();
  auto reply = session.getCapabilityVersionRequest().send().wait(waitScope);
  EXPECT_EQ(std::string(reply.getVersion().cStr()), "1.4.0");

  auto disconnected = client.onDisconnect();
  EXPECT_FALSE(disconnected.poll(waitScope));
  // Destroying the kernel closes its end of the pipe. The pending promise then resolves without an
  // error, while a further call on the old session throws.
  kernel = nullptr;
  EXPECT_NO_THROW(disconnected.wait(waitScope).get());
  EXPECT_THROW(session.getCapabilityVersionRequest().send().wait(waitScope), kj::Exception);
}

}  // namespace
}  // namespace qvn::kj_asio
