#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "modules/daq/buffer_boundary_ring.hpp"
#include "modules/daq/daq_fixture.hpp"
#include "support/eventually.hpp"

namespace qvn {
namespace {

using test::DaqOnSimServer;

// Hardware trigger edges every 0.05 s on a lock-in with the impedance and
// boxcar options, demodulators at 1000 samples per second.
simserver::SimServerOptions triggeringServer() {
  simserver::SimServerOptions options;
  options.devices = {"dev2345:TVLI:IMP+BOX"};
  options.triggerPeriod = 0.05;
  return options;
}

// The grids the acquisition made, read once it finished: the NaN columns and
// the trigger time of each.
struct GridsMade {
  std::vector<std::size_t> nanColumns;
  std::vector<std::uint64_t> triggers;
};

GridsMade readGrids(DataAcquisitionModule& m, const std::string& path) {
  EXPECT_TRUE(test::eventually([&] { return m.finished(); }, std::chrono::seconds(20)));
  PathNodeMap out;
  m.read(out);
  GridsMade grids;
  const auto found = out.find(path);
  if (found == out.end()) {
    ADD_FAILURE() << "no grids of " << path;
    return grids;
  }
  for (const auto& chunk : dynamic_cast<const qvData<CoreDouble>&>(*found->second).chunks()) {
    std::size_t count = 0;
    for (const CoreDouble& sample : chunk->samples) {
      count += std::isnan(sample.value) ? 1 : 0;
    }
    grids.nanColumns.push_back(count);
    grids.triggers.push_back(chunk->trigger);
  }
  return grids;
}

void triggerOnInput3(DataAcquisitionModule& m, std::int64_t count) {
  m.setInt("type", 6);
  m.setString("triggernode", "/dev2345/demods/0/sample.trigin3");
  m.setInt("count", count);
  m.subscribe("/dev2345/demods/0/sample.r");
}

// Growing the buffers once added the empty chunks as the newest: the ring
// then recycled chunks that queued triggers still needed.
TEST(DaqBufferGrowthTest, EveryGridOfTheFirstTriggeredRunIsWhole) {
  DaqOnSimServer f(triggeringServer());
  DataAcquisitionModule& m = *f.module;
  triggerOnInput3(m, 4);
  m.execute();
  // Exact mode makes the window 512 samples long: the buffers grow from 2.
  EXPECT_EQ(readGrids(m, "/dev2345/demods/0/sample.r").nanColumns, std::vector<std::size_t>(4, 0));
  EXPECT_EQ(m.getInt("buffercount"), 5);
}

// Resizing the buffers while running once dropped recorded chunks that
// queued triggers needed: growing recycled them early, shrinking at once.
// The simulated clock starts at 0, so a run's first trigger may come before
// any buffer boundary is recorded: it was once cut at once, its 0.3 s grid
// mostly NaN.
TEST(DaqBufferGrowthTest, AWindowResizedWhileRunningKeepsEveryGridWhole) {
  struct Case {
    const char* name;
    std::int64_t gridMode;
    std::int64_t cols;
    double duration;
    std::function<void(DataAcquisitionModule&)> resize;
  };
  const std::vector<Case> cases = {
      {"linear, longer duration", 2, 512, 0.02,
       [](DataAcquisitionModule& m) { m.setDouble("duration", 0.3); }},
      {"exact, longer duration", 4, 20, 0.0,
       [](DataAcquisitionModule& m) { m.setDouble("duration", 0.1); }},
      {"linear, shorter duration", 2, 512, 0.3,
       [](DataAcquisitionModule& m) { m.setDouble("duration", 0.02); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaqOnSimServer f(triggeringServer());
    DataAcquisitionModule& m = *f.module;
    triggerOnInput3(m, 6);
    m.setInt("grid/mode", c.gridMode);
    m.setInt("grid/cols", c.cols);
    if (c.duration > 0) {
      m.setDouble("duration", c.duration);
    }
    m.execute();
    ASSERT_TRUE(test::eventually([&] { return m.progress() > 0.3; }, std::chrono::seconds(10)));
    c.resize(m);
    const GridsMade grids = readGrids(m, "/dev2345/demods/0/sample.r");
    EXPECT_GE(grids.nanColumns.size(), 2u);
    EXPECT_EQ(grids.nanColumns, std::vector<std::size_t>(grids.nanColumns.size(), 0));
    // Every trigger after the hold-off (0.2 s, edges 0.05 s apart) has its grid.
    const double timeBase = m.onWorker([&] { return m.timeBase(); });
    for (std::size_t i = 1; i < grids.triggers.size(); ++i) {
      EXPECT_LT(static_cast<double>(grids.triggers[i] - grids.triggers[i - 1]) * timeBase, 0.3)
          << "grid " << i;
    }
  }
}

// Checks that every grid holds its own trigger's frame, whole and in place:
// its header's frame start and its cells' time stamps agree, column by
// column. Returns the trigger times, sorted.
std::vector<std::uint64_t> expectGridsHoldTheirOwnFrames(const qvData<CoreDouble>& node,
                                                         double timeBase,
                                                         const std::vector<double>& delays) {
  std::vector<std::uint64_t> triggers;
  for (const auto& chunk : node.chunks()) {
    const ChunkHeader& header = *chunk->header;
    SCOPED_TRACE("trigger " + std::to_string(chunk->trigger));
    triggers.push_back(chunk->trigger);
    EXPECT_TRUE(std::any_of(delays.begin(), delays.end(), [&](double delay) {
      return std::fabs(header.gridcoloffset - delay) < 1e-9;
    })) << header.gridcoloffset;
    // Exact mode: every column holds the sample at its own time.
    const auto column = static_cast<std::int64_t>(std::llround(header.gridcoldelta / timeBase));
    const auto start = static_cast<std::int64_t>(chunk->trigger) +
                       static_cast<std::int64_t>(std::llround(header.gridcoloffset / timeBase));
    EXPECT_NEAR(static_cast<double>(header.createdtimestamp), static_cast<double>(start), 1.0);
    EXPECT_EQ(chunk->samples.size(), 50u);
    std::size_t misplaced = 0;
    for (std::size_t i = 0; i < chunk->samples.size(); ++i) {
      const CoreDouble& sample = chunk->samples[i];
      const auto expected = static_cast<double>(start + static_cast<std::int64_t>(i) * column);
      misplaced += std::isnan(sample.value) ||
                           std::fabs(static_cast<double>(sample.timestamp) - expected) >
                               static_cast<double>(column)
                       ? 1
                       : 0;
    }
    EXPECT_EQ(misplaced, 0u) << "first cell at " << chunk->samples.front().timestamp
                             << ", frame start " << start;
  }
  std::sort(triggers.begin(), triggers.end());
  return triggers;
}

// Hardware triggers every 0.1 s on input 3, no hold-off, frames of 50 columns.
void triggerEveryTenthSecond(DataAcquisitionModule& m, std::int64_t count, double delay) {
  triggerOnInput3(m, count);
  m.setDouble("holdoff/time", 0.0);
  m.setInt("grid/cols", 50);
  m.setDouble("delay", delay);
}

simserver::SimServerOptions tenthSecondTriggers() {
  simserver::SimServerOptions options = triggeringServer();
  options.triggerPeriod = 0.1;
  return options;
}

struct DelayChange {
  const char* name;
  double before;
  double after;
};

// Waits for the acquisition to finish, reads it and checks that every grid
// holds its own frame; returns the trigger times, sorted.
std::vector<std::uint64_t> finishedOwnFrames(DataAcquisitionModule& m, const DelayChange& c) {
  EXPECT_TRUE(test::eventually([&] { return m.finished(); }));
  PathNodeMap out;
  m.read(out);
  if (out.count("/dev2345/demods/0/sample.r") != 1) {
    ADD_FAILURE() << "no grids";
    return {};
  }
  return expectGridsHoldTheirOwnFrames(
      dynamic_cast<const qvData<CoreDouble>&>(*out.at("/dev2345/demods/0/sample.r")),
      m.onWorker([&] { return m.timeBase(); }), {c.before, c.after});
}

// A delay changed while triggers waited once cut them with the new delay:
// moved earlier, their frames began in recycled buffers (NaN columns, and a
// grid with no value merged into the next trigger's); and the grid header
// took the delay in force when the frame came back from the transform thread.
TEST(DaqBufferGrowthTest, ADelayChangedWhileTriggersWaitMovesOnlyLaterFrames) {
  const std::vector<DelayChange> cases = {{"earlier", 0.3, -0.45}, {"later", -0.6, -0.05}};
  for (const DelayChange& c : cases) {
    SCOPED_TRACE(c.name);
    DaqOnSimServer f(tenthSecondTriggers());
    DataAcquisitionModule& m = *f.module;
    triggerEveryTenthSecond(m, 12, c.before);
    m.execute();
    ASSERT_TRUE(test::eventually([&] { return m.progress() > 0.0; }, std::chrono::seconds(10)));
    m.setDouble("delay", c.after);
    const std::vector<std::uint64_t> triggers = finishedOwnFrames(m, c);
    const double timeBase = m.onWorker([&] { return m.timeBase(); });
    // Every trigger 0.1 s apart has its grid.
    EXPECT_EQ(triggers.size(), 12u);
    for (std::size_t i = 1; i < triggers.size(); ++i) {
      EXPECT_LT(static_cast<double>(triggers[i] - triggers[i - 1]) * timeBase, 0.15) << "grid " << i;
    }
  }
}

// A delay changed before the first trigger's frame once met a start-up wait
// made for the old delay: moved earlier, the frames of the next triggers
// reached back before the run's first sample, and a grid with no value took
// the next trigger's frame under its own header (or kept NaN for data never
// recorded); moved later, the triggers the new delay has data for were lost
// until the old wait ran out.
TEST(DaqBufferGrowthTest, ADelayChangedBeforeTheFirstFrameTakesOnlyRecordedFrames) {
  const std::vector<DelayChange> cases = {{"earlier", 0.3, -0.45}, {"later", -0.8, -0.05}};
  for (const DelayChange& c : cases) {
    SCOPED_TRACE(c.name);
    DaqOnSimServer f(tenthSecondTriggers());
    DataAcquisitionModule& m = *f.module;
    triggerEveryTenthSecond(m, 8, c.before);
    m.execute();
    // The run's first sample, read while its buffer still holds it.
    std::uint64_t first = 0;
    ASSERT_TRUE(test::eventually([&] {
      first = m.onWorker([&]() -> std::uint64_t {
        const auto buffer = m.signalBuffers().find("/dev2345/demods/0/sample");
        if (buffer == m.signalBuffers().end()) {
          return 0;
        }
        std::uint64_t oldest = 0;
        for (const auto& chunk :
             dynamic_cast<const qvData<CoreDemodSample>&>(*buffer->second).chunks()) {
          if (!chunk->samples.empty() && (oldest == 0 || chunk->samples.front().timestamp < oldest)) {
            oldest = chunk->samples.front().timestamp;
          }
        }
        return oldest;
      });
      return first != 0;
    }));
    m.setDouble("delay", c.after);
    const std::vector<std::uint64_t> triggers = finishedOwnFrames(m, c);
    const double timeBase = m.onWorker([&] { return m.timeBase(); });
    ASSERT_EQ(triggers.size(), 8u);
    // Far sooner than the 0.8 s the old delay waited for.
    EXPECT_LT(static_cast<double>(triggers.front() - first) * timeBase, 0.6);
  }
}

// Added slots stand for buffers older than any recorded: they come first
// from the write index, and the recorded boundaries keep their order.
TEST(DaqBufferGrowthTest, AGrownBoundaryRingAddsItsSlotsAsTheOldest) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> pushed;
    std::size_t grownTo;
    std::vector<std::uint64_t> oldestFirst;
  };
  const std::vector<Case> cases = {
      {1, {}, 4, {1, 1, 1, 1}},
      {1, {10}, 4, {1, 1, 1, 10}},
      {2, {10, 20, 30}, 4, {1, 1, 20, 30}},
      {3, {10}, 5, {1, 1, 1, 1, 10}},
      {3, {10, 20, 30}, 3, {10, 20, 30}},
  };
  for (const Case& c : cases) {
    BufferBoundaryRing ring(c.size);
    for (const std::uint64_t stamp : c.pushed) {
      ring.push(stamp);
    }
    ring.resize(c.grownTo);
    std::vector<std::uint64_t> order;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      order.push_back(ring.at((ring.writeIndex() + i) % ring.size()));
    }
    EXPECT_EQ(order, c.oldestFirst) << c.size << " grown to " << c.grownTo;
  }
}

// A buffer holds the chunks it filled, not the whole window's up front: a
// window near the bound once kept the worker making a million empty chunks
// for longer than finish and clear wait.
TEST(DaqBufferGrowthTest, ALongWindowCostsNoChunksUpFront) {
  DaqOnSimServer f;
  DataAcquisitionModule& m = *f.module;
  m.setInt("type", 0);
  m.setDouble("duration", 200000.0);
  EXPECT_EQ(m.getInt("buffercount"), 1000002);
  m.subscribe("/dev2345/demods/0/sample.r");
  m.execute();
  const auto chunks = [&] {
    return m.onWorker([&] {
      const auto buffer = m.signalBuffers().find("/dev2345/demods/0/sample");
      return buffer == m.signalBuffers().end() ? std::uint64_t{0} : buffer->second->chunkCount();
    });
  };
  ASSERT_TRUE(test::eventually([&] { return chunks() >= 3; }, std::chrono::seconds(10)));
  EXPECT_LT(chunks(), 100u);
  m.finish();
}

// In exact grid mode the worker makes the window from the measured sample
// interval. Refusing it there once ended the worker for good; later the
// module went on with the last window but kept the refused columns: grids of
// 8388608 one-tick columns, nearly all NaN, and the refusal only logged.
TEST(DaqBufferGrowthTest, AWindowTheModuleMakesTooLongTakesTheColumnsOfTheWindowKept) {
  simserver::SimServerOptions options = DaqOnSimServer::serverOptions();
  options.demodRate = 10;
  DaqOnSimServer f(options);
  DataAcquisitionModule& m = *f.module;
  m.setInt("type", 0);
  m.setInt("grid/cols", 8388608);
  m.subscribe("/dev2345/demods/0/sample.r");
  m.execute();
  // The refusal is logged before it reaches the carrier.
  std::exception_ptr refusal;
  ASSERT_TRUE(test::eventually([&] { return (refusal = f.carrier.takePending()) != nullptr; },
                               std::chrono::seconds(10)));
  EXPECT_THAT(test::failure([&] { std::rethrow_exception(refusal); }),
              ::testing::StartsWith("'grid/cols' returns to '2' in place of '8388608' at the "
                                    "measured sample interval: The recording window of "
                                    "'duration' and 'delay' ('838860.801' s) needs '4194306' "
                                    "recording buffers"));
  // The kept window holds less than two intervals: the grid takes two.
  EXPECT_EQ(m.getInt("grid/cols"), 2);
  EXPECT_NEAR(m.getDouble("duration"), 0.2, 1e-9);
  EXPECT_EQ(readGrids(m, "/dev2345/demods/0/sample.r").nanColumns, std::vector<std::size_t>{0});

  m.setInt("grid/cols", 4);
  m.execute();
  EXPECT_EQ(readGrids(m, "/dev2345/demods/0/sample.r").nanColumns, std::vector<std::size_t>{0});
  EXPECT_NEAR(m.getDouble("duration"), 0.4, 1e-9);

  // Once the interval is known, the set that makes the window too long fails.
  m.setInt("grid/cols", 8388608);
  EXPECT_THAT(test::failure([&] { m.getInt("grid/cols"); }),
              ::testing::StartsWith("'grid/cols' keeps '4' in place of '8388608' at the measured "
                                    "sample interval: The recording window of 'duration' and "
                                    "'delay' ('838860.801' s) needs '4194306' recording buffers"));
  EXPECT_EQ(m.getInt("grid/cols"), 4);
  EXPECT_NEAR(m.getDouble("duration"), 0.4, 1e-9);
}

}  // namespace
}  // namespace qvn
