#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "csv_nodes.hpp"
#include "modules/save_engine/save_engine.hpp"
#include "session/client_session.hpp"
#include "support/connection_fakes.hpp"

namespace qvn::test {

// A running save engine over a session on a fake connection, its folders
// below `base`.
struct EngineFixture {
  explicit EngineFixture(const std::string& base, SaveEngineOptions options = {})
      : engine(SaveEngine::create(carrier, session, base + "/data", "engine", withTemplate(base, options))) {
    engine->start();
  }
  ~EngineFixture() {
    engine->requestStop();
    engine->join();
  }

  static SaveEngineOptions withTemplate(const std::string& base, SaveEngineOptions options) {
    options.templateFolder = base + "/settings";
    return options;
  }

  // Waits until every queued list was taken and its step has ended (a
  // command is served only at the start of the next step).
  void drain() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine->queuedRequestLists() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine->execute();
  }

  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<FakeBlockingConnection>(std::make_shared<FakeScript>()), 6};
  std::shared_ptr<SaveEngine> engine;
};

// One chunk of demodulator samples at time stamps first, first + 1, ...
inline SaveNodeMap demodChunk(const std::string& path, std::uint64_t first, std::size_t count) {
  auto node = makeNode<CoreDemodSample>(path, {demods(first, count)});
  return {{path, node}};
}

// A list of one request that saves the chunk whole.
inline EngineRequestList wholeList(SaveSettings settings) {
  EngineSaveRequest request;
  request.settingsFlag = true;
  request.wholeFlag = true;
  request.settings = std::move(settings);
  return {request};
}

inline SaveSettings settingsOf(std::int32_t format, const std::string& directory,
                               const std::string& separator = ";") {
  SaveSettings settings;
  settings.fileFormat = format;
  settings.directory = directory;
  settings.csvSeparator = separator;
  return settings;
}

}  // namespace qvn::test
