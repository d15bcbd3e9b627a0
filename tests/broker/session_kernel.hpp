#pragma once

#include <memory>
#include <string>

#include "capnp_session/basic_async_capnp_connection.hpp"
#include "capnp_session/rpc_client.hpp"
#include "support/connection_fakes.hpp"

namespace kj {
class Network;
}  // namespace kj

namespace qvn::broker::test {

// A kernel connection over the Cap'n Proto session protocol with just what
// routing tests need: connect (hello expecting a kernel), the end of the
// link, and reads of single values. Every other operation is the fake's,
// recorded in the script with the path where it has one.
class SessionKernel final : public qvn::test::FakeAsyncConnection {
 public:
  SessionKernel(kj::Network& network, std::shared_ptr<qvn::test::FakeScript> script);
  ~SessionKernel() override;

  Hopefully<void> connect(const std::string& host, std::uint16_t port,
                          QVAPIVersion_enum level) override;
  Hopefully<void> onDisconnect() override;
  bool isConnected() override { return session_ != nullptr; }
  Hopefully<std::int64_t> getIntegerData(const NodePath& path) override;
  Hopefully<double> getDoubleData(const NodePath& path) override;

 private:
  kj::Network& network_;
  std::shared_ptr<qvn::test::FakeScript> script_;
  std::unique_ptr<kj_asio::RpcClient> rpc_;
  std::unique_ptr<capnp_session::BasicAsyncCapnpConnection> session_;
};

}  // namespace qvn::broker::test
