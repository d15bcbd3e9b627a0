#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "broker/broker_client_connection.hpp"
#include "capnp_session/rpc_handshake.hpp"
#include "foundation/kj_asio/delay_for.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "simserver/capnp_server.hpp"

#include "foundation/exception.hpp"
#include "foundation/utils/exception_or.hpp"
#include "paths/node_path.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::broker::fixtures {

inline const NodePath kRevision("/qv/about/revision");
inline constexpr std::int64_t kRevisionValue = 240112345;

// A library exception as a failed result holds it.
struct Failure {
  std::string type;
  QVResult_enum code = 0;
  std::string text;
};

template <class T>
Failure failureOf(utils::ts::ExceptionOr<T>&& result) {
  try {
    result.get();
  } catch (const ApiServerException& e) {
    return {"ApiServerException", e.errorCode(), e.what()};
  } catch (const ApiInternalException& e) {
    return {"ApiInternalException", e.errorCode(), e.what()};
  } catch (const ApiConnectionException& e) {
    return {"ApiConnectionException", e.errorCode(), e.what()};
  } catch (const QVAPIException& e) {
    return {"QVAPIException", e.errorCode(), e.what()};
  } catch (const QVIOConnectionResetException& e) {
    return {"QVIOConnectionResetException", e.errorCode(), e.what()};
  } catch (const Exception& e) {
    return {"Exception", e.errorCode(), e.what()};
  }
  return {};
}

// The simulated orchestrator with a main kernel (uid 0) and one Cap'n Proto
// kernel each for dev2345 (uid 1) and dev77 (uid 2).
inline simserver::SimServerOptions twoDeviceKernels() {
  simserver::SimServerOptions options;
  options.devices = {"dev2345", "dev77"};
  options.capnp = true;
  return options;
}

// A kernel uid as the orchestrator sends it: zeros, then the last byte.
inline std::string uidBytes(std::uint8_t last, std::size_t size = 16) {
  std::string bytes(size, '\0');
  bytes.back() = static_cast<char>(last);
  return bytes;
}

// An RPC client of the orchestrator at the port of 127.0.0.1.
inline std::unique_ptr<kj_asio::RpcClient> orchestratorClient(kj::Network& network,
                                                              kj::Timer& timer,
                                                              kj::WaitScope& waitScope,
                                                              std::uint16_t port) {
  return capnp_session::openRpcSession(network, timer, "127.0.0.1", port,
                                       PreCapnpHandshake::ServerType::orchestrator,
                                       capnp::ReaderOptions(),
                                       capnp_session::kDefaultHandshakeLimit)
      .wait(waitScope)
      .get()
      .client;
}

// Broker connections on the test thread's loop to the simulated orchestrator
// with a main kernel and one Cap'n Proto kernel each for dev2345 and dev77.
class BrokerConnectionTest : public kj_asio::test::KjLoopTest {
 protected:
  ~BrokerConnectionTest() noexcept override {}

  simserver::CapnpServer& capnp() { return server.capnp(); }

  std::unique_ptr<BrokerClientConnection> unconnected(
      ConnectionMakers makers = kernelConnectionMakers()) {
    return std::make_unique<BrokerClientConnection>(context->getNetwork(), context->getTimer(),
                                                    std::move(makers));
  }

  std::unique_ptr<BrokerClientConnection> connected(QVAPIVersion_enum level = QV_API_LEVEL_6) {
    auto connection = unconnected();
    connection->connect("127.0.0.1", capnp().orchestratorPort(), level).wait(waitScope).get();
    return connection;
  }

  template <class T>
  T wait(kj_asio::Hopefully<T> promise) {
    return promise.wait(waitScope).get();
  }
  template <class T>
  Failure failure(kj_asio::Hopefully<T> promise) {
    return failureOf(promise.wait(waitScope));
  }
  void turn(int milliseconds) { kj_asio::delayFor(context->getTimer(), milliseconds).wait(waitScope); }

  simserver::SimServer server{twoDeviceKernels()};
};

}  // namespace qvn::broker::fixtures
