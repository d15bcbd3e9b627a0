// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cctype>
#include <utility>

#include <kj/array.h>

#include "broker/broker.hpp"
#include "broker/join_results.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/join_promises.hpp"
#include "foundation/kj_asio/map_reduce.hpp"

namespace qvn::broker {
namespace {

using Connections = BrokerConnectionManager::Connections;
using ConnectionRef = BrokerConnectionManager::ConnectionRef;

// The first level here is "qv", which the launched manager routes to the main kernel, so the list
// can be read before a single device is connected.
constexpr const char* kDeviceList = "/qv/devices/connected";
constexpr const char* kAllDevices = "/dev*";

bool needsAllDevices(const NodePath& path) {
  const PathLevels levels = splitPathLevels(path.str());
  return levels.empty() || (*levels.begin()).find('*') != std::string_view::npos;
}

bool isWordCharacter(char c) {
  // The cast keeps bytes above 127 from reaching isalnum as negative values, which would be
  // undefined.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Every run of word characters is one serial; one that is no serial throws.
std::vector<DeviceSerial> parseDeviceList(const std::vector<std::uint8_t>& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  std::vector<DeviceSerial> serials;
  for (std::size_t i = 0; i < text.size();) {
    if (!isWordCharacter(text[i])) {
      ++i;
      continue;
    }
    // With "dev1234,dev2345" the first run is [0, 7); the comma at 7 is skipped and the next run
    // is [8, 15).
    std::size_t end = i;
    while (end < text.size() && isWordCharacter(text[end])) {
      ++end;
    }
    serials.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return serials;
}

// A single false answer decides the result; with no kernels the answer is true.
bool allTrue(std::vector<bool>&& answers) {
  for (const bool answer : answers) {
    if (!answer) {
      return false;
    }
  }
  return true;
}

// The kernels must agree: {true, true} gives true, {true, false} throws at the second answer. The
// empty check comes first because front() on an empty vector is undefined.
bool allEqual(std::vector<bool>&& answers) {
  if (answers.empty()) {
    return false;
  }
  for (const bool answer : answers) {
    if (answer != answers.front()) {
      BOOST_THROW_EXCEPTION(Exception(
          "The Broker is connected to a mix of KRT and newer data servers. This is not supported"));
    }
  }
  return answers.front();
}

}  // namespace

// Calls each connection the manager holds at this moment; one made later has no part in the call.
// The return type of the call picks the branch: calls without a value are joined into one void
// result, the others are gathered into a vector of the kernels' answers.
template <class F>
auto Broker::everyKernel(F call) const {
  const Connections targets = connectionManager_->getAllServers();
  auto onKernel = [call = std::move(call)](const ConnectionRef& kernel) {
    return keepingKernel(kernel, call(*kernel));
  };
  using Result = typename std::invoke_result_t<F&, AsyncClientConnection&>::ValueType;
  if constexpr (std::is_void_v<Result>) {
    // The builder has room for exactly one promise per target and finish() expects it full, so
    // each round must add one, also when the call throws.
    auto promises = kj::heapArrayBuilder<kj::Promise<utils::ts::ExceptionOr<void>>>(targets.size());
    for (const ConnectionRef& target : targets) {
      try {
        promises.add(onKernel(target));
      } catch (...) {
        // A kernel call may throw before it returns a promise; turning that into a failed result
        // lets the loop go on to the remaining kernels.
        promises.add(utils::ts::ExceptionOr<void>::fromCurrentException());
      }
    }
    return kj_asio::joinPromises(promises.finish());
  } else {
    return kj_asio::mapReduce(targets, std::move(onKernel),
                              [](std::vector<Result>&& answers) { return std::move(answers); });
  }
}

// A wildcard in the first level can match only routes that exist already, so the listed devices
// are connected first and the kernels looked up afterwards. One such path triggers this for the
// whole set; without one the manager is asked directly.
kj_asio::Hopefully<Connections> Broker::getServersForPaths(const NodePaths& paths) {
  bool needsAll = false;
  for (const NodePath& path : paths) {
    needsAll = needsAll || needsAllDevices(path);
  }
  if (!needsAll) {
    return connectionManager_->getServersForPaths(paths);
  }
  return makeConnectionsForAllDevices().ifOk(
      [this, paths] { return connectionManager_->getServersForPaths(paths); });
}

kj_asio::Hopefully<void> Broker::makeConnectionsForAllDevices() {
  return getBinaryData(NodePath(kDeviceList)).ifOk([this](std::vector<std::uint8_t>&& list) {
    const std::vector<DeviceSerial> serials = parseDeviceList(list);
    auto lookups = kj::heapArrayBuilder<kj::Promise<utils::ts::ExceptionOr<void>>>(serials.size());
    for (const DeviceSerial& serial : serials) {
      // Only the side effect matters, that the manager now knows the device's kernel, so the
      // connection itself is discarded.
      lookups.add(connectionManager_->getServerFor(serial, kNoDeviceInterface).ignoreResult());
    }
    return kj_asio::joinPromises(lookups.finish());
  });
}

// Applies each device's sync timestamp to the values queued for that device: "DEV1234" becomes the
// level "dev1234", and once the levels are used up the walk goes on to the nodes beneath it.
void Broker::filterOldPollData(const std::vector<SyncTimestamp>& stamps) {
  for (const SyncTimestamp& stamp : stamps) {
    const std::string level = stamp.device.toLowercaseString();
    // These views point into the string level, which has to live until the walk is done.
    std::vector<std::string_view> levels;
    for (std::string_view name : splitPathLevels(level)) {
      levels.push_back(name);
    }
    DropOlderThan drop{stamp.timestamp};
    MatchOptions options;
    options.visitAllWhenExhausted = true;
    options.wildcards = true;
    fairQueue_->queues().root().forEachMatch(PathLevelSpan(levels), drop, options);
  }
}

// Every kernel found gets the full path list, and JoinResults merges the answers. The paths are
// copied into the continuation because it can run after the caller's reference is gone.
kj_asio::Hopefully<std::vector<std::string>> Broker::listNodes(const NodePaths& paths,
                                                               std::uint32_t flags) {
  return getServersForPaths(paths).ifOk([paths, flags](Connections&& targets) {
    return kj_asio::mapReduce(
        targets,
        [&paths, flags](const ConnectionRef& kernel) {
          return keepingKernel(kernel, kernel->listNodes(paths, flags));
        },
        JoinResults());
  });
}

kj_asio::Hopefully<JsonString> Broker::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  return getServersForPaths(paths).ifOk([paths, flags](Connections&& targets) {
    return kj_asio::mapReduce(targets,
                              [&paths, flags](const ConnectionRef& kernel) {
                                return keepingKernel(kernel, kernel->listNodesJson(paths, flags));
                              },
                              JoinResults());
  });
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> Broker::getNodes(
    const NodePaths& paths, std::uint32_t flags) {
  return getServersForPaths(paths).ifOk([paths, flags](Connections&& targets) {
    return kj_asio::mapReduce(
        targets,
        [&paths, flags](const ConnectionRef& kernel) {
          return keepingKernel(kernel, kernel->getNodes(paths, flags));
        },
        JoinResults());
  });
}

// The wildcard makes getServersForPaths connect the listed devices first. Each kernel's stamps
// then filter the queues as soon as that kernel answers, without waiting for slower ones, and are
// still passed on to the joined result.
kj_asio::Hopefully<std::vector<SyncTimestamp>> Broker::sync() {
  return getServersForPaths(NodePaths(kAllDevices)).ifOk([this](Connections&& targets) {
    return kj_asio::mapReduce(
        targets,
        [this](const ConnectionRef& kernel) {
          return keepingKernel(kernel, kernel->sync()).ifOk(
              [this](std::vector<SyncTimestamp>&& stamps) {
                filterOldPollData(stamps);
                return std::move(stamps);
              });
        },
        JoinResults());
  });
}

kj_asio::Hopefully<std::vector<std::string>> Broker::unsubscribe(const NodePath& path) {
  return connectionManager_->getServersForPath(path).ifOk([path](Connections&& found) {
    return kj_asio::mapReduce(
        foundConnection(path, std::move(found)),
        [&path](const ConnectionRef& kernel) {
          return keepingKernel(kernel, kernel->unsubscribe(path));
        },
        JoinResults());
  });
}

kj_asio::Hopefully<bool> Broker::hasTransactionSupport() const {
  return everyKernel([](AsyncClientConnection& kernel) { return kernel.hasTransactionSupport(); })
      .ifOk(allTrue);
}

kj_asio::Hopefully<bool> Broker::isKrtServer() const {
  return everyKernel([](AsyncClientConnection& kernel) { return kernel.isKrtServer(); })
      .ifOk(allEqual);
}

kj_asio::Hopefully<void> Broker::beginTransaction() {
  return everyKernel([](AsyncClientConnection& kernel) { return kernel.beginTransaction(); });
}

kj_asio::Hopefully<void> Broker::endTransaction() {
  return everyKernel([](AsyncClientConnection& kernel) { return kernel.endTransaction(); });
}

kj_asio::Hopefully<void> Broker::updateDevices() {
  return everyKernel([](AsyncClientConnection& kernel) { return kernel.updateDevices(); });
}

// Each kernel is handed a copy of the weak pointer, so the pending broker call does not keep the
// callback alive; its owner has to.
kj_asio::Hopefully<void> Broker::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  return everyKernel(
      [callback](AsyncClientConnection& kernel) { return kernel.setCancelCallback(callback); });
}

kj_asio::Hopefully<void> Broker::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return everyKernel(
      [callback](AsyncClientConnection& kernel) { return kernel.setProgressCallback(callback); });
}

}  // namespace qvn::broker
