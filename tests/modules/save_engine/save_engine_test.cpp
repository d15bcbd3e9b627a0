/*
 * Drives the save engine from outside its worker thread and checks what it publishes as
 * parameters, writes to disk and reports. Apart from the first test, which makes the engine
 * through the module factory over a simulated server, the tests use an EngineFixture: they queue a
 * chunk with its request list and then wait, since the worker takes the lists on its own time.
 * Waiting is normally done by drain(), after which parameters and files can be read. Failures are
 * seen through the exception carrier, which is separate from threw(), the sign that the engine
 * itself ended with an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "connection_factory/brief_binmsg.hpp"
#include "engine_fixture.hpp"
#include "foundation/exception.hpp"
#include "foundation/front_end_kind.hpp"
#include "modules/framework/test_module.hpp"
#include "modules/factory/module_factory.hpp"
#include "simserver/sim_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

namespace fs = boost::filesystem;
using test::demodChunk;
using test::settingsOf;
using test::wholeList;

using test::failure;

// Counts matching lines, not matches: a line that holds the fragment twice adds one.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& fragment) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(fragment) != std::string::npos;
  }));
}

TEST(SaveEngineTest, MadeByCodeAndNameWithItsFourReadOnlyParameters) {
  test::TestFolder folder;
  simserver::SimServer server;
  threading::ExceptionCarrier carrier{16};
  ClientSession session("127.0.0.1", server.port(),
                        test::makeBinmsgWithHelloLimit(std::chrono::seconds(10)), 6);
  session.connect();
  const std::string base = folder.path().string();
  // The numeric code and the name have to lead to the same kind of module. Both rounds share one
  // session and carrier, so each engine is stopped and joined before the next is made.
  for (ModuleType type : {ModuleType{7}, moduleTypeFromName("saveEngine", kCFrontEnd)}) {
    std::shared_ptr<CoreModule> engine = createModule(type, carrier, session, base, "streams");
    // The module has to run as soon as createModule returns; no start() is called here, unlike in
    // EngineFixture.
    ASSERT_TRUE(engine->isRunning());
    EXPECT_EQ(engine->getInt("savedbytes"), 0);
    EXPECT_EQ(engine->getInt("queuedchunks"), 0);
    EXPECT_EQ(engine->getInt("fileformat"), 0);
    EXPECT_EQ(engine->getString("directory"), (folder.path() / "streams").string());
    // The error text alone would not show whether the value was stored before the error was
    // raised, so both parameters are read again below.
    EXPECT_EQ(failure([&] { engine->setInt("fileformat", 1); }), "Path fileformat is read-only.");
    EXPECT_EQ(failure([&] { engine->setString("directory", "/elsewhere"); }),
              "Path directory is read-only.");
    EXPECT_EQ(engine->getInt("fileformat"), 0);
    EXPECT_EQ(engine->getString("directory"), (folder.path() / "streams").string());
    EXPECT_EQ(engine->progress(), 0.0);
    engine->requestStop();
    engine->join();
    EXPECT_FALSE(engine->threw());
  }
}

TEST(SaveEngineTest, LongIdleTimeClearsTheRecyclerOnce) {
  test::TestFolder folder;
  test::LogCapture log(logging::Severity::debug);
  SaveEngineOptions options;
  // Wide enough that the recycler is not cleared between two lists.
  options.idleSleep = std::chrono::milliseconds(2);
  // With the 2 ms sleep this gives about 100 ms of idling, well above the time between two rounds
  // of the loop below.
  options.idleStepLimit = 50;
  test::EngineFixture f(folder.path().string(), options);
  const std::string data = (folder.path() / "data").string();
  // The recycler is expected to hold 0, 1, 2 and 2 chunks over the four rounds: the first round
  // has no earlier chunk to recycle, and the last one meets the limit of two.
  for (std::uint64_t i = 0; i < 4; ++i) {
    f.engine->queueForTests(demodChunk("/dev8/demods/0/sample", 10 * i, 3), wholeList(settingsOf(0, data)),
                            {"/dev8/demods/0/sample"});
    f.drain();
    // At most two chunks are kept for their buffers.
    EXPECT_EQ(f.engine->recycledChunks(), std::min<std::uint64_t>(i, 2));
    EXPECT_EQ(f.engine->getInt("queuedchunks"), 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (f.engine->recycledChunks() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Longer than another 50 steps of 2 ms, so an engine that cleared again and again while idle
  // would log its message a second time and fail the count of one below.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  f.drain();
  EXPECT_EQ(f.engine->recycledChunks(), 0u);
  EXPECT_EQ(f.engine->getInt("queuedchunks"), 0);
  EXPECT_EQ(countOf(log.messages(), "SaveEngine: Long idle time -> recycler clear."), 1u);
}

// SXM requests write nothing and report nothing; an unknown format fails
// like any failed save: logged once per result code, carried each time.
TEST(SaveEngineTest, SxmWritesNothingAndUnknownFormatsAreReported) {
  test::TestFolder folder;
  test::LogCapture log;
  test::EngineFixture f(folder.path().string());
  const std::string data = (folder.path() / "data").string();
  // Each format comes twice because the repeat is what tells "logged once" from "carried each
  // time": the two requests with format 9 must give one log line but two carried exceptions.
  for (std::int32_t format : {3, 3, 9, 9}) {
    f.engine->queueForTests(demodChunk("/dev8/demods/0/sample", 1, 2), wholeList(settingsOf(format, data)),
                            {"/dev8/demods/0/sample"});
  }
  f.drain();
  EXPECT_EQ(countOf(log.messages(), "The save engine does not write file format '3'."), 0u);
  EXPECT_EQ(countOf(log.messages(), "The save engine does not write file format '9'."), 1u);
  std::vector<std::string> carried;
  // Each call hands out one exception and the loop ends at the first null pointer, so the list
  // holds the failures in the order they are taken.
  while (auto pending = f.carrier.takePending()) {
    carried.push_back(failure([&] { std::rethrow_exception(pending); }));
  }
  EXPECT_THAT(carried, testing::ElementsAre("The save engine does not write file format '9'.",
                                            "The save engine does not write file format '9'."));
  EXPECT_EQ(f.engine->getInt("savedbytes"), 0);
  // Neither the skipped nor the failed format may leave a stream folder behind.
  EXPECT_FALSE(fs::exists(folder.path() / "data" / "engine" / "stream_000"));
  EXPECT_FALSE(f.engine->threw());
}

// The published folder and the saved bytes follow the stream; a changed
// directory moves the engine folder and starts the next stream.
TEST(SaveEngineTest, StreamsMoveOnAChangedDirectory) {
  test::TestFolder folder;
  test::EngineFixture f(folder.path().string());
  const std::string data = (folder.path() / "data").string();
  const std::string other = (folder.path() / "other").string();
  f.engine->queueForTests(demodChunk("/dev8/demods/0/sample", 1, 2), wholeList(settingsOf(0, data)),
                          {"/dev8/demods/0/sample"});
  f.drain();
  const fs::path first = folder.path() / "data" / "engine" / "stream_000" / "stream_00000.mat";
  EXPECT_EQ(f.engine->getString("directory"), first.parent_path().string());
  EXPECT_EQ(f.engine->getInt("savedbytes"), static_cast<std::int64_t>(fs::file_size(first)));

  // Only the directory differs from the first request, so the move and the new stream can have no
  // other cause.
  f.engine->queueForTests(demodChunk("/dev8/demods/0/sample", 3, 2), wholeList(settingsOf(0, other)));
  f.drain();
  // The stream number goes on from 000 to 001 in the new place, while the file number starts again
  // at 00000.
  const fs::path moved = folder.path() / "other" / "engine" / "stream_001" / "stream_00000.mat";
  EXPECT_TRUE(fs::is_regular_file(moved));
  EXPECT_EQ(f.engine->getString("directory"), moved.parent_path().string());
  EXPECT_EQ(f.engine->getInt("savedbytes"), static_cast<std::int64_t>(fs::file_size(moved)));
}

// A request list cut into two groups whose second fails: "savedbytes" shows
// what the first group saved, as the step's saved value is that of the last
// group saved before the failure.
TEST(SaveEngineTest, SavedBytesKeepTheLastGroupSavedBeforeAFailure) {
  test::TestFolder folder;
  test::LogCapture log;
  test::EngineFixture f(folder.path().string());
  const std::string data = (folder.path() / "data").string();
  // A regular file where the second group's folder would have to be made.
  const fs::path blocker = folder.path() / "blocker";
  std::ofstream(blocker.string()) << "x";
  // A request with `opens` set starts a segment with its settings; one without it only ends the
  // current segment. The list below opens at 0, before the first sample, then ends and reopens at
  // 3, so no sample falls between the two groups.
  const auto request = [](std::uint64_t at, bool opens, SaveSettings settings) {
    EngineSaveRequest r;
    r.boundaries = {{"dev8", at}};
    r.settingsFlag = opens;
    r.settings = std::move(settings);
    return r;
  };
  // Samples stamped 1 to 4: the first group holds 1 and 2, the second 3 and 4.
  f.engine->queueForTests(demodChunk("/dev8/demods/0/sample", 1, 4),
                          {request(0, true, settingsOf(0, data)), request(3, false, {}),
                           request(3, true, settingsOf(0, (blocker / "sub").string()))},
                          {"/dev8/demods/0/sample"});
  f.drain();
  const fs::path first = folder.path() / "data" / "engine" / "stream_000" / "stream_00000.mat";
  ASSERT_TRUE(fs::is_regular_file(first));
  // Proves that the second group was tried and failed. Without this check the size comparison
  // below would also hold if that group had never been reached.
  EXPECT_TRUE(f.carrier.takePending());
  EXPECT_EQ(f.engine->getInt("savedbytes"), static_cast<std::int64_t>(fs::file_size(first)));
}

// The file system's error is no library Exception: it leaves the work step
// and ends the engine, so the caller's next command reports it.
TEST(SaveEngineTest, AStreamFolderThatCannotBeMadeEndsTheEngineWithTheFileSystemError) {
  test::TestFolder folder;
  test::EngineFixture f(folder.path().string());
  const fs::path stream = folder.path() / "data" / "engine" / "stream_000";
  // Makes only the parent folder, so that the name stream_000 is still free for the link.
  fs::create_directories(stream.parent_path());
  // The link points to nothing: followed, the path does not exist, yet its name is taken, so no
  // directory can be made there.
  fs::create_symlink(folder.path() / "nowhere", stream);
  const SaveNodeMap nodes = test::demodChunk("/dev8/demods/0/sample", 1, 4);
  const SaveSettings csv = test::settingsOf(1, (folder.path() / "data").string());
  f.engine->queueForTests(nodes, test::wholeList(csv), {nodes.begin()->first});
  std::exception_ptr carried;
  // Polls the carrier for about 10 seconds at most. drain() does not fit here, as it finishes with
  // execute(), which is expected to throw once the engine has ended.
  for (int i = 0; i < 10000 && !(carried = f.carrier.takePending()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(carried);
  // Rethrowing always leaves the block by an exception. One of another type is not caught here and
  // fails the test, so the handler checks the type as well as the path.
  try {
    std::rethrow_exception(carried);
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), stream);
  }
  EXPECT_THROW(f.engine->execute(), Exception);
}

}  // namespace
}  // namespace qvn
