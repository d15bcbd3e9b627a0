// Saves through the save entry for tests/python/test_save_entry.py:
//
// qvn_save_entry_probe FOLDER: an automatic MAT save series: a started series
// of a node with two chunks (time stamps 0, 1 and 10, 11), then a continued
// one with one chunk (50, 51); prints the running chunk offset.
//
// qvn_save_entry_probe csv FOLDER NAME: one CSV save of a demodulator node
// under the file name NAME.
//
// qvn_save_entry_probe race FORMAT SAVERS FOLDER: SAVERS save entries, each on
// its own thread, save the file name "same" in format FORMAT into
// FOLDER/saves at once. Saver k's impedance node holds one 2 x 1 grid with the
// frequencies 1000 k + 1000 and 1000 k + 1001. Each saver's first try to make
// a "same_..." folder waits until all savers try (at most 10 s): all have
// picked their folder numbers before any such folder is made.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "save/core/save_interface.hpp"

#include "csv_nodes.hpp"
#include "support/interpose.hpp"

namespace {

qvn::SaveNodeMap demodChunks(std::initializer_list<std::uint64_t> firsts) {
  auto node = qvn::test::makeNode<qvn::CoreDemodSample>("/dev8/demods/0/sample", {});
  for (const std::uint64_t first : firsts) {
    auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreDemodSample>>();
    chunk->samples = qvn::test::demods(first, 2);
    node->chunks().push_back(chunk);
  }
  return {{node->path(), node}};
}

int autosaveSeries(const std::string& folder) {
  qvn::SaveInterface entry("");
  qvn::SaveSettings settings;
  settings.fileFormat = static_cast<std::int32_t>(qvn::SaveFileFormat::mat);
  settings.kind = static_cast<std::int32_t>(qvn::SaveRequestKind::autosaveStarted);
  entry.save(demodChunks({0, 10}), folder, "rec", settings, "daq", qvn::DeviceType());
  settings.kind = static_cast<std::int32_t>(qvn::SaveRequestKind::autosaveContinued);
  entry.save(demodChunks({50}), folder, "rec", settings, "daq", qvn::DeviceType());
  std::cout << entry.chunkOffset() << "\n";
  return 0;
}

int csvSave(const std::string& folder, const std::string& name) {
  qvn::SaveInterface entry("");
  qvn::SaveSettings settings;
  settings.fileFormat = static_cast<std::int32_t>(qvn::SaveFileFormat::csv);
  entry.save(demodChunks({0}), folder, name, settings, "daq", qvn::DeviceType());
  return 0;
}

// Holds every arriving thread until `expected` have arrived (at most 10 s).
class Gate {
 public:
  explicit Gate(std::size_t expected) : expected_(expected) {}
  void arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  std::size_t expected_;
};

// The gate of the race that runs; its savers' first save folders wait there.
std::atomic<Gate*> folderGate{nullptr};
thread_local bool passedFolderGate = false;

qvn::SaveNodeMap gridNode(std::size_t saver) {
  auto node = qvn::test::makeNode<qvn::CoreImpedanceSample>("/dev8/imps/0/sample", {});
  node->setTimeBase(1e-6);
  auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreImpedanceSample>>();
  for (std::uint64_t i = 0; i < 2; ++i) {
    qvn::CoreImpedanceSample sample;
    sample.timestamp = 100 + i;
    sample.frequency = 1000.0 * static_cast<double>(saver + 1) + static_cast<double>(i);
    sample.z = {1.0, -1.0};
    chunk->samples.push_back(sample);
  }
  chunk->header->gridcols = 2;
  chunk->header->gridrows = 1;
  node->chunks().push_back(chunk);
  return {{node->path(), node}};
}

int race(int format, std::size_t savers, const std::string& folder) {
  Gate folders(savers);
  folderGate = &folders;
  std::vector<qvn::SaveNodeMap> nodes;
  for (std::size_t k = 0; k < savers; ++k) {
    nodes.push_back(gridNode(k));
  }
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < savers; ++k) {
    threads.emplace_back([&, k] {
      qvn::SaveInterface entry("");
      entry.setTemplateFolder(folder + "/settings");
      qvn::SaveSettings settings;
      settings.fileFormat = format;
      entry.save(nodes[k], folder + "/saves", "same", settings, "daq", qvn::DeviceType());
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return 0;
}

}  // namespace

// Every folder the probe makes passes here: a saver's first "same_..." folder
// waits until every saver got as far, so that all savers have
// picked their folder numbers before any folder of that name is made.
extern "C" __attribute__((visibility("default"))) int mkdir(const char* path, mode_t mode) {
  static const auto real = qvn::interpose::next<int (*)(const char*, mode_t)>("mkdir");
  Gate* gate = folderGate.load();
  const char* slash = std::strrchr(path, '/');
  if (gate != nullptr && !passedFolderGate &&
      std::strncmp(slash == nullptr ? path : slash + 1, "same_", 5) == 0) {
    passedFolderGate = true;
    gate->arrive();
  }
  return real(path, mode);
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1) {
    return autosaveSeries(args[0]);
  }
  if (args.size() == 3 && args[0] == "csv") {
    return csvSave(args[1], args[2]);
  }
  if (args.size() == 4 && args[0] == "race") {
    return race(std::stoi(args[1]), std::stoul(args[2]), args[3]);
  }
  std::cerr << "usage: qvn_save_entry_probe FOLDER | csv FOLDER NAME"
               " | race FORMAT SAVERS FOLDER\n";
  return 2;
}
