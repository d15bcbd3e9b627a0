/*
 * Checks that a module's public calls run one at a time across threads yet may nest on one thread,
 * and that a pointer repository knows its blocks and frees what is left at its end. The probe
 * module supplies the operations behind the public calls and counts how many overlap. In the
 * repository tests the repository lives in an inner block, because its leak message appears on
 * destruction and the log is compared after that.
 */
#include "modules/framework/core_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/framework/pointer_repository.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

// Implements every operation trivially; doExecute counts how many run at
// once, doGetInt calls the public get on itself, doFinish throws.
class ProbeModule : public CoreModule {
 public:
  explicit ProbeModule(threading::ExceptionCarrier& carrier) : CoreModule("probe", carrier) {}

  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> executions{0};

 private:
  void doExecute() override {
    // If two calls overlapped, the second would get 2 here and mostInside would stay at 2; with
    // proper locking it does not pass 1.
    const int now = ++inside;
    if (now > mostInside) {
      mostInside = now;
    }
    // Stretches the call so that two threads started together would overlap if nothing kept them
    // apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++executions;
    --inside;
  }
  void doTrigger() override {}
  void doFinish() override { throw std::runtime_error("finish failed"); }
  bool doFinished() override { return true; }
  double doProgress() override { return 0.5; }
  bool doChangedSince(std::uint64_t&) override { return false; }
  void doSubscribe(const std::string&) override {}
  void doUnsubscribe(const std::string&) override {}
  std::vector<std::string> doListNodes(const std::string&, std::uint32_t) override { return {}; }
  std::string doListNodesJSON(const std::string&, std::uint32_t) override { return "{}"; }
  void doSet(const std::string&, const CoreVectorData&) override {}
  void doSet(const std::string&, std::complex<double>) override {}
  void doSet(const std::string&, double) override {}
  void doSet(const std::string&, std::int64_t) override {}
  void doSet(const std::string&, const std::string&) override {}
  PathNodeMap doGet(const std::string&) override { return {}; }
  // Calls the public get from inside a public call, so the same thread locks twice; a plain mutex
  // would hang here. The map is empty, so the result is 0 + 42.
  std::int64_t doGetInt(const std::string& path) override {
    return static_cast<std::int64_t>(get(path).size()) + 42;
  }
  double doGetDouble(const std::string&) override { return 0; }
  std::complex<double> doGetComplex(const std::string&) override { return {}; }
  std::string doGetString(const std::string&) override { return ""; }
  CoreVectorData doGetVector(const std::string&) override { return {}; }
  void doSave(const std::string&) override {}
  void doSaveResults(const PathNodeMap&, const std::string&, const SaveSettings&,
                     const DeviceType&) override {}
  void doRead(PathNodeMap&) override {}
  void doReadForIteration(const std::string&) override {}
  void doSelectNextNode(std::string&, int&, std::uint64_t&) override {}
  // Hands out a reference, so the entry has to be a member that lives as long as the module.
  const NodeEntry& doCurrentNode() override { return entry_; }
  PointerRepository& doGetPointerRepository() override { return repository_; }

  NodeEntry entry_{"/x", nullptr};
  PointerRepository repository_;
};

TEST(CoreModuleTest, PublicCallsSerialiseAndNest) {
  threading::ExceptionCarrier carrier(16);
  auto module = std::make_shared<ProbeModule>(carrier);
  module->start();

  // A call made inside another on the same thread does not block.
  EXPECT_EQ(module->getInt("x"), 42);

  // A throwing operation leaves the mutex free for another thread.
  EXPECT_THROW(module->finish(), std::runtime_error);
  // Has to be another thread: this one could enter again even if the throwing finish had left the
  // mutex locked, and the fault would go unnoticed.
  std::thread other([&] { EXPECT_DOUBLE_EQ(module->progress(), 0.5); });
  other.join();

  std::thread first([&] { module->execute(); });
  std::thread second([&] { module->execute(); });
  first.join();
  second.join();
  // Both calls ran, so the maximum of 1 below means that they took turns and not that one was
  // dropped.
  EXPECT_EQ(module->executions, 2);
  EXPECT_EQ(module->mostInside, 1);
  EXPECT_EQ(module->currentNode().first, "/x");

  module->requestStop();
  module->join();
  EXPECT_TRUE(module->isStopped());
  EXPECT_FALSE(module->threw());
}

TEST(PointerRepositoryTest, TracksBlocksAndFreesLeftoversOnce) {
  test::LogCapture log(logging::info);
  {
    PointerRepository repository;
    void* a = repository.allocate(16);
    // A block of size zero is tracked like any other and can be reallocated later.
    void* b = repository.allocate(0);
    EXPECT_TRUE(repository.contains(a));
    repository.deallocate(a);
    EXPECT_FALSE(repository.contains(a));
    // Freeing a block twice and freeing null get the same refusal, since neither address is on
    // record.
    for (void* bad : {a, static_cast<void*>(nullptr)}) {
      try {
        repository.deallocate(bad);
        FAIL() << "untracked pointer freed";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Attempt to free untracked memory.");
      }
    }
    EXPECT_THROW(repository.reallocate(a, 8), Exception);
    // The new block takes the place of b in the records, so the count does not grow.
    void* c = repository.reallocate(b, 32);
    EXPECT_TRUE(repository.contains(c));
    // With c these two make the three leftovers of the message; a is already freed.
    repository.allocate(1);
    repository.allocate(2);
    EXPECT_FALSE(log.contains("Memory leak"));
  }
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Memory leak detected: 3 pointers are still in repository on "
                                     "lifecycle end. They will be forcibly freed."});
}

// Each refusal leaves the one held block recorded and records nothing new.
TEST(PointerRepositoryTest, RefusalsChangeNothing) {
  // Each call gets a fresh repository with one held block. The double free allocates its own
  // block, so the held one is not involved, and the unknown pointer lies one byte inside the held
  // block, which shows that an address must match the start of a block exactly.
  const struct {
    const char* name;
    std::function<void(PointerRepository&, void* held)> call;
    bool untracked;  // else out of memory
  } cases[] = {
      {"null", [](PointerRepository& r, void*) { r.deallocate(nullptr); }, true},
      {"double free",
       [](PointerRepository& r, void*) {
         void* once = r.allocate(8);
         r.deallocate(once);
         r.deallocate(once);
       },
       true},
      {"reallocating an unknown pointer",
       [](PointerRepository& r, void* held) {
         r.reallocate(static_cast<char*>(held) + 1, 64);
       },
       true},
      {"beyond the largest object",
       [](PointerRepository& r, void*) { r.allocate(std::uint64_t{1} << 63); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log(logging::info);
    {
      PointerRepository repository;
      void* held = repository.allocate(16);
      if (c.untracked) {
        try {
          c.call(repository, held);
          FAIL() << "accepted";
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Attempt to free untracked memory.");
        }
      } else {
        // The size asked for is 2^63 bytes, one more than the largest object a 64-bit platform
        // allows, so the allocation fails and must not be recorded.
        EXPECT_THROW(c.call(repository, held), std::bad_alloc);
      }
      EXPECT_TRUE(repository.contains(held));
    }
    // The count of 1 is the held block alone; a record left by a refused call would raise it.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Memory leak detected: 1 pointers are still in repository "
                                       "on lifecycle end. They will be forcibly freed."});
  }
}

}  // namespace
}  // namespace qvn
