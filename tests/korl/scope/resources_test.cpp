/*
 * Exercises the tree of scopes that holds a program's names, from the static scope with the
 * predefined constants through the global scope to nested children. The fixture wires a static
 * scope with a warning recorder under a global scope, and the tests add names, read and write them
 * from inner scopes and compare the exact failure texts. Register numbers, label numbers and
 * random numbers belong to the thread and restart when a GlobalResources is created, so the
 * expected numbers depend on the order of calls within a test. Further tests cover function
 * overloads, return values, the printed dump and two threads working at once.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/random_engine.hpp"
#include "korl/scope/resources.hpp"

namespace qvn::korl {
namespace {

// The catalogue text a call fails with, or "ok".
std::string failure(const std::function<void()>& call) {
  // Just ResourcesException is turned into text. Another exception type passes through and fails
  // the test, which is why the bad_weak_ptr case further down uses EXPECT_THROW instead.
  try {
    call();
    return "ok";
  } catch (const ResourcesException& e) {
    return e.what();
  }
}

class ResourcesTest : public ::testing::Test {
 protected:
  // The member initialisers have run by now, so the global scope already exists when the constants
  // are added. It still sees them, because it shares this static scope object and holds no
  // snapshot of it.
  ResourcesTest() {
    AWGCompilerConfig config;
    config.deviceType = AwgDeviceType::plxli;
    staticScope->addPredefinedConstants(config, getDeviceConstants(AwgDeviceType::plxli));
  }

  // Declared before the static scope because that scope's callback appends here: members are built
  // in this order and destroyed in reverse, so the vector outlives the callback.
  std::vector<std::string> warnings;
  std::shared_ptr<StaticResources> staticScope = std::make_shared<StaticResources>(
      [this](const std::string& text) { warnings.push_back(text); });
  // Creating this restarts the thread's counters, so a test's first var gets register 1 and its
  // first label number 0, whatever ran before on the same thread.
  std::shared_ptr<GlobalResources> global = std::make_shared<GlobalResources>(staticScope);
};

TEST_F(ResourcesTest, DefinitionsShadowOuterScopesButNeverRepeatInOne) {
  global->addConstValue("x", 1, value_kind::none);
  auto child = global->createChild("if-args");
  EXPECT_EQ(child->name, "global:if-args");
  EXPECT_EQ(child->staticScope, staticScope);
  // The same name may be defined again one level down. The child then reads 2 while the global
  // scope keeps 1.
  child->addConstValue("x", 2, value_kind::none);
  EXPECT_EQ(child->getConst("x", true).value.toDouble(), 2);
  EXPECT_EQ(global->getConst("x", true).value.toDouble(), 1);
  const std::string defined = "tried to define 'x' but it is already defined";
  // A repeated name is refused even when its type differs: x is a const here and the new
  // definition a cvar.
  EXPECT_EQ(failure([&] { child->addCvar("x", value_kind::none); }), defined);
  EXPECT_EQ(failure([&] { global->addString("x", value_kind::none); }), defined);
  // Shadowing stops at the static scope: a predefined name such as M_PI or true is refused in a
  // child as well as in the global scope.
  EXPECT_EQ(failure([&] { child->addVar("M_PI", value_kind::none); }),
            "tried to define 'M_PI' but it is already defined");
  EXPECT_EQ(failure([&] { global->addConst("true", value_kind::none); }),
            "tried to define 'true' but it is already defined");
  // The refused var took no register.
  global->addVar("v", value_kind::none);
  EXPECT_EQ(global->getRegister("v"), 1);
  EXPECT_TRUE(child->exists("M_PI"));
  // isDefined does not find the parent's v, whereas exists walks outward and does.
  EXPECT_FALSE(child->isDefined("v"));
  EXPECT_TRUE(child->exists("v"));
  EXPECT_FALSE(child->exists("nothing"));
}

TEST_F(ResourcesTest, RegistersAndLabelsCountPerCompilationAndThread) {
  // A var of kind arg counts as initialised from the start, since the caller supplies its value; a
  // plain var must be written first.
  global->addVar("a", value_kind::none);
  global->addVar("b", value_kind::arg);
  EXPECT_EQ(global->lookup("a")->reg, 1);
  EXPECT_EQ(global->lookup("b")->reg, 2);
  EXPECT_FALSE(global->lookup("a")->initialised);
  EXPECT_TRUE(global->lookup("b")->initialised);
  EXPECT_EQ(Resources::makeLabel(""), "label0");
  // One counter serves labels of different prefixes, so start gets number 1 although it is the
  // first label with that prefix.
  EXPECT_EQ(Resources::makeLabel("start"), "start1");

  // The other thread creates its own global scope, which restarts that thread's counters and
  // leaves this one's alone: c gets 1 there and the next number is 2. Joining before the vector is
  // read makes its contents visible here. This thread has handed out 1 and 2 and so goes on with
  // 3.
  std::vector<std::int32_t> otherThread;
  std::thread([&otherThread, this] {
    auto other = std::make_shared<GlobalResources>(staticScope);
    other->addVar("c", value_kind::none);
    otherThread = {other->lookup("c")->reg, Resources::nextRegister()};
  }).join();
  EXPECT_EQ(otherThread, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(Resources::nextRegister(), 3);

  // This must be the first draw since the fixture created its global scope. Creating another one
  // reseeds the engine, so the first draw after it gives the same number.
  const auto first = randomEngine()();
  auto again = std::make_shared<GlobalResources>(staticScope);
  EXPECT_EQ(Resources::nextRegister(), 1);
  EXPECT_EQ(Resources::makeLabel("x"), "x0");
  EXPECT_EQ(randomEngine()(), first);
}

// The flag given to getConst, getCvar, getWave and getString asks for an initialised entry.
// Without it an unwritten const reads as 0, but a wrong type or an unknown name still fails.
TEST_F(ResourcesTest, ReadsAndWritesCheckTypeInitialisationAndControlScopes) {
  global->addConst("c", value_kind::none);
  global->addCvar("cv", value_kind::none);
  global->addString("s", value_kind::none);
  global->addWave("w", "wave7");
  global->addVar("v", value_kind::none);
  EXPECT_EQ(failure([&] { global->getConst("c", true); }),
            "tried to access uninitialized variable 'c'");
  EXPECT_EQ(global->getConst("c", false).value.toInt(), 0);
  // The text speaks of writing although this is a read; the same wording serves both directions.
  EXPECT_EQ(failure([&] { global->getConst("s", false); }), "type mismatch, can't write const to string");
  EXPECT_EQ(failure([&] { global->getCvar("c", false); }), "type mismatch, can't write CVAR to const");
  EXPECT_EQ(failure([&] { global->getConst("none", false); }),
            "tried to access uninitialized variable 'none'");
  EXPECT_EQ(failure([&] { global->getVarType("none"); }), "tried to access unknown variable 'none'");
  EXPECT_EQ(global->getVarType("w"), var_type::wave);
  EXPECT_EQ(global->getWave("w", true).value.toString(), "wave7");
  EXPECT_EQ(failure([&] { global->checkVarReadable("v"); }),
            "tried to access uninitialized variable 'v'");
  global->markVarInitialised("v");
  EXPECT_EQ(failure([&] { global->checkVarReadable("v"); }), "ok");
  global->setString("s", "text", value_kind::none);
  // Being initialised is not enough here: the string was just set, yet it cannot be read as a var.
  EXPECT_EQ(failure([&] { global->checkVarReadable("s"); }), "type mismatch, can't read string as var");
  EXPECT_EQ(global->getString("s", true).value.toString(), "text");
  EXPECT_EQ(failure([&] { global->markVarInitialised("s"); }), "type mismatch, can't write var to string");

  // The last argument forces the write. Without it a const takes one value: 4 goes in because c is
  // still unwritten, 5 is then refused, and the forced call below replaces the 4.
  global->setConst("c", 4, value_kind::boolean, false);
  const EvalResultValue c = global->getConst("c", true);
  EXPECT_EQ(c.value.toDouble(), 4);
  EXPECT_EQ(c.kind, value_kind::boolean);
  EXPECT_EQ(c.reg, -1);
  EXPECT_EQ(failure([&] { global->setConst("c", 5, value_kind::none, false); }),
            "tried to modify const value");
  global->setConst("c", 5, value_kind::none, true);
  EXPECT_EQ(failure([&] { global->setConst("M_PI", 3, value_kind::none, false); }),
            "tried to modify const value");
  EXPECT_EQ(failure([&] { global->setCvar("s", 1, value_kind::none); }),
            "type mismatch, can't write cvar to string");
  EXPECT_EQ(failure([&] { global->setWave("gone", "x", value_kind::none); }),
            "tried to access uninitialized variable 'gone'");

  // Through a lookahead scope the write keeps the value but initialises.
  global->addCvar("late", value_kind::none);
  auto inspected = global->createChild("if-else");
  inspected->lookahead = true;
  inspected->setCvar("late", 9, value_kind::none);
  EXPECT_EQ(global->lookup("late")->value.toInt(), 0);
  EXPECT_TRUE(global->lookup("late")->initialised);
  EXPECT_TRUE(inspected->lookup("late")->viaLookahead);
  // The mark tells how a lookup reached the entry, not what the entry is. A scope below the
  // lookahead scope gets it too, while looking up the same cv from the global scope shows it
  // cleared.
  EXPECT_TRUE(inspected->createChild("deeper")->lookup("cv")->viaLookahead);
  EXPECT_FALSE(global->lookup("cv")->viaLookahead);
  // Through a loop the write fails before any value test.
  auto loop = global->createChild("while");
  loop->markScope(scope_kind::Loop);
  // c is already initialised, so outside the loop this write would fail with the text about
  // modifying a const value. The loop text shows which test comes first.
  EXPECT_EQ(failure([&] { loop->setConst("c", 1, value_kind::none, false); }),
            "can't modify a const variable depending on a var or inside of a repeat loop");
  EXPECT_EQ(failure([&] { loop->setCvar("cv", 1, value_kind::none); }),
            "can't modify a cvar variable depending on a var or inside of a repeat loop");
  // Declaring the cvar inside the loop scope does not help, because the search starts at the loop
  // itself and counts it as crossed.
  loop->addCvar("own", value_kind::none);
  EXPECT_EQ(failure([&] { loop->setCvar("own", 1, value_kind::none); }),
            "can't modify a cvar variable depending on a var or inside of a repeat loop");
  EXPECT_FALSE(global->crossesControlScope("cv"));
  EXPECT_TRUE(loop->crossesControlScope("nowhere"));

  // The first mark sets the kind. A second one gives LoopedBranch, even for two branches without a
  // loop.
  const std::pair<std::vector<ScopeKind>, ScopeKind> marks[] = {
      {{scope_kind::Loop}, scope_kind::Loop},
      {{scope_kind::Loop, scope_kind::Branch}, scope_kind::LoopedBranch},
      {{scope_kind::Branch, scope_kind::Branch}, scope_kind::LoopedBranch},
  };
  for (const auto& [sequence, result] : marks) {
    auto scope = global->createChild("m");
    for (ScopeKind kind : sequence) scope->markScope(kind);
    EXPECT_EQ(scope->scopeKind, result);
  }
}

TEST_F(ResourcesTest, SignaturesMatchAcrossNumericTypesAndOverloadOtherwise) {
  // var, const and cvar stand in for one another position by position, while string and wave match
  // just themselves. The number of parameters must agree too.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"(var)", "(const)", true},          {"(var)", "(cvar)", true},
      {"(const)", "(cvar)", true},         {"(var)", "(string)", false},
      {"(cvar, wave)", "(var, wave)", true}, {"(var, wave)", "(var, string)", false},
      {"()", "", true},                    {"", "()", true},
      {"()", "(var)", false},
  };
  for (const auto& [defined, asked, match] : cases) {
    // Built on its own and not registered: the later check that functions[0] is the overload
    // taking a var depends on this loop leaving the global scope's list empty.
    Resources::Function function("f", defined, var_type::voidType, global);
    EXPECT_EQ(function.matches(asked), match) << defined << " ~ " << asked;
  }
  global->addFunction("f", "(var)", var_type::voidType);
  global->addFunction("f", "(string)", var_type::voidType);
  // Collides with the overload taking a var, since const matches var; the different return type
  // does not make it a new overload.
  EXPECT_EQ(failure([&] { global->addFunction("f", "(const)", var_type::var); }),
            "tried to define 'f' but it is already defined");
  auto child = global->createChild("body");
  child->addFunction("f", "(wave)", var_type::voidType);
  // The nearest scope's overloads come first, then the outer ones in the order of their
  // definition.
  EXPECT_EQ(child->functionAlternatives("f"),
            (std::vector<std::string>{"f(wave)", "f(var)", "f(string)"}));
  // The child's own overload takes a wave and does not match, so the search goes on outward and
  // finds the one with a var.
  EXPECT_EQ(child->findFunction("f", "(cvar)"), global->functions[0]);
  EXPECT_EQ(child->findFunction("g", "(cvar)"), nullptr);
  EXPECT_TRUE(child->functionExists("f", ""));
  EXPECT_FALSE(child->functionExists("f", "(var, var)"));
  EXPECT_FALSE(global->hasMain());
  global->addFunction("main", "()", var_type::voidType);
  EXPECT_TRUE(global->hasMain());
  EXPECT_FALSE(child->hasMain());
  // createChild needs a shared pointer to the scope it is called on, for the child to refer back
  // to. A scope on the stack has none, so each scope that gets children must be owned by a
  // shared_ptr.
  Resources unowned("loose", {});
  EXPECT_THROW(unowned.createChild("x"), std::bad_weak_ptr);
}

TEST_F(ResourcesTest, FunctionParametersReturnsAndFreshScopes) {
  auto function = global->addFunction("f", "(var, const)", var_type::var);
  EXPECT_EQ(function->scope->name, "f");
  EXPECT_EQ(function->scope->parent.lock(), global);
  // A function's scope knows its parent, but the parent does not list it among its children.
  EXPECT_TRUE(global->children.empty());
  auto list = std::make_shared<Expression>();
  list->kind = ePARAMLIST;
  for (auto [name, type] : {std::pair{"a", var_type::var}, std::pair{"k", var_type::constType}}) {
    auto parameter = std::make_shared<Expression>();
    parameter->text = name;
    parameter->varType = type;
    list->children.push_back(parameter);
  }
  function->addArguments(list);
  // A null parameter list adds nothing, so the count below stays at two.
  function->addArguments(nullptr);
  ASSERT_EQ(function->parameters.size(), 2u);
  EXPECT_EQ(function->scope->lookup("a")->reg, 1);
  EXPECT_EQ(function->scope->lookup("k")->valueKind, value_kind::arg);

  auto constFunction = global->addFunction("g", "(var)", var_type::constType);
  // With a const return value a var parameter is refused. Such a refusal takes no register, which
  // the number 2 expected further down relies on.
  EXPECT_EQ(failure([&] { constFunction->addArgument("a", var_type::var); }),
            "function 'g' can't have a var argument with a const return value");
  EXPECT_EQ(failure([&] { constFunction->addArgument("a", var_type::voidType); }),
            "invalid argument type void in function 'g'; expects argument 'a' to be const, cvar, "
            "string, wave or var");

  // A call's fresh scope: the parameters again, registers handed out on use.
  auto body = function->scope->createChild("if");
  // Set from a nested block, the return register and value reach the function's scope, where the
  // caller looks for them.
  body->setReturnRegister(7);
  body->setReturnValue(Value(3.0));
  EXPECT_EQ(function->scope->getReturnRegister(), 7u);
  EXPECT_EQ(body->getReturnValue().toDouble(), 3);
  EXPECT_EQ(body->getReturnType(), var_type::var);
  // Replaces the scope object, so function->scope must be read again afterwards. The new scope is
  // named after the full signature and carries over the return type, register and value. Parameter
  // a starts without a register (-1) and gets 2 on the first request, since 1 went to the old a;
  // asking again gives the same 2.
  function->resetScope();
  auto fresh = function->scope;
  EXPECT_EQ(fresh->name, "f(var, const)");
  EXPECT_EQ(fresh->parent.lock(), global);
  EXPECT_EQ(fresh->returnType, var_type::var);
  EXPECT_EQ(fresh->returnRegister, 7u);
  EXPECT_EQ(fresh->returnValue.toDouble(), 3);
  ASSERT_EQ(fresh->entries.size(), 2u);
  EXPECT_EQ(fresh->lookup("a")->reg, -1);
  EXPECT_EQ(fresh->getRegister("a"), 2);
  EXPECT_EQ(fresh->getRegister("a"), 2);

  // A lookahead scope keeps the value from itself and the scopes above it.
  auto inspected = fresh->createChild("else");
  inspected->lookahead = true;
  auto inner = inspected->createChild("if");
  // The value climbs from the inner scope and stops below the lookahead scope: inner holds 8,
  // inspected stays at 0 and fresh keeps its 3.
  inner->setReturnValue(Value(8.0));
  EXPECT_EQ(inner->returnValue.toDouble(), 8);
  EXPECT_EQ(inspected->returnValue.toInt(), 0);
  EXPECT_EQ(fresh->returnValue.toDouble(), 3);

  const std::string outside = "return statement not in a function";
  EXPECT_EQ(failure([&] { global->getReturnType(); }), outside);
  EXPECT_EQ(failure([&] { global->createChild("x")->setReturnValue(Value(1.0)); }), outside);
  EXPECT_EQ(failure([&] { global->setReturnRegister(3); }), outside);
  EXPECT_EQ(global->returnRegister, 0u);
}

TEST_F(ResourcesTest, StaticLookupsNoteTheSampleRateAndWarnOnDeprecatedNames) {
  EXPECT_EQ(global->getConst("AWG_INTEGRATION_ARM", true).value.toDouble(), 67043328);
  global->lookup("AWG_MONITOR_TRIGGER");
  // The write is refused, but it looks the name up first, so it adds the third warning.
  EXPECT_EQ(failure([&] { global->setConst("AWG_INTEGRATION_TRIGGER", 1, value_kind::none, false); }),
            "tried to modify const value");
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "constant 'AWG_INTEGRATION_ARM' is deprecated, please use 'startQA' function",
                "constant 'AWG_MONITOR_TRIGGER' is deprecated, please use 'startQA' function",
                "constant 'AWG_INTEGRATION_TRIGGER' is deprecated, please use 'startQA' function"}));
  EXPECT_TRUE(global->isDefined("AWG_INTEGRATION_ARM"));
  EXPECT_EQ(warnings.size(), 3u);  // existence tests do not warn

  auto norax = std::make_shared<StaticResources>([](const std::string&) {});
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::norax;
  norax->addPredefinedConstants(config, getDeviceConstants(AwgDeviceType::norax));
  // Asking for the rate is noted even though norax has no such constant. The note belongs to the
  // static scope that was asked, so the fixture's own scope stays unmarked until the lookup below.
  EXPECT_EQ(norax->lookup("DEVICE_SAMPLE_RATE"), nullptr);
  EXPECT_TRUE(norax->sampleRateUsed);
  EXPECT_FALSE(staticScope->sampleRateUsed);
  global->lookup("DEVICE_SAMPLE_RATE");
  EXPECT_TRUE(staticScope->sampleRateUsed);
}

// Redirects std::cout into a string while print runs. The old buffer has to go back before the
// string stream is destroyed, or std::cout would point at a dead buffer.
std::string printed(const std::function<void()>& print) {
  std::ostringstream text;
  std::streambuf* saved = std::cout.rdbuf(text.rdbuf());
  print();
  std::cout.rdbuf(saved);
  return text.str();
}

// The header's address is any pointer text.
std::string withoutAddress(std::string dump) {
  // Cuts the address and keeps the bracket: "scope global (0x1f, )" becomes "scope global (, )".
  // The erased part starts two characters after the match, past the space and the bracket, and
  // ends before the next comma or closing bracket.
  for (std::size_t at = dump.find(" (0x"); at != std::string::npos; at = dump.find(" (0x", at + 1)) {
    dump.erase(at + 2, dump.find_first_of(",)", at) - at - 2);
  }
  return dump;
}

TEST_F(ResourcesTest, DumpListsOnlyEntriesBehindFalseAndEveryFunction) {
  global->addVar("v", value_kind::none);
  global->addConstValue("c", 2.5, value_kind::none);
  global->addWave("w", "w1");
  global->addFunction("f", "(var)", var_type::voidType);
  auto loop = global->createChild("for");
  loop->markScope(scope_kind::Loop);
  loop->lookahead = true;
  loop->createChild("body")->addConstValue("k", 1, value_kind::none);
  // Both printing calls must give the same text: printAll walks down from the global scope, and
  // printScopeChain, called on the innermost scope, still writes the outermost first. The static
  // scope appears in neither.
  const std::string rule = std::string(36, '-') + "\n";
  // A user scope holds no entry named "false", so none of its entries shows;
  // the kind separator is written also for a scope of no kind.
  const std::string all = "scope global (, )\n" + rule + "f: f(var)\n\n" +
                          "scope global:for (, Loop L)\n" + rule + "\n" +
                          "scope global:for:body (, )\n" + rule + "\n";
  EXPECT_EQ(withoutAddress(printed([&] { global->printAll(); })), all);
  EXPECT_EQ(withoutAddress(printed([&] { loop->children[0]->printScopeChain(); })), all);
  // The static scope lists what follows its predefined constants.
  staticScope->addConstValue("later", 7, value_kind::none);
  staticScope->addString("text", value_kind::none);
  staticScope->addCvar("cv", value_kind::none);
  EXPECT_EQ(withoutAddress(staticScope->toString()),
            "scope static (, )\n" + rule + "c: later -> 7\ns: text -> \ncv:cv -> 0\n\n");
}

TEST(ResourcesThreadsTest, TwoCompilationsBuildScopesAtOnce) {
  // Runs whole on one thread, including the creation of the global scope that restarts this
  // thread's counters. Each child is a new scope, so v can be defined 200 times and takes
  // registers 1 to 200.
  auto build = [](std::vector<std::int32_t>& registers) {
    auto staticScope = std::make_shared<StaticResources>([](const std::string&) {});
    AWGCompilerConfig config;
    config.deviceType = AwgDeviceType::wmbsg;
    staticScope->addPredefinedConstants(config, getDeviceConstants(AwgDeviceType::wmbsg));
    auto global = std::make_shared<GlobalResources>(staticScope);
    for (int i = 0; i < 200; ++i) {
      auto child = global->createChild("c" + std::to_string(i));
      child->addVar("v", value_kind::none);
      registers.push_back(child->getRegister("v"));
      Resources::makeLabel("l");
    }
  };
  std::vector<std::int32_t> a, b;
  std::thread ta([&] { build(a); });
  std::thread tb([&] { build(b); });
  ta.join();
  tb.join();
  // Counters shared between the threads would split the numbers among the two vectors, and neither
  // would run from 1 to 200. The vectors are compared after both joins, so no lock is needed.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.front(), 1);
  EXPECT_EQ(a.back(), 200);
}

}  // namespace
}  // namespace qvn::korl
