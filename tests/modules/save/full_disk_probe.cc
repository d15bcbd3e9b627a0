// qvn_full_disk_probe FOLDER LIMIT: with files limited to LIMIT bytes
// (RLIMIT_FSIZE, SIGXFSZ ignored, so that a write past it fails as on a full
// disk), saves in every format twice through a module's save and through the
// save engine: data too large for the limit, then a little into another
// folder. Prints one JSON line per save: {"via", "format", "size", "error",
// "saved"} ("saved": the engine's "savedbytes"). The exit status is 0 unless
// a save hung; the library must leave nothing behind that fails the exit.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "saving_module.hpp"
#include "zview_sxm_nodes.hpp"

namespace qvn::test {
namespace {

const std::string kDemod = "/dev8/demods/0/sample";

// Nodes that the format writes: impedance rows for ZView, a grid for SXM,
// demodulator samples otherwise; `large` exceeds any limit of a few 100 kB.
SaveNodeMap nodesFor(std::int32_t format, bool large) {
  const std::size_t count = large ? 40000 : 4;
  if (format == 2) {
    auto node = makeNode<CoreImpedanceSample>("/dev8/imps/0/sample", {impedances(1, count)});
    return {{node->path(), node}};
  }
  if (format == 3) {
    std::vector<CoreDouble> values;
    for (std::size_t i = 0; i < count * 4; ++i) {
      values.emplace_back(i + 1, 0.5 * static_cast<double>(i));
    }
    auto node = makeNode<CoreDouble>("/dev8/value", {});
    node->chunks().push_back(gridChunk(values, static_cast<std::uint32_t>(count * 2), 2, 0));
    return {{node->path(), node}};
  }
  return {{kDemod, makeNode<CoreDemodSample>(kDemod, {demods(1, count)})}};
}

std::string takeError(threading::ExceptionCarrier& carrier) {
  std::string text;
  while (const auto pending = carrier.takePending()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::exception& e) {
      text += (text.empty() ? "" : " / ") + std::string(e.what());
    }
  }
  return text;
}

void print(const char* via, std::int32_t format, bool large, const std::string& error,
           std::int64_t saved) {
  std::cout << nlohmann::json{{"via", via},       {"format", format}, {"size", large ? "large" : "small"},
                              {"error", error}, {"saved", saved}}
                   .dump()
            << std::endl;
}

bool moduleSaves(const std::string& folder) {
  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<FakeBlockingConnection>(std::make_shared<FakeScript>()), 6};
  auto module = std::make_shared<SavingModule>(carrier, session);
  module->start();
  bool ended = true;
  for (std::int32_t format = 0; format <= 4 && ended; ++format) {
    for (const bool large : {true, false}) {
      module->setString("save/directory", folder + "/module/" + (large ? "large" : "small"));
      module->setInt("save/fileformat", format);
      module->setString("save/filename", "f" + std::to_string(format));
      module->onWorker([&] {
        module->saveData = nodesFor(format, large);
        return 0;
      });
      module->setInt("save/save", 1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (module->getInt("save/save") != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ended = ended && module->getInt("save/save") == 0;
      print("module", format, large, takeError(carrier), 0);
    }
  }
  module->requestStop();
  module->join();
  return ended;
}

void engineSaves(const std::string& folder) {
  EngineFixture f(folder + "/engine");
  for (std::int32_t format = 0; format <= 4; ++format) {
    for (const bool large : {true, false}) {
      const SaveNodeMap nodes = nodesFor(format, large);
      const std::string data = folder + "/engine/" + (large ? "large" : "small");
      f.engine->queueForTests(nodes, wholeList(settingsOf(format, data)), {nodes.begin()->first});
      f.drain();
      print("engine", format, large, takeError(f.carrier), f.engine->getInt("savedbytes"));
    }
  }
}

}  // namespace
}  // namespace qvn::test

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qvn_full_disk_probe FOLDER LIMIT\n";
    return 2;
  }
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = std::stoul(argv[2]);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::cerr << "cannot limit the file size\n";
    return 2;
  }
  const bool ended = qvn::test::moduleSaves(argv[1]);
  qvn::test::engineSaves(argv[1]);
  return ended ? 0 : 1;
}
