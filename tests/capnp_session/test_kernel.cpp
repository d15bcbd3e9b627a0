/*
 * Plays the kernel's side of a session inside the test's process: an in-memory pipe carries Cap'n
 * Proto RPC between the client under test and a Session server that answers from the members of
 * its TestKernel. Each call is recorded first and then answered from the values, the refusals and
 * the leaves given at construction, while flags withhold particular replies. Streaming handles
 * received by subscribe() are kept for later pushes. The client's end is taken once, and close()
 * cuts the connection.
 */
#include "capnp_session/test_kernel.hpp"

#include <algorithm>

namespace qvn::capnp_session::test {
namespace {

// Copies the bytes, because a reader only points into the call's message and the record outlives
// that.
std::vector<std::uint8_t> bytesOf(capnp::Data::Reader data) {
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

std::vector<std::string> textsOf(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> texts;
  for (const auto text : list) {
    texts.emplace_back(text.cStr());
  }
  return texts;
}

bool matches(const std::string& expression, const std::string& leaf) {
  const auto star = expression.find('*');
  if (star != std::string::npos) {
    return leaf.compare(0, star, expression, 0, star) == 0;
  }
  return leaf == expression || leaf.rfind(expression + "/", 0) == 0;
}

}  // namespace

class TestKernel::Session final : public qvn_capnp::Session::Server {
 public:
  explicit Session(TestKernel& kernel) : kernel_(kernel) {}

 protected:
  kj::Promise<void> listNodes(ListNodesContext context) override {
    auto params = context.getParams();
    record({"listNodes", params.getPathExpression().cStr(), params.getFlags(), {},
            bytesOf(params.getClient())});
    // The result stays unset, which the client can tell from a listing of length 0.
    if (kernel_.omitListing) {
      return kj::READY_NOW;
    }
    const auto listed = kernel_.list(params.getPathExpression().cStr(), params.getFlags());
    auto paths = context.getResults().initPaths(static_cast<capnp::uint>(listed.size()));
    for (capnp::uint i = 0; i < paths.size(); ++i) {
      paths.set(i, listed[i]);
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> listNodesJson(ListNodesJsonContext context) override {
    auto params = context.getParams();
    record({"listNodesJson", params.getPathExpression().cStr(), params.getFlags(), {},
            bytesOf(params.getClient())});
    context.getResults().setNodeProps(R"({"/dev1/demods/0/rate":{}})");
    return kj::READY_NOW;
  }

  kj::Promise<void> getValues(GetValuesContext context) override {
    auto params = context.getParams();
    KernelRequest request{"getValues", "", 0, textsOf(params.getPaths()),
                          bytesOf(params.getClient())};
    // Recorded separately, since an absent list and an empty one both turn into an empty vector.
    request.hasPaths = params.hasPaths();
    record(request);
    // One entry per requested path in the same order; an unknown path gets an error in its own
    // place and does not fail the call.
    auto results = context.getResults().initResult(params.getPaths().size());
    for (capnp::uint i = 0; i < results.size(); ++i) {
      const std::string path = params.getPaths()[i].cStr();
      const auto value = kernel_.values.find(path);
      if (value == kernel_.values.end()) {
        auto error = results[i].initErr();
        error.setCode(0x4003);
        error.setMessage("no node " + path);
        continue;
      }
      auto ok = results[i].initOk();
      ok.initMetadata().setPath(path);
      // getMetadata(), because a second initMetadata() would start a new struct and lose the path.
      // The third path, i = 2, gets timestamp 1002.
      ok.getMetadata().setTimestamp(1000 + i);
      ok.initValue().setDouble(value->second);
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> subscribe(SubscribeContext context) override {
    auto subscription = context.getParams().getSubscription();
    const std::string path = subscription.getPath().cStr();
    record({"subscribe", path, 0, {}, bytesOf(subscription.getSubscriberId())});
    const auto refused = kernel_.refusedSubscriptions.find(path);
    if (refused != kernel_.refusedSubscriptions.end()) {
      // The refusal travels inside the result, so the RPC itself succeeds, and neither the handle
      // nor the path is registered.
      auto error = context.getResults().initResult().initErr();
      error.setCode(refused->second);
      error.setMessage("cannot subscribe " + path);
      return kj::READY_NOW;
    }
    kernel_.handles.emplace(path, subscription.getStreamingHandle());
    kernel_.subscribed.insert(path);
    context.getResults().initResult().initOk();
    if (!kernel_.holdSubscribes) {
      return kj::READY_NOW;
    }
    // The result is filled and the leaf registered already; only the reply waits, until
    // releaseSubscribes() fulfils the promise.
    auto held = kj::newPromiseAndFulfiller<void>();
    kernel_.heldSubscribes.push_back(kj::mv(held.fulfiller));
    // A promise can only be moved, and a member is not moved implicitly on return.
    return kj::mv(held.promise);
  }

  kj::Promise<void> unsubscribe(UnsubscribeContext context) override {
    auto params = context.getParams();
    record({"unsubscribe", "", 0, textsOf(params.getPaths()), bytesOf(params.getSubscriberId())});
    for (const auto& path : textsOf(params.getPaths())) {
      // Only the subscribed mark goes; the streaming handle stays in handles until close().
      kernel_.subscribed.erase(path);
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> disconnectDevice(DisconnectDeviceContext) override {
    record({"disconnectDevice", "", 0, {}, {}});
    if (kernel_.holdDisconnect) {
      // The call stays open until the connection goes.
      return kj::NEVER_DONE;
    }
    return kj::READY_NOW;
  }

 private:
  void record(KernelRequest request) { kernel_.requests.push_back(kj::mv(request)); }
  TestKernel& kernel_;
};

struct TestKernel::End {
  // The parameter has been moved from and hides the member of the same name, hence this->stream.
  End(kj::Own<kj::AsyncIoStream> stream, TestKernel& kernel)
      : stream(kj::mv(stream)),
        network(*this->stream, capnp::rpc::twoparty::Side::SERVER),
        rpc(capnp::makeRpcServer(network, kj::heap<Session>(kernel))) {}
  // The order matters: the network uses the stream and the RPC system the network, so they are
  // built in this order and destroyed in reverse.
  kj::Own<kj::AsyncIoStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

TestKernel::TestKernel(std::vector<std::string> leaves) : leaves_(std::move(leaves)) {
  auto pipe = kj::newTwoWayPipe();
  clientEnd_ = kj::mv(pipe.ends[0]);
  end_ = kj::heap<End>(kj::mv(pipe.ends[1]), *this);
}

TestKernel::~TestKernel() { close(); }

// Moves the end out, so a second call returns a null pointer.
kj::Own<kj::AsyncIoStream> TestKernel::takeClientEnd() { return kj::mv(clientEnd_); }

// The handles are capabilities of this connection and are dropped before it. Dropping unfulfilled
// promises rejects the subscribes still held. A repeated call does nothing more, so the destructor
// can follow an explicit close.
void TestKernel::close() {
  handles.clear();
  heldSubscribes.clear();
  end_ = nullptr;
}

void TestKernel::releaseSubscribes() {
  for (auto& fulfiller : heldSubscribes) {
    fulfiller->fulfill();
  }
  heldSubscribes.clear();
}

// Keeps the order of the constructor's leaves. Bit 0x20 limits the result to subscribed leaves,
// and the other flags have no effect: with 0x87 every matching leaf is listed, with 0xA7 only
// those in subscribed.
std::vector<std::string> TestKernel::list(const std::string& expression,
                                          std::uint32_t flags) const {
  std::vector<std::string> listed;
  for (const std::string& leaf : leaves_) {
    if (matches(expression, leaf) && ((flags & 0x20) == 0 || subscribed.count(leaf) != 0)) {
      listed.push_back(leaf);
    }
  }
  return listed;
}

}  // namespace qvn::capnp_session::test
