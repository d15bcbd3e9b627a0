// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "broker/broker_connection_manager.hpp"

#include <map>
#include <optional>
#include <utility>

#include <kj/array.h>

#include "broker/fair_queue.hpp"
#include "capnp_session/kernel_descriptor.hpp"
#include "capnp_session/rpc_client.hpp"
#include "connection_factory/main_async_client_connection_factory.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/join_promises.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::broker {
namespace {

using capnp_session::KernelDescriptor;
using ConnectionRef = BrokerConnectionManager::ConnectionRef;
using Connections = BrokerConnectionManager::Connections;
using ConnectionMap = ConnectionsIndex::ConnectionMap;

// Finds the kernel connections that serve a node path or a device and asks the orchestrator when
// the router knows none. An answer passes through parseResponse, the router connects to the kernel
// it names, and the route is then recorded for later lookups. A manager is handed out only after
// the kernel for the "qv" branch is connected and routed. The continuations hold a bare this, so
// the manager must outlive its pending lookups.
struct AutoLaunchTag {};
using AutoLaunch = utils::TypedValue<bool, AutoLaunchTag>;


// The kernel an orchestrator answer names, or the answer's error.
template <class Results>
kj_asio::Hopefully<KernelDescriptor> parseResponse(kj::Promise<capnp::Response<Results>> sent) {
  // Failures keep their origin: an answer without a result becomes ApiInternalException, an error
  // sent by the orchestrator becomes ApiServerException with its code, and a failed call becomes
  // ApiConnectionException.
  return sent.then(
      [](capnp::Response<Results>&& response) -> utils::ts::ExceptionOr<KernelDescriptor> {
        // An exception that left this callback would be turned into a kj failure and lose its C++
        // type, so it is caught and returned as a value.
        try {
          if (!response.hasResult()) {
            logging::LogRecord(logging::debug)
                << "Orchestrator returned an empty response, which is not allowed";
            BOOST_THROW_EXCEPTION(
                ApiInternalException("Received non-conformant response from orchestrator."));
          }
          const auto result = response.getResult();
          if (result.isErr()) {
            const auto error = result.getErr();
            BOOST_THROW_EXCEPTION(ApiServerException(capnp_session::toResultCode(error.getCode()),
                                                     error.getMessage().cStr()));
          }
          KernelDescriptor descriptor;
          capnp_session::toKernelDescriptor(result.getOk(), descriptor);
          return descriptor;
        } catch (...) {
          return utils::ts::ExceptionOr<KernelDescriptor>::fromCurrentException();
        }
      },
      [](kj::Exception&& failure) -> utils::ts::ExceptionOr<KernelDescriptor> {
        return std::make_exception_ptr(ApiConnectionException(failure.getDescription().cStr()));
      });
}

// Keeps the map's order and drops the kernel uids, which serve only to tell the connections apart
// while merging.
Connections toConnections(const ConnectionMap& map) {
  Connections connections;
  connections.reserve(map.size());
  for (const auto& entry : map) {
    connections.push_back(entry.second);
  }
  return connections;
}

// Compares the whole first level, so a path that starts with "qvx" does not match, and neither
// does an empty path.
bool namesServerBranch(const NodePath& path) {
  const PathLevels levels = splitPathLevels(path.str());
  return !levels.empty() && *levels.begin() == "qv";
}

class MainBrokerConnectionManager final : public BrokerConnectionManager {
 public:
  MainBrokerConnectionManager(const std::string& host, qvn_capnp::Orchestrator::Client orchestrator,
                              std::unique_ptr<AsyncClientConnectionFactory> factory,
                              QVAPIVersion_enum apiLevel)
      : router_(host, std::move(factory), apiLevel),
        orchestrator_(kj::mv(orchestrator)),
        apiLevel_(apiLevel) {}
  ~MainBrokerConnectionManager() noexcept override {}

  static kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launch(
      const std::string& host, qvn_capnp::Orchestrator::Client orchestrator,
      std::unique_ptr<AsyncClientConnectionFactory> factory, QVAPIVersion_enum apiLevel) {
    auto manager = std::make_unique<MainBrokerConnectionManager>(host, kj::mv(orchestrator),
                                                                 std::move(factory), apiLevel);
    // The reference names the object itself, which stays where it is when the owning pointer moves
    // into the lambda below.
    MainBrokerConnectionManager& launched = *manager;
    // The continuation owns the manager while the routing is set up, so the this captured there
    // stays valid. If the setup fails, the manager goes with the continuation and the caller gets
    // just the error.
    return launched.setupQvPathRouting().ifOk(
        [manager = std::move(manager)]() mutable -> std::unique_ptr<BrokerConnectionManager> {
          return std::move(manager);
        });
  }

  kj_asio::Hopefully<Connections> getServersForPath(const NodePath& path) override {
    return doGetServersForPath(path).ifOk([](ConnectionMap&& map) { return toConnections(map); });
  }

  kj_asio::Hopefully<Connections> getServersForPaths(const NodePaths& paths) override {
    // One slot for each path, sized up front, so lookups may finish in any order. Shared because
    // the continuations run after this method has returned.
    auto maps = std::make_shared<std::vector<ConnectionMap>>(paths.paths().size());
    auto lookups = kj::heapArrayBuilder<kj::Promise<utils::ts::ExceptionOr<void>>>(paths.paths().size());
    std::size_t i = 0;
    for (const NodePath& path : paths) {
      lookups.add(doGetServersForPath(path).ifOk(
          [maps, i](ConnectionMap&& map) { (*maps)[i] = std::move(map); }));
      ++i;
    }
    return kj_asio::joinPromises(lookups.finish()).ifOk([maps] {
      ConnectionMap merged;
      for (const ConnectionMap& map : *maps) {
        // Inserting by uid keeps a kernel that serves several paths from appearing twice: {A, B}
        // for one path and {B} for another merge into {A, B}, two connections.
        merged.insert(map.begin(), map.end());
      }
      return toConnections(merged);
    });
  }

  kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial& serial,
                                                 const DeviceInterface& interface) override {
    // A device that already has a route is answered at once, and the interface asked for then
    // plays no part.
    if (KernelConnection connection = router_.connectionForDevice(serial)) {
      return utils::ts::ExceptionOr<ConnectionRef>(std::move(connection));
    }
    // Asking for a device may start a kernel for it, while the path lookup below passes false.
    return askOrchestratorHelp(serial, interface, AutoLaunch(true))
        .ifOk([](std::pair<KernelUid, ConnectionRef>&& found) { return found.second; });
  }

  // Lists what the router holds now, without asking the orchestrator for further kernels.
  Connections getAllServers() override { return router_.allConnections(); }

 private:
  kj_asio::Hopefully<void> setupQvPathRouting() {
    return parseResponse(orchestrator_.getSelfKernelInfoRequest().send())
        .ifOk([this](KernelDescriptor&& descriptor) {
          // The uid is copied because the descriptor is gone when the connection completes. The
          // route is recorded only then, so a failed connect leaves no "qv" route to a kernel that
          // cannot be reached.
          return router_.connectionForKernel(descriptor).ifOk(
              [this, uid = descriptor.uid](ConnectionRef) { router_.routePath("qv", uid); });
        });
  }

  kj_asio::Hopefully<std::pair<KernelUid, ConnectionRef>> askOrchestratorHelp(
      const DeviceSerial& serial, DeviceInterface interface, AutoLaunch autoLaunch) {
    auto request = orchestrator_.getKernelInfoRequest();
    request.initDevice().setDeviceId(serial.toString());
    auto settings = request.initDevConnSettings();
    settings.setInterface(capnp_session::toCapnpInterface(interface));
    // The field has the opposite sense: AutoLaunch(true) sends false, and AutoLaunch(false) sends
    // true.
    settings.setDisableKernelAutoLaunch(!autoLaunch.value());
    settings.setApiLevel(static_cast<std::uint8_t>(apiLevel_));
    return parseResponse(request.send()).ifOk([this, serial](KernelDescriptor&& descriptor) {
      return router_.connectionForKernel(descriptor).ifOk(
          [this, serial, uid = descriptor.uid](ConnectionRef connection) {
            // Recorded after the connection is made, so the next getServerFor for this serial can
            // be answered by the router.
            router_.routeDevice(serial, uid);
            // The uid goes along because doGetServersForPath needs it as the key of its map.
            return std::pair<KernelUid, ConnectionRef>(uid, connection);
          });
    });
  }

  kj_asio::Hopefully<ConnectionMap> doGetServersForPath(const NodePath& path) {
    // Known routes come first, which spares the orchestrator a request for each operation on a
    // path already served.
    ConnectionMap routed = router_.connectionsForPath(path);
    if (!routed.empty()) {
      return utils::ts::ExceptionOr<ConnectionMap>(std::move(routed));
    }
    // The main kernel was lost: the orchestrator names the one serving the
    // server branch now.
    if (namesServerBranch(path)) {
      // The router is asked again once the route is set, so the answer comes from the same lookup
      // as the one above.
      return setupQvPathRouting().ifOk([this, path] { return router_.connectionsForPath(path); });
    }
    std::optional<DeviceSerial> serial;
    try {
      serial.emplace(DeviceSerial::fromPath(path.str()));
    } catch (const Exception&) {
      // A path that yields no serial gives an empty map, not an error, so in getServersForPaths it
      // adds nothing and does not fail the other paths.
      return utils::ts::ExceptionOr<ConnectionMap>(ConnectionMap());
    }
    // A path carries no interface choice, so none is given, and looking one up must not start a
    // kernel as a side effect.
    return askOrchestratorHelp(*serial, kNoDeviceInterface, AutoLaunch(false))
        .ifOk([](std::pair<KernelUid, ConnectionRef>&& found) {
          return ConnectionMap{{found.first, found.second}};
        });
  }

  // Initialised first, from the constructor's parameters, because apiLevel_ is declared last and
  // has no value yet at that point.
  BrokerRouter router_;
  qvn_capnp::Orchestrator::Client orchestrator_;
  QVAPIVersion_enum apiLevel_;
};

}  // namespace

// Takes the capability and the factory ready-made, so a manager can be launched without an RPC
// client or a network.
kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launchMainBrokerConnectionManager(
    const std::string& host, qvn_capnp::Orchestrator::Client orchestrator,
    std::unique_ptr<AsyncClientConnectionFactory> factory, QVAPIVersion_enum apiLevel) {
  return MainBrokerConnectionManager::launch(host, kj::mv(orchestrator), std::move(factory),
                                             apiLevel);
}

kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launchBrokerConnectionManager(
    const std::string& host, kj_asio::RpcClient& orchestrator, kj::Network& network,
    kj::Timer& timer, FairQueue* fairQueue, QVAPIVersion_enum apiLevel, ConnectionMakers makers) {
  // The queue is dereferenced here, so fairQueue must not be null even though it is passed as a
  // pointer.
  auto factory = std::make_unique<MainAsyncClientConnectionFactory>(network, timer, *fairQueue,
                                                                    std::move(makers));
  // The cast does not check the remote object's type. A peer that offers another interface is
  // noticed at the first call, the kernel query made during launch, and fails the launch there.
  return launchMainBrokerConnectionManager(
      host, orchestrator.bootstrap().castAs<qvn_capnp::Orchestrator>(), std::move(factory),
      apiLevel);
}

}  // namespace qvn::broker
