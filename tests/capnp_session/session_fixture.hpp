#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capnp/sink.hpp"
#include "capnp_session/basic_async_capnp_connection.hpp"
#include "capnp_session/rpc_client.hpp"
#include "connection/pre_capnp_handshake.hpp"
#include "foundation/kj_asio/connect.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::capnp_session::test {

// A value as the sink received it; samples counts a demodulator vector's.
struct Received {
  std::string path;
  std::uint64_t timestamp = 0;
  double real = 0;
  std::size_t samples = 0;
};

class RecordingSink final : public Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  void put(const qvn_capnp::AnnotatedValue::Reader& value) override {
    Received received{value.getMetadata().getPath().cStr(), value.getMetadata().getTimestamp()};
    const auto member = value.getValue();
    if (member.isDouble()) {
      received.real = member.getDouble();
    } else if (member.isVectorData()) {
      // 48 bytes of header, then one complex value of 16 bytes per sample.
      received.samples = (member.getVectorData().getData().size() - 48) / 16;
    }
    values.push_back(received);
  }
  std::vector<Received> values;
};

// A session to the simulated kernel of device dev2345 (on a manual clock) on
// the test thread's loop. The members are pointers so that a test can end the
// connection early.
class SessionTest : public kj_asio::test::KjLoopTest {
 protected:
  SessionTest() { connect(); }
  ~SessionTest() noexcept override {}

  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions options;
    options.clock = std::move(clock);
    options.capnp = true;
    return options;
  }

  // A new connection to the kernel; the server's number of it is link.
  void connect() {
    const std::uint16_t port = server.capnp().kernelFor("dev2345").port;
    auto stream = kj_asio::connect(context->getNetwork(), "127.0.0.1", port).wait(waitScope).get();
    auto shaken = PreCapnpHandshake::doClientSideHandshake(kj::mv(stream),
                                                           PreCapnpHandshake::ServerType::mxr)
                      .wait(waitScope)
                      .get();
    rpc = std::make_unique<kj_asio::RpcClient>(kj::mv(shaken.stream), capnp::ReaderOptions());
    connection = std::make_unique<BasicAsyncCapnpConnection>(
        rpc->bootstrap().castAs<qvn_capnp::Session>(), Version(1, 4, 0));
    link = server.capnp().connectionCount() - 1;
  }

  std::vector<simserver::SessionRequest> requests() {
    return server.capnp().sessionRequests(link);
  }
  std::size_t sent(const std::string& method) {
    std::size_t count = 0;
    for (const auto& request : requests()) {
      count += request.method == method ? 1 : 0;
    }
    return count;
  }
  std::vector<std::string> pushFailures() { return server.capnp().pushFailures(link); }
  void setFaults(const simserver::CapnpFaults& faults) { server.capnp().setFaults(link, faults); }

  // A failed push shows at the push after it, so the change is made again
  // until the kernel records a failure; whether it did.
  bool pushesFail(const std::function<void()>& change) {
    return waitFor([&] {
      change();
      return !pushFailures().empty();
    });
  }

  void write(const std::string& path, double value) {
    auto& model = server.model();
    model.write(model.find(path).at(0), value);
  }

  // Turns the loop until the condition holds, at most the limit; whether it
  // holds.
  bool waitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      context->getTimer().afterDelay(1 * kj::MILLISECONDS).wait(waitScope);
    }
    return true;
  }

  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server{options(clock)};
  std::unique_ptr<kj_asio::RpcClient> rpc;
  std::unique_ptr<BasicAsyncCapnpConnection> connection;
  std::size_t link = 0;
  RecordingSink sink;
};

}  // namespace qvn::capnp_session::test
