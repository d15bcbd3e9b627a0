#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/exception.hpp"
#include "modules/sweeper/basic_event_statistics.hpp"
#include "modules/sweeper/general_sweeper.hpp"
#include "session/session_fixture.hpp"
#include "support/test_folder.hpp"

namespace qvn::test {

// A sweeper whose work step can be held (or kept to its commands), and whose
// results a test can fill and look at.
class HeldSweeper : public GeneralSweeper {
 public:
  using GeneralSweeper::GeneralSweeper;

  std::atomic<bool> hold{false};
  // The worker has seen `hold` and no step of it runs.
  std::atomic<bool> holding{false};
  // Serves commands and sets only: the state an execution left stays.
  std::atomic<bool> commandsOnly{false};
  // The next step throws, as one that meets a lost server does.
  std::atomic<bool> fail{false};

  // A read waits for the worker's hand-over.
  bool readWaiting() {
    std::lock_guard<std::mutex> lock(transferMutex_);
    return transferRequested_;
  }

  void addResult(const std::string& path) {
    std::lock_guard<std::mutex> lock(resultMutex_);
    BasicEventStatistics<double> entry(true, 0, 0, false);
    SweepPointRecord record;
    record.gridSize = 2;
    record.settledTimestamp = 100;
    results_.addPoint(path, entry, record);
  }

  double sweepTimeEstimate() const { return sweepTimeEstimate_; }
  // Read while the worker is held.
  std::uint64_t loopsDone() const { return loopsDone_; }

 protected:
  void run() override {
    if (fail) {
      BOOST_THROW_EXCEPTION(QVAPIException("The server went away."));
    }
    holding = hold.load();
    if (hold) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    if (commandsOnly) {
      processCommands();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    GeneralSweeper::run();
  }
};

struct SweeperFixture {
  // The server always answers: a long hello limit lets slow sanitizer builds connect.
  explicit SweeperFixture(const simserver::SimServerOptions& options)
      : on(options, 6, std::chrono::seconds(5)) {
    sweeper = std::make_shared<HeldSweeper>("sweep", carrier, *on.session,
                                            folder.path().string(), "");
    sweeper->start();
  }
  ~SweeperFixture() {
    sweeper->requestStop();
    sweeper->join();
  }

  void holdWorker() {
    sweeper->hold = true;
    while (!sweeper->holding) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::uint64_t loopsDone() {
    holdWorker();
    const std::uint64_t loops = sweeper->loopsDone();
    sweeper->hold = false;
    return loops;
  }

  // The calls the sweeper's connection has seen that start with `prefix`.
  std::size_t callsStartingWith(const std::string& prefix) const {
    std::size_t count = 0;
    for (const std::string& call : on.connection->calls) {
      count += call.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
  }

  test::SessionOnSimServer on;
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<HeldSweeper> sweeper;
};

}  // namespace qvn::test
