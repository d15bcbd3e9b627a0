/*
 * Checks how module type codes, names and front end kinds map to each other, and that createModule
 * turns a code into a module that is already running. A name goes through moduleTypeFromName to a
 * code, and the code selects the maker that builds the module from an exception carrier, a session
 * and two strings. Tests can add makers under new codes or replace those of built-in ones. A
 * running module is ended with requestStop and then join, before the carrier and session it was
 * given go away.
 */
#include "modules/factory/module_factory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/front_end_kind.hpp"
#include "modules/framework/test_module.hpp"
#include "session/client_session.hpp"
#include "support/connection_fakes.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

using test::failure;

// Lies outside the built-in codes 0 to 13. Further test types count up from it, so each
// registration has its own code.
constexpr ModuleType kTestType = 100;

// Holds what createModule takes by reference. Declare it before the modules, so that it is
// destroyed after them. The session gets a fake connection in place of a real one.
struct FactoryFixture {
  threading::ExceptionCarrier carrier{16};
  ClientSession session{
      "127.0.0.1", 8004,
      std::make_unique<test::FakeBlockingConnection>(std::make_shared<test::FakeScript>()), 6};
};

TEST(ModuleFactoryTest, NamesUnderBothFrontEndKinds) {
  // The position in the array is the type code, so the order matters.
  const char* names[] = {"sweep",
                         "zoomFFT",
                         "trigger",
                         "pllAdvisor",
                         "pidAdvisor",
                         "deviceSettings",
                         "precompensationAdvisor",
                         "saveEngine",
                         "awgModule",
                         "impedanceModule",
                         "multiDeviceSyncModule",
                         "scopeModule",
                         "dataAcquisitionModule",
                         "quantumAnalyzerModule"};
  for (ModuleType code = 0; code <= 13; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(moduleTypeName(code, kCFrontEnd), names[code]);
    EXPECT_EQ(moduleTypeFromName(names[code], kCFrontEnd), code);
    // Code 2 is the one whose name depends on the front end: "trigger" for C and "record" for
    // Python.
    if (code != 2) {
      EXPECT_EQ(moduleTypeName(code, kPythonFrontEnd), names[code]);
      EXPECT_EQ(moduleTypeFromName(names[code], kPythonFrontEnd), code);
    }
  }
  // "record" is accepted under both kinds, but "trigger" only under the C kind, as the first case
  // below shows.
  EXPECT_EQ(moduleTypeFromName("record", kCFrontEnd), 2);
  EXPECT_EQ(moduleTypeFromName("record", kPythonFrontEnd), 2);
  EXPECT_EQ(moduleTypeName(2, kPythonFrontEnd), "record");

  struct Case {
    const char* name;
    FrontEndKind kind;
  };
  // Besides the name of the other front end, these cover a wrong capital letter, an unknown
  // abbreviation and an empty name. The message quotes the name as it was given.
  for (const Case& c : {Case{"trigger", kPythonFrontEnd}, Case{"Sweep", kCFrontEnd},
                        Case{"DAQ", kCFrontEnd}, Case{"", kPythonFrontEnd}}) {
    EXPECT_EQ(failure([&] { moduleTypeFromName(c.name, c.kind); }),
              std::string("Unknown module type requested (") + c.name + ").");
  }
  // One past the last built-in code and one below the first. Looking up the name and creating a
  // module must fail with the same text.
  for (ModuleType code : {14, -1}) {
    const std::string message = "Unknown module type requested (" + std::to_string(code) + ").";
    EXPECT_EQ(failure([&] { moduleTypeName(code, kCFrontEnd); }), message);
    FactoryFixture f;
    EXPECT_EQ(failure([&] { createModule(code, f.carrier, f.session, "", ""); }), message);
  }
}

// The kind a fresh process keeps after two front ends recorded theirs.
TEST(ModuleFactoryDeathTest, FirstFrontEndToRecordItsKindWins) {
  // EXPECT_EXIT runs its block in a child process, so the recorded kind does not leak into other
  // tests. The result comes back as the exit code, 0 for success.
  EXPECT_EXIT(
      {
        recordFrontEndKind(kCFrontEnd);
        recordFrontEndKind(kPythonFrontEnd);
        std::exit(frontEndKind() == kCFrontEnd && moduleTypeFromName("trigger", frontEndKind()) == 2
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The reverse order shows that the first call decides, not a preference for one kind.
  EXPECT_EXIT(
      {
        recordFrontEndKind(kPythonFrontEnd);
        recordFrontEndKind(kCFrontEnd);
        std::exit(frontEndKind() == kPythonFrontEnd ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Without any recording, the kind is the C front end; the kind itself serves as the exit code.
  EXPECT_EXIT(std::exit(frontEndKind()), ::testing::ExitedWithCode(kCFrontEnd), "");
}

TEST(ModuleFactoryTest, ExtraTypeIsMadeByNameAndRuns) {
  registerModuleTypeForTests(
      kTestType, "testModule",
      [](threading::ExceptionCarrier& carrier, ClientSession& session, const std::string&,
         const std::string&) { return std::make_shared<test::TestModule>(carrier, session); });
  FactoryFixture f;
  // Looked up under the Python kind and named under the C kind: an added type has one name for
  // both.
  const ModuleType type = moduleTypeFromName("testModule", kPythonFrontEnd);
  EXPECT_EQ(type, kTestType);
  EXPECT_EQ(moduleTypeName(type, kCFrontEnd), "testModule");
  std::shared_ptr<CoreModule> module = createModule(type, f.carrier, f.session, "", "");
  // The module runs as soon as createModule returns, before execute is called.
  EXPECT_TRUE(module->isRunning());
  module->execute();
  EXPECT_FALSE(module->finished());
  module->setInt("type", 3);
  EXPECT_EQ(module->getInt("type"), 3);
  module->requestStop();
  module->join();
  EXPECT_FALSE(module->threw());
  // Code 12 is built in, so it cannot be registered as a new type; its maker can only be
  // exchanged, as the next test does.
  EXPECT_EQ(failure([] { registerModuleTypeForTests(12, "x", {}); }),
            "Module type 12 'x' is built in.");
}

TEST(ModuleFactoryTest, ReplacedBuiltInTypeIsMadeAndKeepsItsName) {
  const ModuleMaker maker = [](threading::ExceptionCarrier& carrier, ClientSession& session,
                               const std::string&, const std::string&) {
    return std::make_shared<test::TestModule>(carrier, session);
  };
  replaceModuleMakerForTests(12, maker);
  replaceModuleMakerForTests(2, maker);
  FactoryFixture f;
  // The list is built before the loop starts, so all three modules run side by side on one session
  // until they are stopped in turn.
  for (const std::shared_ptr<CoreModule>& module :
       {createModule(12, f.carrier, f.session, "", ""), createModule(2, f.carrier, f.session, "", ""),
        createRecorderModule(f.carrier, f.session, 1.0, 1, "", "")}) {
    EXPECT_TRUE(module->isRunning());
    module->requestStop();
    module->join();
  }
  // Replacing a maker changes what is built, not the names: code 2 is still "record" for Python.
  EXPECT_EQ(moduleTypeName(12, kCFrontEnd), "dataAcquisitionModule");
  EXPECT_EQ(moduleTypeName(2, kPythonFrontEnd), "record");
  // Only a known type can be replaced, and 14 is the first code past the built-in ones.
  EXPECT_EQ(failure([&] { replaceModuleMakerForTests(14, maker); }),
            "Unknown module type requested (14).");
}

// The save engine is the first built-in type with a class of its own.
TEST(ModuleFactoryTest, SaveEngineIsBuiltIn) {
  FactoryFixture f;
  test::TestFolder folder;
  std::shared_ptr<CoreModule> engine =
      createModule(7, f.carrier, f.session, folder.path().string(), "engine");
  EXPECT_TRUE(engine->isRunning());
  // The last argument of createModule is appended to the folder: the engine works in
  // <folder>/engine.
  EXPECT_EQ(engine->getString("directory"), (folder.path() / "engine").string());
  engine->requestStop();
  engine->join();
}

TEST(ModuleFactoryTest, AwgModuleIsBuiltIn) {
  FactoryFixture f;
  test::TestFolder folder;
  std::shared_ptr<CoreModule> awg =
      createModule(8, f.carrier, f.session, folder.path().string(), "");
  EXPECT_TRUE(awg->isRunning());
  // With an empty last argument the directory is the given folder itself. The awg/elf folder below
  // it must exist by the time createModule returns.
  EXPECT_EQ(awg->getString("directory"), folder.path().string());
  EXPECT_TRUE(boost::filesystem::is_directory(folder.path() / "awg" / "elf"));
  awg->requestStop();
  awg->join();
  EXPECT_FALSE(awg->threw());
}

TEST(ModuleFactoryTest, PrecompensationAdvisorIsBuiltIn) {
  FactoryFixture f;
  std::shared_ptr<CoreModule> advisor = createModule(6, f.carrier, f.session, "", "");
  EXPECT_TRUE(advisor->isRunning());
  // Both values are read without calling execute, so they are the state the advisor has after its
  // start.
  EXPECT_EQ(advisor->getInt("wave/input/length"), 1500);
  EXPECT_EQ(advisor->progress(), 0.5);
  advisor->requestStop();
  advisor->join();
  EXPECT_FALSE(advisor->threw());
}

TEST(ModuleFactoryTest, SweeperIsBuiltIn) {
  FactoryFixture f;
  std::shared_ptr<CoreModule> sweeper = createModule(0, f.carrier, f.session, "", "");
  // Pins the size of the sweeper's node list; adding or removing a listed node means changing this
  // number.
  EXPECT_EQ(sweeper->listNodes("sweep", 1).size(), 35u);
  sweeper->requestStop();
  sweeper->join();
}

TEST(ModuleFactoryTest, FailedConstructionOrStartLeavesNothing) {
  FactoryFixture f;
  registerModuleTypeForTests(kTestType + 1, "throwingModule",
                             [](threading::ExceptionCarrier&, ClientSession&, const std::string&,
                                const std::string&) -> std::shared_ptr<CoreModule> {
                               // The exception must leave createModule with its text unchanged.
                               throw std::runtime_error("constructor failed");
                             });
  EXPECT_EQ(failure([&] { createModule(kTestType + 1, f.carrier, f.session, "", ""); }),
            "constructor failed");

  // A module that is not its own shared owner cannot start.
  std::weak_ptr<void> made;
  registerModuleTypeForTests(kTestType + 2, "unstartable",
                             [&made](threading::ExceptionCarrier& carrier, ClientSession& session,
                                     const std::string&, const std::string&) {
                               // The shared pointer owns a holder, not the module, so the module's
                               // own weak reference is never set and shared_from_this throws
                               // std::bad_weak_ptr. The returned pointer uses the aliasing
                               // constructor: it points at the module but shares ownership of the
                               // holder.
                               auto holder = std::make_shared<std::unique_ptr<test::TestModule>>(
                                   std::make_unique<test::TestModule>(carrier, session));
                               made = holder;
                               return std::shared_ptr<CoreModule>(holder, holder->get());
                             });
  EXPECT_THROW(createModule(kTestType + 2, f.carrier, f.session, "", ""), std::bad_weak_ptr);
  // The weak pointer watches the holder, so its expiry proves that the failed createModule kept no
  // reference and the module was destroyed.
  EXPECT_TRUE(made.expired());
}

}  // namespace
}  // namespace qvn
