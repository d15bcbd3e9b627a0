/*
 * Drives modules through the API session, from creation by name or number through parameters,
 * execution and vectors to clearing and disconnecting. ModulesOnSimServer registers a test module
 * type, connects to the simulated server and gives access to the module behind a handle, so a test
 * can make its worker fail or stall. Errors thrown on a worker wait in a carrier shared by the
 * session's modules and come out at a later API call or at disconnect. The journal records what
 * happens to the connections, and failure() turns a call into its error message, empty if nothing
 * was thrown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/api_session.hpp"
#include "api/vector_from_typed_buffer.hpp"
#include "foundation/exception.hpp"
#include "foundation/front_end_kind.hpp"
#include "modules/framework/test_module.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::failure;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// createModule accepts either one: the name or this number.
constexpr ModuleType kTestType = 300;
const char* const kTestName = "apiTestModule";
const std::string kNoModule = "No module found for the handle specified.";

// An API session on the simulated server whose modules are test modules
// made through the factory's test seam.
struct ModulesOnSimServer {
  // Registers the type before connecting. The factory captures `this`, so the object must stay
  // where it is while modules can be made, and it reads joinLimitMs at each creation, so a changed
  // limit counts only for modules made afterwards.
  explicit ModulesOnSimServer(QVAPIVersion_enum level = QV_API_LEVEL_6) {
    registerModuleTypeForTests(kTestType, kTestName,
                               [this](threading::ExceptionCarrier& carrier, ClientSession& session,
                                      const std::string&, const std::string&) {
                                 return std::make_shared<test::TestModule>(carrier, session,
                                                                           joinLimitMs);
                               });
    on.connect(level);
  }
  // A destructor's body runs before the members are destroyed, so a worker that is still stalled
  // when a test ends early is let go while its module and session exist.
  ~ModulesOnSimServer() {
    for (test::TestModule* module : stalled) {
      module->releaseWorker();
    }
  }

  ModuleHandle create() { return on.api.createModule(kTestName); }
  // The handle is the module's address.
  static test::TestModule& moduleOf(ModuleHandle handle) {
    // The address is that of the CoreModule part, so it is cast to that type first and then down
    // to the test module. The handle must belong to a living module; dynamic_cast throws if the
    // module has another type.
    return dynamic_cast<test::TestModule&>(*reinterpret_cast<CoreModule*>(handle));
  }
  // Lets the module's worker thread fail and waits until its loop has
  // returned, so that the error is in the carrier.
  static void failWorker(ModuleHandle handle) {
    test::TestModule& module = moduleOf(handle);
    module.failWorker = true;
    // Both conditions are needed: threw() alone could be true while the loop is still on its way
    // out.
    const auto ended = [&] { return module.threw() && !module.isRunning(); };
    // The limit of 20 seconds turns a worker that never ends into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // ASSERT_TRUE needs a function that returns void, and it leaves only this helper, not the test
    // that called it.
    ASSERT_TRUE(ended());
  }

  test::ApiOnSimServer on;
  std::int64_t joinLimitMs = CoreModule::kJoinTimeoutMs;
  // Released before the session goes.
  std::vector<test::TestModule*> stalled;
};

TEST(ApiModules, EachModuleRunsOverASessionOfItsOwn) {
  ModulesOnSimServer f(QV_API_LEVEL_0);
  // `latest` moves on when a module's session opens its connection, so the main one is remembered
  // first.
  test::JournalConnection* main = f.on.latest;
  EXPECT_EQ(f.on.api.getApiLevel(), QV_API_LEVEL_0);
  const ModuleHandle first = f.create();
  EXPECT_NE(f.on.latest, main);
  // The module's connection has level 1 although the API itself was connected with level 0.
  EXPECT_EQ(f.on.latest->getApiLevel(), QV_API_LEVEL_1);
  EXPECT_TRUE(f.on.latest->isConnected());
  EXPECT_EQ(f.on.api.getModuleByHandle(first).get(), reinterpret_cast<CoreModule*>(first));
  EXPECT_TRUE(f.moduleOf(first).isRunning());

  // The same type by number; the two handles must still differ, as each call makes a new module.
  const ModuleHandle second = f.on.api.createModule(kTestType);
  EXPECT_NE(first, second);
  // The type of the argument selects the overload, hence the explicit int64_t and std::string.
  f.on.api.setModuleParameter(second, "type", std::int64_t{3});
  f.on.api.setModuleParameter(second, "duration", 2.5);
  f.on.api.setModuleParameter(second, "device", std::string("dev7"));
  EXPECT_EQ(f.on.api.moduleGetInt(second, "type"), 3);
  EXPECT_EQ(f.on.api.moduleGetDouble(second, "duration"), 2.5);
  EXPECT_EQ(f.on.api.moduleGetString(second, "device"), "dev7");
  EXPECT_EQ(f.on.api.moduleGetInt(first, "type"), 0) << "modules share nothing";
  // Execute leaves the module unfinished and finish ends it, so the two checks see both states.
  f.on.api.moduleExecute(second);
  EXPECT_FALSE(f.on.api.moduleFinished(second));
  f.on.api.moduleFinish(second);
  EXPECT_TRUE(f.on.api.moduleFinished(second));
  EXPECT_THAT(f.on.api.moduleListNodes(second, "save/*", 0),
              ElementsAre("/save/directory", "/save/filename"));
  EXPECT_THAT(f.on.api.moduleHelp(second, "device"), HasSubstr("The serial of the device"));

  // A second connect releases the modules with the old implementation.
  f.on.connect();
  EXPECT_EQ(failure([&] { f.on.api.moduleProgress(first); }), kNoModule);
}

TEST(ApiModules, NamesUnderTheCFrontEnd) {
  // Names are looked up by the kind of front end, so it is recorded and checked before the first
  // lookup.
  recordFrontEndKind(kCFrontEnd);
  ASSERT_EQ(frontEndKind(), kCFrontEnd);
  EXPECT_EQ(ApiSession::getModuleType("trigger"), ApiSession::getModuleType("record"));
  for (const char* name : {"nosuchModule", "Sweep", ""}) {
    try {
      ApiSession::getModuleType(name);
      ADD_FAILURE() << name;
    } catch (const ApiNotFoundException& e) {
      EXPECT_EQ(e.errorCode(), result::notFound);
      EXPECT_THAT(e.what(), HasSubstr(name));
    }
  }
  ModulesOnSimServer f;
  // A session opened for the module would add entries to the journal, so an unchanged size shows
  // that the name was refused first.
  const std::size_t made = f.on.journal->size();
  EXPECT_THROW(f.on.api.createModule("nosuchModule"), ApiNotFoundException);
  EXPECT_EQ(f.on.journal->size(), made) << "no session for an unknown name";
}

// The front-end kind is the process's, so the Python kind is shown in a
// child process.
TEST(ApiModulesDeathTest, PythonFrontEndRefusesTrigger) {
  // In this style the child starts the test binary anew and runs only this test, so it inherits
  // neither the front-end kind recorded by another test nor its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        recordFrontEndKind(kPythonFrontEnd);
        bool refused = false;
        try {
          ApiSession::getModuleType("trigger");
        } catch (const ApiNotFoundException& e) {
          // The child can report only its exit status, so the results are gathered in flags and 0
          // is returned if all of them hold.
          refused = e.errorCode() == result::notFound;
        }
        bool typeRead = false;
        {
          // Torn down before exit: the server and module threads must not
          // outlive the static objects they use.
          ModulesOnSimServer f;
          const ModuleHandle handle = f.create();
          typeRead = f.on.api.moduleGetInt(handle, "type") == 0;
        }
        std::exit(refused && ApiSession::getModuleType("record") == 2 && typeRead ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ApiModules, ClearReleasesTheModuleAndItsSession) {
  ModulesOnSimServer f;
  const ModuleHandle handle = f.create();
  // Drops the entries made by connecting and creating, so that only those of moduleClear remain.
  f.on.journal->clear();
  f.on.api.moduleClear(handle);
  EXPECT_THAT(*f.on.journal, ElementsAre("disconnect", "destroyed"));
  EXPECT_EQ(failure([&] { f.on.api.moduleClear(handle); }), kNoModule);
  try {
    // failure() hands back only the message, so the error code is read from another call.
    f.on.api.moduleClear(handle);
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), result::error);
  }
  // The setter has a message of its own that names the parameter, unlike the other calls on a
  // cleared handle.
  EXPECT_EQ(failure([&] { f.on.api.setModuleParameter(handle, "save/directory", "/tmp"); }),
            "Illegal module handle encountered in attempt to set parameter 'save/directory'.");
  EXPECT_EQ(failure([&] { f.on.api.moduleExecute(handle); }), kNoModule);
}

TEST(ApiModules, ThreadErrorSurfacesOnceAtTheNextCallOnAnyModule) {
  ModulesOnSimServer f;
  const ModuleHandle failing = f.create();
  const ModuleHandle other = f.create();
  // The error comes from one module and is raised by a call on the other, because the calls look
  // into the shared carrier and not at the module asked for.
  f.failWorker(failing);
  EXPECT_EQ(failure([&] { f.on.api.moduleProgress(other); }), test::TestModule::kWorkerFailure);
  // An empty message means that nothing was thrown: the first call took the error out of the
  // carrier.
  EXPECT_EQ(failure([&] { f.on.api.moduleProgress(other); }), "");

  // A setter hands the error on after the value was set.
  f.failWorker(other);
  EXPECT_EQ(failure([&] { f.on.api.setModuleParameter(other, "type", std::int64_t{5}); }),
            test::TestModule::kWorkerFailure);
  EXPECT_EQ(failure([&] { f.on.api.moduleGetInt(other, "type"); }), "");

  // Once joined, the stopped module is started again by execute.
  f.moduleOf(failing).join();
  // isStopped holds only after the join, though the worker's loop had already ended in failWorker.
  EXPECT_TRUE(f.moduleOf(failing).isStopped());
  f.on.api.moduleExecute(failing);
  EXPECT_TRUE(f.moduleOf(failing).isRunning());
  EXPECT_FALSE(f.on.api.moduleFinished(failing));
}

TEST(ApiModules, DisconnectLogsOneOfTheThreadErrors) {
  ModulesOnSimServer f;
  std::vector<ModuleHandle> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(f.create());
    // Waits for each worker in turn, so three errors are in the carrier before disconnect is
    // called.
    f.failWorker(handles.back());
  }
  {
    test::LogCapture log;
    f.on.api.disconnect();
    std::size_t childThread = 0;
    for (const std::string& message : log.messages()) {
      // rfind with position 0 matches only at the start of the message, which makes it a prefix
      // test.
      childThread += message.rfind("Child Thread ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(childThread, 1U);
    EXPECT_TRUE(
        log.contains("Child Thread Exception: " + std::string(test::TestModule::kWorkerFailure)));
  }
  // One entry for each of the three modules: a failed worker does not keep its session from being
  // released.
  EXPECT_EQ(std::count(f.on.journal->begin(), f.on.journal->end(), "destroyed"), 3);
  // After the reconnect an old handle must be reported as unknown. A worker error left in the
  // carrier would appear here in its place.
  f.on.api.ensureConnected();
  EXPECT_EQ(failure([&] { f.on.api.moduleProgress(handles[0]); }), kNoModule)
      << "the carrier was emptied";
}

TEST(ApiModules, ModuleThatWillNotStopFailsDisconnectBeforeTheMainConnectionGoes) {
  ModulesOnSimServer f;
  // Has to come before create, which hands the limit to the module. It is short so that the test
  // need not sit out the default join timeout.
  f.joinLimitMs = 200;
  const ModuleHandle handle = f.create();
  f.moduleOf(handle).stallWorker();
  // Noted for the fixture's destructor, which lets the worker go if the test ends before the
  // release below.
  f.stalled.push_back(&f.moduleOf(handle));
  EXPECT_THROW(f.on.api.disconnect(), threading::JoinTimeoutException);
  EXPECT_EQ(f.on.api.getDouble(test::kRate), 1000) << "the main connection stays";

  // With the worker released, the second disconnect can join it. The list is emptied first because
  // the module is gone afterwards and the fixture's destructor must not touch it.
  f.moduleOf(handle).releaseWorker();
  f.stalled.clear();
  f.on.api.disconnect();
  EXPECT_THROW(f.on.api.getDouble(test::kRate), Exception);
}

// A value without data counts as empty, so both forms compare equal to an empty vector.
std::vector<std::uint8_t> bytesOf(const CoreVectorData& value) {
  return value.data ? *value.data : std::vector<std::uint8_t>();
}

TEST(VectorFromTypedBuffer, CopiesCountElementsOfTheType) {
  struct Case {
    int code;
    std::uint32_t type;
    std::size_t elementSize;
  };
  // Code 6 is text and is stored as type 0 with elements of one byte; the other codes keep their
  // number as type.
  const Case cases[] = {{0, 0, 1}, {1, 1, 2}, {2, 2, 4}, {3, 3, 8}, {4, 4, 4},
                        {5, 5, 8}, {6, 0, 1}, {7, 7, 8}, {8, 8, 16}};
  // Unaligned on purpose: one byte into the buffer.
  std::vector<std::uint8_t> buffer(1 + 2 * 16);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // Gives the 33 bytes the values 1, 8, 15 up to 225, all different, so a copy from the wrong
    // offset cannot match.
    buffer[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    CoreVectorData value;
    vectorFromTypedBuffer(value, buffer.data() + 1, c.code, 2);
    EXPECT_EQ(value.elementType, c.type);
    EXPECT_EQ(bytesOf(value), std::vector<std::uint8_t>(buffer.begin() + 1,
                                                        buffer.begin() + 1 + 2 * c.elementSize));
    EXPECT_EQ(value.timestamp, 0U);
    CoreVectorData empty;
    // A null buffer is accepted with a count of 0, and the element type is set all the same.
    vectorFromTypedBuffer(empty, nullptr, c.code, 0);
    EXPECT_EQ(empty.elementType, c.type);
    EXPECT_TRUE(bytesOf(empty).empty());
  }
  CoreVectorData text;
  // The count alone sets the length, so the literal's terminating null is not taken along.
  vectorFromTypedBuffer(text, "abc", QV_VECTOR_ELEMENT_TYPE_ASCIIZ, 3);
  EXPECT_EQ(bytesOf(text), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  for (int code : {9, -1}) {
    CoreVectorData untouched;
    try {
      // Null buffer and count of 1000 together show that the code is refused before anything is
      // read.
      vectorFromTypedBuffer(untouched, nullptr, code, 1000);
      ADD_FAILURE() << code;
    } catch (const QVTypeMismatchException& e) {
      EXPECT_EQ(e.what(), "Unknown vector element type " + std::to_string(code));
    }
  }
}

TEST(ApiModules, VectorParametersOfEveryElementType) {
  ModulesOnSimServer f;
  const ModuleHandle handle = f.create();
  // Every array holds the values 1 and 2 in its own type, so one pair of checks serves all the
  // codes that can be read back. The order in `buffers` must follow the codes, which are used as
  // its index.
  const std::uint8_t bytes[] = {1, 2};
  const std::uint16_t shorts[] = {1, 2};
  const std::uint32_t ints[] = {1, 2};
  const std::uint64_t longs[] = {1, 2};
  const float floats[] = {1, 2};
  const double doubles[] = {1, 2};
  const char text[] = "\x01\x02";
  const std::complex<float> complexFloats[] = {{1, 0}, {2, 0}};
  const std::complex<double> complexDoubles[] = {{1, 0}, {2, 0}};
  const void* buffers[] = {bytes,   shorts, ints,          longs,         floats,
                           doubles, text,   complexFloats, complexDoubles};
  for (int code = 0; code <= 8; ++code) {
    SCOPED_TRACE(code);
    const double zero = 0;
    // Puts a single 0 into the parameter, so that the 1 and 2 read below can only come from this
    // round.
    f.on.api.setModuleParameter(handle, "vector", &zero, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 1);
    f.on.api.setModuleParameter(handle, "vector", buffers[code], code, 2);
    double got[2] = {};
    // Goes in as the buffer's size in bytes, not elements, and is passed by reference so that
    // getVector can change it.
    std::uint32_t size = sizeof(got);
    QVVectorElementType_enum type = QV_VECTOR_ELEMENT_TYPE_UINT8;
    std::uint32_t count = 0;
    const auto get = [&] { f.on.api.getVector(handle, "vector", got, size, type, count); };
    if (code == QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT ||
        code == QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
      // The module's real vector refuses complex elements at the next call.
      EXPECT_THAT(failure(get), HasSubstr("Cannot set a Vector of 'complex_"));
      continue;
    }
    get();
    // Whatever type was set, the values come back as doubles.
    EXPECT_EQ(type, QV_VECTOR_ELEMENT_TYPE_DOUBLE);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 2);
  }
  // The code is judged before the handle.
  EXPECT_EQ(failure([&] { f.on.api.setModuleParameter(handle + 1, "vector", bytes, 9, 2); }),
            "Unknown vector element type 9");
}

TEST(ApiModules, GetVectorReportsTheSizeItNeeds) {
  ModulesOnSimServer f;
  const ModuleHandle handle = f.create();
  const double values[] = {1.5, -2.5};
  f.on.api.setModuleParameter(handle, "vector", values, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 2);

  double got[2] = {};
  // Room for one double where two are stored. Count and type also start with wrong values, so the
  // checks below show that the failing call sets them.
  std::uint32_t size = 8;
  QVVectorElementType_enum type = QV_VECTOR_ELEMENT_TYPE_UINT8;
  std::uint32_t count = 7;
  try {
    f.on.api.getVector(handle, "vector", got, size, type, count);
    ADD_FAILURE() << "fitted";
  } catch (const ApiLengthException& e) {
    EXPECT_EQ(e.errorCode(), result::bufferTooSmall);
  }
  EXPECT_EQ(size, 16U);
  EXPECT_EQ(count, 0U);
  EXPECT_EQ(type, QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(got[0], 0) << "nothing copied";

  // Works unchanged because the failed call left the needed 16 in `size`, which is just what `got`
  // holds: ask, make room, ask again.
  f.on.api.getVector(handle, "vector", got, size, type, count);
  EXPECT_EQ(size, 16U);
  EXPECT_EQ(count, 2U);
  EXPECT_EQ(got[0], 1.5);
  EXPECT_EQ(got[1], -2.5);
}

}  // namespace
}  // namespace qvn
