#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capnp/sink.hpp"
#include "capnp_session/basic_async_capnp_connection.hpp"
#include "capnp_session/test_kernel.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"

namespace qvn::capnp_session::test {

const std::vector<std::string> kLeaves = {
    "/dev1/demods/0/rate", "/dev1/demods/0/order", "/dev1/demods/0/sample",
    "/dev1/demods/1/rate", "/dev1/oscs/0/freq",
};

// Keeps the path and the double of every value it receives.
class RecordingSink final : public Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  void put(const qvn_capnp::AnnotatedValue::Reader& value) override {
    values.emplace_back(value.getMetadata().getPath().cStr(), value.getValue().getDouble());
  }
  std::vector<std::pair<std::string, double>> values;
};

// A session to a test kernel over an in-process stream, on the test thread's
// loop. The members are pointers so that a test can end the connection early.
class SessionTest : public kj_asio::test::KjLoopTest {
 protected:
  ~SessionTest() noexcept override {}

  std::unique_ptr<TestKernel> kernel = std::make_unique<TestKernel>(kLeaves);
  std::unique_ptr<kj_asio::RpcClient> rpc =
      std::make_unique<kj_asio::RpcClient>(kernel->takeClientEnd(), capnp::ReaderOptions());
  std::unique_ptr<BasicAsyncCapnpConnection> connection = newConnection();
  RecordingSink sink;

  std::unique_ptr<BasicAsyncCapnpConnection> newConnection() {
    return std::make_unique<BasicAsyncCapnpConnection>(
        rpc->bootstrap().castAs<qvn_capnp::Session>(), Version(1, 4, 0));
  }

  // Pushes the values for the path through the n-th handle the kernel got for
  // it and waits until the client has taken them: a streamed call resolves
  // as soon as more may be sent, so a plain call behind it on the same
  // capability (one the client does not implement) marks the end.
  void push(const std::string& handlePath, const std::vector<std::string>& paths,
            std::size_t n = 0) {
    auto handle = handleFor(handlePath, n);
    auto request = handle.sendValuesRequest();
    auto values = request.initValues(static_cast<capnp::uint>(paths.size()));
    for (capnp::uint i = 0; i < values.size(); ++i) {
      values[i].initMetadata().setPath(paths[i]);
      values[i].initValue().setDouble(i + 1);
    }
    request.send().wait(waitScope);
    auto marker = handle.typelessRequest(qvn_capnp::StreamingHandle::_capnpPrivate::typeId, 1,
                                         nullptr);
    marker.send().then([](auto&&) {}, [](kj::Exception&&) {}).wait(waitScope);
  }

  // The description of the failure that a push and the one after it meet (a
  // failed streamed call fails the calls behind it); empty when both succeed.
  std::string pushFailure(const std::string& handlePath, const std::vector<std::string>& paths,
                          std::size_t n = 0) {
    try {
      push(handlePath, paths, n);
      push(handlePath, paths, n);
    } catch (const kj::Exception& e) {
      return e.getDescription().cStr();
    }
    return "";
  }

  qvn_capnp::StreamingHandle::Client handleFor(const std::string& path, std::size_t n) {
    auto handle = kernel->handles.equal_range(path).first;
    std::advance(handle, n);
    return handle->second;
  }
};

}  // namespace qvn::capnp_session::test
