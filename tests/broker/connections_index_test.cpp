/*
 * Exercises the index that leads a path, a device serial or a uid to the connections of the
 * kernels serving it. The fixture hands the index each connection together with a promise for that
 * kernel's end and keeps the fulfiller. A test adds kernels, routes devices or first path levels
 * to them, and then compares lookups. To end a kernel it fulfills the promise and runs the event
 * loop, since the index reacts only there. Watched connections report the moment of their
 * destruction, which makes the order of removal and shared ownership visible.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kj/async.h>

#include "broker/connections_index.hpp"
#include "support/connection_fakes.hpp"
#include "support/log_capture.hpp"

namespace qvn::broker {
namespace {

// Only the last byte differs, so uids sort by that number, and uidOf(1) prints as the zeros ending
// in 1 that the log test expects.
KernelUid uidOf(std::uint8_t last) {
  boost::uuids::uuid bytes{};
  bytes.data[15] = last;
  return KernelUid(bytes);
}

// A connection that tells, when destroyed, what the index still routes.
class WatchedConnection : public test::FakeAsyncConnection {
 public:
  WatchedConnection(std::shared_ptr<test::FakeScript> script, std::function<void()> onDestroy)
      : FakeAsyncConnection(std::move(script)), onDestroy_(std::move(onDestroy)) {}
  // The callback runs before the members and the base are destroyed. One that captures a test's
  // locals must have run by the end of the test body, because the fixture's index outlives those
  // locals.
  ~WatchedConnection() override { onDestroy_(); }

 private:
  std::function<void()> onDestroy_;
};

struct IndexFixture : ::testing::Test {
  // The kj members have destructors that may throw, so the implicit destructor would have a looser
  // exception specification than the one it overrides and would not compile.
  ~IndexFixture() noexcept override {}

  // Adds a kernel connection whose end the test triggers through ends[uid].
  AsyncClientConnection& add(const KernelUid& uid, std::function<void()> onDestroy = [] {}) {
    auto end = kj::newPromiseAndFulfiller<void>();
    endOf[toString(uid)] = end.fulfiller.get();
    // The list owns the fulfiller, which keeps the raw pointer in endOf valid. Adding a uid twice
    // points endOf at the later fulfiller.
    ends.push_back(kj::mv(end.fulfiller));
    auto connection = std::make_unique<WatchedConnection>(script, std::move(onDestroy));
    // Taken before the move. The reference dangles if the index turns the connection down, as it
    // does for a uid it already holds.
    AsyncClientConnection& kept = *connection;
    index.addConnection(uid, std::move(connection), kj::mv(end.promise));
    return kept;
  }
  std::vector<KernelUid> uidsFor(const char* path) {
    std::vector<KernelUid> uids;
    for (const auto& entry : index.connectionsForPath(NodePath(path))) {
      uids.push_back(entry.first);
    }
    return uids;
  }

  // Members are destroyed in reverse order: the index and its pending promises go first, while the
  // fulfillers, the wait scope and the loop still exist.
  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  std::shared_ptr<test::FakeScript> script = std::make_shared<test::FakeScript>();
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> ends;
  std::map<std::string, kj::PromiseFulfiller<void>*> endOf;
  ConnectionsIndex index;
  const KernelUid a = uidOf(1);
  const KernelUid b = uidOf(2);
  const KernelUid c = uidOf(3);
};

TEST_F(IndexFixture, PathsFindTheKernelsOfTheirFirstLevel) {
  AsyncClientConnection& connA = add(a);
  add(b);
  AsyncClientConnection& connC = add(c);
  index.routeDevice(DeviceSerial("dev1"), a);
  index.routeDevice(DeviceSerial("DEV2"), a);
  index.routeDevice(DeviceSerial("3"), b);
  index.routePath("qv", c);

  struct Row {
    const char* path;
    std::vector<KernelUid> kernels;
  };
  // Kernel a owns dev1 and dev2 but is listed once for /dev*. The serial "3" is reached as dev3,
  // and /dev without a wildcard is no prefix match.
  const std::vector<Row> rows = {
      {"/dev*/demods/0/sample", {a, b}},
      {"/dev1/demods/0/sample", {a}},
      {"/dev3", {b}},
      {"/qv/about/revision", {c}},
      {"/", {a, b, c}},
      {"/*", {a, b, c}},
      {"/dev9/demods/0/sample", {}},
      {"/dev", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(uidsFor(row.path), row.kernels) << row.path;
  }
  EXPECT_EQ(index.connectionForDevice(DeviceSerial("dev2")).get(), &connA);
  EXPECT_EQ(index.connectionForDevice(DeviceSerial("dev9")), nullptr);
  EXPECT_EQ(index.findConnection(c).get(), &connC);
  EXPECT_EQ(index.findConnection(uidOf(9)), nullptr);
  EXPECT_EQ(index.all().size(), 3u);
}

TEST_F(IndexFixture, ARouteToAnUnknownKernelIsOnlyLogged) {
  test::LogCapture log(logging::debug);
  index.routePath("qv", a);
  EXPECT_TRUE(log.contains("Cannot route requests for qv to 00000000-0000-0000-0000-000000000001."
                           " There's no kernel with such id."));
  EXPECT_TRUE(uidsFor("/qv/about").empty());

  // Once both kernels are known, the later route for the same level replaces the earlier one.
  add(a);
  add(b);
  index.routePath("qv", a);
  index.routePath("qv", b);
  EXPECT_EQ(uidsFor("/qv/about"), std::vector<KernelUid>{b});
}

TEST_F(IndexFixture, ASecondConnectionForAnOwnedKernelIsDestroyedAtOnce) {
  AsyncClientConnection& first = add(a);
  bool secondGone = false;
  add(a, [&secondGone] { secondGone = true; });
  EXPECT_TRUE(secondGone);
  ASSERT_EQ(index.all().size(), 1u);
  EXPECT_EQ(index.all().front().get(), &first);
  EXPECT_EQ(index.findConnection(a).get(), &first);
}

TEST_F(IndexFixture, AKernelsEndRemovesItsRoutesBeforeItsConnection) {
  // The placeholder uid tells a callback that never ran from one that found no routes.
  std::vector<KernelUid> routedWhenDestroyed{uidOf(99)};
  add(a, [&] { routedWhenDestroyed = uidsFor("/*"); });
  add(b);
  index.routePath("qv", a);
  index.routeDevice(DeviceSerial("dev1234"), a);
  index.routeDevice(DeviceSerial("dev5"), b);

  endOf[toString(a)]->fulfill();
  // Fulfilling only schedules the removal; running the loop carries it out.
  waitScope.poll();

  EXPECT_EQ(routedWhenDestroyed, std::vector<KernelUid>{b});
  EXPECT_TRUE(uidsFor("/qv/about/revision").empty());
  EXPECT_EQ(index.connectionForDevice(DeviceSerial("dev1234")), nullptr);
  EXPECT_EQ(index.findConnection(a), nullptr);
  EXPECT_EQ(index.all().size(), 1u);
  EXPECT_EQ(uidsFor("/dev5/x"), std::vector<KernelUid>{b});

  // A kernel that comes back under the same uid is routed afresh.
  add(a);
  index.routeDevice(DeviceSerial("dev1234"), a);
  EXPECT_EQ(uidsFor("/dev1234/x"), std::vector<KernelUid>{a});
}

TEST_F(IndexFixture, AConnectionHandedOutOutlivesItsKernelsEndUntilLetGo) {
  bool destroyed = false;
  add(a, [&destroyed] { destroyed = true; });
  index.routeDevice(DeviceSerial("dev1"), a);
  // This handle shares ownership, so removal from the index alone cannot destroy the connection.
  KernelConnection held = index.connectionForDevice(DeviceSerial("dev1"));

  endOf[toString(a)]->fulfill();
  waitScope.poll();
  EXPECT_EQ(index.findConnection(a), nullptr);
  EXPECT_TRUE(index.all().empty());
  EXPECT_FALSE(destroyed) << "a pending request still uses it";

  held.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace qvn::broker
