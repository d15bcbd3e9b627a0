/*
 * Pins down how module parameters store, limit, announce and report their values. A factory
 * registers each parameter in a shared map under a normalized path and ties it to a member through
 * a value reference, or to none. A set then goes through deprecation warning, change check and
 * clamping, may write the member and run the callback, and marks the parameter for the next read.
 * ParamFixture stands in for the module: it owns the map and the mutex, counts callbacks and reads
 * the map. Tests often read once first, because a newly made parameter already counts as changed.
 */
#include "modules/framework/module_param.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/qv_data.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// Limits as wide as the type, for tests in which clamping must not play a part.
const ModuleParamLimits<std::int64_t> kWide{kInt64Min, kInt64Max};
const ModuleParamLimits<double> kWideDouble{-kInf, kInf};

// A module's parameter map and mutex, with a counter for the callbacks.
struct ParamFixture {
  // The factory keeps working on this map and mutex, so both are declared ahead of it and live as
  // long as the fixture.
  ModuleParamMap parameters;
  std::mutex mutex;
  ModuleParamFactory factory{&parameters, &mutex};
  int calls = 0;
  // The callback holds a pointer to the fixture, so the fixture must outlive every parameter that
  // was given one.
  ModuleParam::Callback counter() {
    return [this] { ++calls; };
  }
  // Reads every parameter as the module's read does.
  PathNodeMap read() {
    // Each parameter decides for itself whether to add a node. Reading also clears its changed
    // mark, so a second read without a set in between returns an empty map.
    PathNodeMap tree;
    for (auto& entry : parameters) {
      entry.second->readIfChanged(tree);
    }
    return tree;
  }
};

// Takes the newest sample of the last chunk. The node must hold integer data with at least one
// sample, since neither the cast nor the chunk is checked here.
std::int64_t intOf(const std::shared_ptr<QvNode>& node) {
  return std::dynamic_pointer_cast<qvData<CoreInteger>>(node)->lastChunk().samples.back().value;
}

// Follows one set beyond the limits through all its effects: 7 against {0, 4} stores 4, writes 4
// to the member, runs the callback once and logs one warning.
TEST(ModuleParamTest, IntegerSetsClampWarnAndCallBackOnce) {
  ParamFixture f;
  std::int64_t member = 0;
  auto format =
      f.factory.makeIntParam("save/fileformat", {0, 4}, 0, makeIntValueRef(&member), f.counter());
  // Clears the mark left by creation, so that isChanged() below can only come from the set.
  f.read();
  test::LogCapture log;
  format->setInt(7);
  EXPECT_EQ(format->getInt(), 4);
  EXPECT_EQ(member, 4);
  EXPECT_EQ(f.calls, 1);
  EXPECT_TRUE(format->isChanged());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Module parameter /save/fileformat clamped from 7 to 4"});

  // The current value, even outside the limits, changes nothing.
  auto outside = f.factory.makeIntParam("outside", {0, 4}, 9, makeIntValueRef(&member));
  f.read();
  outside->setInt(9);
  EXPECT_EQ(outside->getInt(), 9);
  EXPECT_FALSE(outside->isChanged());
  // Still only the warning from the first parameter: an unchanged value is dropped before it
  // reaches the clamp.
  EXPECT_EQ(log.messages().size(), 1U);
}

TEST(ModuleParamTest, OwnClampTextsAndDoublesIntoIntegers) {
  ParamFixture f;
  // The limits can carry their own message texts, whose three places take the path, the requested
  // value and the limit.
  auto param = f.factory.makeVoidIntParam("count", {1, 10, "%s: %s is below %s", "%s: %s over %s"},
                                          5, f.counter());
  test::LogCapture log;
  param->setDouble(3.9);
  EXPECT_EQ(param->getInt(), 3);
  // The fraction is cut off before the limits apply: -0.5 becomes 0, which is below 1, so the
  // warning names 0 and not -0.5.
  param->setDouble(-0.5);
  EXPECT_EQ(param->getInt(), 1);
  // Values beyond the 64-bit range are clamped as well, and the warning prints them as the double
  // that was asked for.
  param->setDouble(kInf);
  EXPECT_EQ(param->getInt(), 10);
  param->setDouble(-1e300);
  EXPECT_EQ(param->getInt(), 1);
  param->setDouble(1e19);
  EXPECT_EQ(param->getInt(), 10);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"/count: 0 is below 1", "/count: inf over 10",
                                      "/count: -1e+300 is below 1", "/count: 1e+19 over 10"}));
  // The value goes 5, 3, 1, 10, 1, 10, so each of the five sets is a change and runs the callback.
  EXPECT_EQ(f.calls, 5);

  auto wide = f.factory.makeVoidIntParam("wide", kWide, 0);
  wide->setDouble(-kInf);
  EXPECT_EQ(wide->getInt(), kInt64Min);
  // 9.3e18 is just above the largest 64-bit integer, about 9.22e18, and ends at that maximum
  // instead of overflowing.
  wide->setDouble(9.3e18);
  EXPECT_EQ(wide->getInt(), kInt64Max);
  try {
    // NaN has no nearest limit, so it is refused with an exception and the earlier value stays.
    wide->setDouble(kNaN);
    FAIL() << "NaN was taken";
  } catch (const QVAPIException& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot set the value 'nan' to the Integer (64 bit) module parameter for the "
                 "node /wide.");
  }
  EXPECT_EQ(wide->getInt(), kInt64Max);
}

// Tests the comparison on its own first, then its effect on a bound double parameter.
TEST(ModuleParamTest, DoubleChangeRule) {
  struct Case {
    double a;
    double b;
    bool changed;
  };
  // The tolerance is relative to the size of the values: near 1.0 a step of 1e-13 is ignored and
  // one of 1e-11 counts, yet 0.0 to 1e-300 counts too. NaN after NaN is no change, so a parameter
  // holding NaN does not report itself again and again.
  const Case cases[] = {
      {1.0, 1.0 + 1e-13, false}, {1.0, 1.0 + 1e-11, true}, {0.0, 1e-300, true},
      {1e-300, 0.0, true},       {kNaN, kNaN, false},      {kNaN, 1.0, true},
      {1.0, kNaN, true},         {kInf, -kInf, false},     {kInf, 1e308, true},
      {-0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doubleValueChanged(c.a, c.b), c.changed) << c.a << " -> " << c.b;
  }

  ParamFixture f;
  double member = 0;
  auto param = f.factory.makeDoubleParam("rate", {0, 10}, 1.0, makeValueRef(&member), f.counter());
  EXPECT_EQ(member, 1.0);
  f.read();
  // Too small a step to count, so neither the changed mark nor the callback follows.
  param->setDouble(1.0 + 1e-13);
  EXPECT_FALSE(param->isChanged());
  EXPECT_EQ(f.calls, 0);
  param->setInt(7);
  EXPECT_EQ(param->getDouble(), 7.0);
  EXPECT_EQ(member, 7.0);
  EXPECT_EQ(f.calls, 1);
  test::LogCapture log;
  param->setDouble(12.5);
  EXPECT_EQ(param->getDouble(), 10.0);
  EXPECT_TRUE(log.contains("Module parameter /rate clamped from 12.5 to 10"));

  // Already at the maximum, a set above it is still a change: the rule looks
  // at the requested value, not at the clamped one.
  f.read();
  param->setDouble(15.0);
  EXPECT_EQ(param->getDouble(), 10.0);
  EXPECT_TRUE(param->isChanged());
  // The two calls come from the sets to 7 and to 12.5, which moved the member to 7 and then to 10.
  EXPECT_EQ(f.calls, 2) << "the member kept 10, so no callback";
}

// Shows what a read returns: only parameters that are subscribed and changed, each stamped with a
// count of the reads so far.
TEST(ModuleParamTest, ReadsReturnChangedSubscribedParametersStamped) {
  ParamFixture f;
  auto a = f.factory.makeVoidIntParam("a", kWide, 1);
  auto b = f.factory.makeVoidStringParam("sub/b", "x");
  PathNodeMap first = f.read();
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first.at("/a")->continuousTime(), 1U);
  EXPECT_EQ(intOf(first.at("/a")), 1);
  EXPECT_TRUE(f.read().empty());

  // Sets between two reads are not queued; the read returns one node with the last value, 3.
  a->setInt(2);
  a->setInt(3);
  PathNodeMap third = f.read();
  ASSERT_EQ(third.size(), 1U);
  EXPECT_EQ(intOf(third.at("/a")), 3);
  // Read twice before: stamped 2 + 1.
  EXPECT_EQ(third.at("/a")->continuousTime(), 3U);

  // An unsubscribed parameter still takes the new value but stays out of the read. Once subscribed
  // again, it appears in the next one.
  b->unsubscribe();
  b->setString("y");
  EXPECT_TRUE(f.read().empty());
  b->subscribe();
  EXPECT_EQ(f.read().count("/sub/b"), 1U);
}

TEST(ModuleParamTest, DeprecationWarnsOnEveryModuleSideSetButNotSilently) {
  ParamFixture f;
  auto i = f.factory.makeVoidIntParam("old/i", kWide, 0, {}, Normal | Deprecated);
  auto d = f.factory.makeVoidDoubleParam("old/d", kWideDouble, 0, {}, Normal | Deprecated);
  auto s = f.factory.makeVoidStringParam("old/s", "", {}, Normal | Deprecated);
  auto w = f.factory.makeWaveParam("old/w", Normal | Deprecated);
  test::LogCapture log;
  i->setInt(1);
  // The value is already 1, but the warning comes before the change check and is logged a second
  // time.
  i->setInt(1);
  d->setDouble(1);
  s->setString("a");
  w->setWave(CoreAdvisorWave());
  // The silent sets store their value, as the last check shows with 5, but add no warning.
  i->setSilent(5);
  d->setSilent(5);
  const std::string tail =
      " is deprecated. See the Orvion Programming Manual for more information.";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Module parameter /old/i" + tail, "Module parameter /old/i" + tail,
                                "Module parameter /old/d" + tail, "Module parameter /old/s" + tail,
                                "Module parameter /old/w" + tail}));
  EXPECT_EQ(i->getInt(), 5);
}

// Covers registration under a path already in use and the node type that each kind makes from its
// value.
TEST(ModuleParamTest, RegistrationReplacesAndKindsMakeTheirNodes) {
  ParamFixture f;
  auto first = f.factory.makeVoidIntParam("x", kWide, 1);
  // The same path replaces the map entry, even with a different kind. The first parameter lives on
  // only through the pointer held here.
  auto second = f.factory.makeVoidStringParam("x", "text");
  ASSERT_EQ(f.parameters.size(), 1U);
  EXPECT_EQ(f.parameters.at("/x"), second);

  auto wave = f.factory.makeWaveParam("wave");
  EXPECT_TRUE(wave->isReadOnly());
  // A numeric set on a wave parameter raises no exception, and the node made afterwards is still a
  // wave.
  wave->setInt(3);
  auto node = wave->makeNode();
  EXPECT_NE(std::dynamic_pointer_cast<qvData<CoreAdvisorWave>>(node), nullptr);
  EXPECT_EQ(node->lastChunkHeader()->flags & 0x10U, 0x10U);

  auto text = std::dynamic_pointer_cast<qvData<std::string>>(second->makeNode());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->lastChunk().samples.back(), "text");
  second->setDouble(2.5);
  EXPECT_EQ(second->getString(), "2.5");

  auto vector = f.factory.makeVectorParam<double>(
      "v", {1, 2}, std::make_unique<ModuleValueRefVoid<std::vector<double>>>());
  // A single number fills the whole vector and keeps its length, so {1, 2} becomes {4, 4}.
  vector->setDouble(4);
  EXPECT_EQ(vector->getVector(), (std::vector<double>{4, 4}));
  EXPECT_EQ(vector->typeName(), "QVVectorData");
}

// What the bound member and the parameter hold after a set through each binding.
TEST(ModuleValueRefTest, IntegerBindings) {
  struct Case {
    const char* binding;
    std::int64_t set;
    std::int64_t member;
    std::int64_t param;
  };
  // A signed 32-bit member wraps: 5000000000 - 4294967296 = 705032704. Unsigned members are
  // limited instead: 1099511627776 is 2^40, whose low 32 bits are all zero, yet the member gets
  // 4294967295.
  const Case cases[] = {
      {"int64", 5000000000, 5000000000, 5000000000},
      // A 32-bit member takes the low 32 bits; the parameter keeps the value.
      {"int", 5000000000, 705032704, 5000000000},
      {"int", -5000000000, -705032704, -5000000000},
      {"int", 4294967298, 2, 4294967298},
      {"int", -7, -7, -7},
      {"unsigned", -5, 0, 0},
      {"unsigned", 5000000000, 4294967295, 4294967295},
      // Unsigned 64-bit members have the 32-bit range too, written back.
      {"uint64", -5, 0, 0},
      {"uint64", 5000000000, 4294967295, 4294967295},
      {"uint64", kInt64Max, 4294967295, 4294967295},
      {"uint64", 1099511627776, 4294967295, 4294967295},
      {"bool", 5, 1, 5},
      {"bool", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.binding) + " " + std::to_string(c.set));
    ParamFixture f;
    // Every member starts at the value that is also the parameter's default, so making the
    // parameter changes nothing and later callbacks come from the set.
    std::int64_t i64 = 1;
    std::int32_t i32 = 1;
    std::uint32_t u32 = 1;
    std::uint64_t u64 = 1;
    bool flag = true;
    const std::string name = c.binding;
    std::unique_ptr<ModuleValueRefBase<std::int64_t>> binding =
        name == "int64"      ? makeIntValueRef(&i64)
        : name == "int"      ? makeIntValueRef(&i32)
        : name == "unsigned" ? makeIntValueRef(&u32)
        : name == "uint64"   ? makeIntValueRef(&u64)
                             : makeBoolValueRef(&flag);
    // The parameter takes ownership of the binding, but the binding only points at the member,
    // which therefore has to outlive the parameter.
    auto param = f.factory.makeIntParam("p", kWide, 1, std::move(binding), f.counter());
    param->setInt(c.set);
    const std::int64_t member = name == "int64"      ? i64
                                : name == "int"      ? i32
                                : name == "unsigned" ? u32
                                : name == "uint64"   ? static_cast<std::int64_t>(u64)
                                                     : flag;
    EXPECT_EQ(member, c.member);
    EXPECT_EQ(param->getInt(), c.param);
    // The callback depends on the member, not on the parameter. Setting the bool to 5 leaves the
    // member true, so no callback runs although the parameter went from 1 to 5.
    EXPECT_EQ(f.calls, member != 1 ? 1 : 0);
  }
}

TEST(ModuleValueRefTest, TextDoubleAndVoidBindings) {
  ParamFixture f;
  std::string text = "a";
  auto s = f.factory.makeStringParam("s", &text, f.counter());
  s->setString("b");
  EXPECT_EQ(text, "b");
  // Setting the same text again is no change, which leaves the count at one.
  s->setString("b");
  EXPECT_EQ(f.calls, 1);

  f.calls = 0;
  // Without a member the parameter's own value decides about the callback: 1 and 2 count, the
  // repeated 2 does not.
  auto v = f.factory.makeVoidIntParam("v", kWide, 0, f.counter());
  v->setInt(1);
  v->setInt(2);
  v->setInt(2);
  EXPECT_EQ(f.calls, 2);

  // The member takes the default when the parameter is made.
  f.calls = 0;
  double member = 3.0;
  auto d = f.factory.makeDoubleParam("d", kWideDouble, 0.0, makeValueRef(&member), f.counter());
  EXPECT_EQ(member, 0.0);
  d->setDouble(2.0);
  EXPECT_EQ(member, 2.0);
  EXPECT_EQ(f.calls, 1);

  bool flag = false;
  auto b = f.factory.makeBoolParam("b", {0, 1}, &flag);
  b->setInt(1);
  EXPECT_TRUE(flag);
  std::uint32_t count = 7;
  // No default is passed here, so the parameter starts from the member's current value, 7.
  auto u = f.factory.makeUIntParam("u", {0, 100}, &count);
  EXPECT_EQ(u->getInt(), 7);
}

TEST(ModuleParamPathTest, KeysFromCallerPaths) {
  struct Case {
    const char* path;
    const char* key;
  };
  // Keys are lower case and start with a slash. The module name is dropped before the case is
  // changed, so "Sweep" stays as "/sweep", and it is dropped in the middle of a path as well. An
  // empty path gives "/".
  const Case cases[] = {
      {"sweep/Save/Directory", "/save/directory"},
      {"/sweep/gridnode", "/gridnode"},
      {"gridnode", "/gridnode"},
      {"Sweep/gridnode", "/sweep/gridnode"},
      {"", "/"},
      {"a/sweep/b", "/a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makeModuleParamPath("sweep", c.path), c.key) << c.path;
  }
}

}  // namespace
}  // namespace qvn
