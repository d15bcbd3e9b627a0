/*
 * Drives ApiSession through connecting, falling back, reconnecting, disconnecting and destruction,
 * and checks the order in which it handles its implementations. The connection tests use the
 * fixture, whose maker hands out connections that write to a shared journal, readable even after a
 * connection is gone. Where the implementation must survive, they read the calls of the latest
 * connection, which the fixture's connect clears once it has succeeded. The last tests need no
 * server.
 */
#include "api/api_session.hpp"

#include <functional>

#include "api/api_fixture.hpp"
#include "foundation/exception.hpp"
#include "foundation/version.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kTooOld =
    "The Data Server version is below 0.0.15729. Please update the Quorvane Data Server.";

struct RevisionCase {
  std::uint32_t revision;
  bool accepted;
};

// The hello already refuses servers below 0.0.27000, so the revision node
// is answered apart from the hello here.
TEST(ApiSessionConnect, RefusesBinaryMessageServersWhoseRevisionNodeIsTooOld) {
  const RevisionCase cases[] = {
      {15728, false},       {15729, true},
      {100000, true},       // 0.1.0
      {10000000, true},     // 1.0.0
      {1000000000, false},  // the major number wraps to 0: 0.0.0
  };
  for (const RevisionCase& c : cases) {
    SCOPED_TRACE(c.revision);
    // A fresh fixture keeps the journal to this case's entries. The revision must be set before
    // connect, as the maker copies it into the new connection.
    test::ApiOnSimServer on;
    on.revision = c.revision;
    if (c.accepted) {
      on.connect();
      EXPECT_EQ(on.api.getInt("/qv/about/revision"), c.revision);
      continue;
    }
    try {
      on.connect();
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), kTooOld);
      EXPECT_EQ(e.errorCode(), result::error);
    }
    // The refused implementation stays installed and connected.
    EXPECT_EQ(on.api.getApiLevel(), QV_API_LEVEL_6);
    EXPECT_THAT(*on.journal, ElementsAre("made", "connect"));
  }
}

// Too old for the hello, or silent: the binary-message attempt fails and the
// automatic connection falls back to the broker.
TEST(ApiSessionConnect, FallbackReachesTheBroker) {
  simserver::SimServerOptions tooOld;
  tooOld.revision = 15728;
  simserver::SimServerOptions wrapped;
  wrapped.revision = 1000000000;
  simserver::SimServerOptions silent;
  silent.faults.silent = true;
  for (const auto& options : {tooOld, wrapped, silent}) {
    // With false the broker's maker throws its own text, so finding that text below proves that
    // the fallback got as far as the broker.
    test::ApiOnSimServer on(options, false);
    // Takes effect although the session already exists, because the maker reads helloLimit when a
    // connection is made. The default would let the silent server cost up to 10 seconds.
    on.helloLimit = std::chrono::milliseconds(100);
    try {
      on.connect();
      ADD_FAILURE() << "connected";
    } catch (const QVAPIException& e) {
      EXPECT_THAT(e.what(), HasSubstr("No broker in this test."));
    }
  }
}

TEST(ApiSessionConnect, SecondConnectReleasesTheFirstImplementationBeforeConnecting) {
  test::ApiOnSimServer on;
  on.connect();
  on.connect();
  // The second connection is made while the first still exists; the first is then disconnected and
  // destroyed before the second connects, so the two are never connected together.
  EXPECT_THAT(*on.journal,
              ElementsAre("made", "connect", "made", "disconnect", "destroyed", "connect"));
  EXPECT_EQ(on.api.getDouble("/dev2345/demods/0/rate"), 1000);
}

TEST(ApiSessionLifecycle, DisconnectKeepsTheImplementationForEnsureConnected) {
  test::ApiOnSimServer on;
  on.connect();
  on.api.disconnect();
  on.api.disconnect();
  EXPECT_THAT(on.latest->calls, ElementsAre("disconnect")) << "the second does nothing";
  // latest is a raw pointer, so this relies on the session still holding the connection after
  // disconnect.
  EXPECT_FALSE(on.latest->isConnected());
  on.api.ensureConnected();
  on.api.ensureConnected();
  EXPECT_THAT(on.latest->calls, ElementsAre("disconnect", "connect"));
  EXPECT_EQ(on.api.getDouble("/dev2345/demods/0/rate"), 1000);
  EXPECT_EQ(on.api.host(), "127.0.0.1");
}

TEST(ApiSessionLifecycle, DestructionDisconnectsAndReleases) {
  test::ApiOnSimServer on;
  {
    // The fixture's own session never connects, so the journal holds the inner session's entries
    // alone. latest is not used afterwards, as its connection is destroyed by then.
    ApiSession api(on.makers());
    api.connect("127.0.0.1", on.server.port(), QV_API_LEVEL_6, "");
  }
  EXPECT_THAT(*on.journal, ElementsAre("made", "connect", "disconnect", "destroyed"));
}

TEST(ApiSessionLifecycle, WithoutImplementationOperationsFailAsNotConnected) {
  ApiSession api;
  // The missing implementation must be reported ahead of any complaint about the arguments, such
  // as a null data pointer or a module that was never created.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"ensureConnected", [&] { api.ensureConnected(); }},
      {"getApiLevel", [&] { api.getApiLevel(); }},
      {"host", [&] { api.host(); }},
      {"getDouble", [&] { api.getDouble("/dev1/a"); }},
      {"listNodes", [&] { api.listNodes("/dev1", 0); }},
      {"help", [&] { api.help("/dev1"); }},
      {"setVector", [&] { api.setVector("/dev1/*", nullptr, QV_VECTOR_ELEMENT_TYPE_UINT8, 0); }},
      {"poll", [&] { api.poll(0.1, 10, 0); }},
      {"sync", [&] { api.sync(); }},
      // Modules: there is no registry to touch.
      {"createModule", [&] { api.createModule("sweep"); }},
      {"createModule by code", [&] { api.createModule(0); }},
      {"moduleProgress", [&] { api.moduleProgress(1); }},
      {"moduleClear", [&] { api.moduleClear(1); }},
      {"setModuleParameter", [&] { api.setModuleParameter(1, "save/directory", "/tmp"); }},
      {"setModuleParameter vector",
       [&] { api.setModuleParameter(1, "vector", nullptr, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 0); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    try {
      operation();
      ADD_FAILURE() << "no error";
    } catch (const ApiConnectionException& e) {
      EXPECT_EQ(e.errorCode(), result::connectionInvalid);
      EXPECT_THAT(e.what(), HasSubstr("The session is not connected."));
    }
  }
  EXPECT_NO_THROW(api.disconnect());
}

TEST(ApiSessionLifecycle, NeverConnectedSessionIsDestroyedQuietly) {
  // Must exist before the session, whose inner block ends before the log is searched.
  test::LogCapture log(logging::trace);
  { ApiSession api; }
  EXPECT_FALSE(log.contains("ApiSession dtor"));
}

TEST(ApiSessionInfo, VersionAndRevisionAreTheLibrarys) {
  const Version own = Version::current();
  // The text carries major and minor only, while the revision must turn back into the whole
  // version.
  EXPECT_EQ(ApiSession::version(), std::to_string(own.major) + "." + std::to_string(own.minor));
  EXPECT_EQ(Version::fromRevision(ApiSession::revision()), own);
}

}  // namespace
}  // namespace qvn
