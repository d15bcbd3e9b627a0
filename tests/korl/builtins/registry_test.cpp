/*
 * Runs builtin calls through a Compilation and checks how a name finds its implementation and what
 * refuses it on the way. Tables of CallCase rows go to expectCalls for one device kind, with an
 * optional last argument that edits the compiler configuration. Tests that look at results,
 * warnings or the wavetable make a Compilation themselves and keep using it, since warnings and
 * waveforms gather there from call to call. Refusals are compared as exact text, so rewording a
 * message in the compiler breaks rows here.
 */
#include <gtest/gtest.h>

#include "builtins_fixture.hpp"

namespace qvn::korl::testing {
namespace {

namespace kind = awg_device_type;

TEST(BuiltinRegistryTest, NamesReachBuiltinsMathOrWaveformBuiltins) {
  // Messages count arguments from 1 while value[n] counts from 0, so argument 2 of ramp, the 2 in
  // (32, 2, 0.5), is value[1]. Through generate the name takes position 0 and the rest move up by
  // one: argument 3 of ramp, the 4, is then value[3]. An unknown name blames no argument and
  // expects value[none].
  const std::vector<CallCase> cases = {
      {"math of a const", "floor", {num(2.7)}, {}},
      {"math of a var", "floor", {varIn(3)}, {}, "function 'floor' expects only const arguments"},
      {"list math of cvars", "avg", {num(1), cvarOf(2), num(3)}, {}},
      {"one-value function of two", "sqrt", {num(4), num(9)}, {},
       "calling unknown function 'sqrt'", "value[none]"},
      {"math failure keeps its text", "pow", {num(2)}, {},
       "function 'pow' accepts exactly two arguments"},
      {"unknown with arguments", "foo", {num(1), num(2)}, {}, "calling unknown function 'foo'",
       "value[none]"},
      {"unknown without arguments", "foo", {}, {},
       "called function 'foo' without arguments; string or const arguments expected"},
      {"waveform builtin with a var", "sine", {varIn(2), num(1), num(0), num(4)}, {},
       "sine can't be called with var arguments"},
      {"generate without a name", "generate", {num(1)}, {},
       "generate(string, const...) expects a string as first argument"},
      // Argument positions as the call wrote them, counted from 0 as the call
      // evaluator reads them; generate's name is its argument 0.
      {"waveform value failure names its argument", "add", {waveNamed("nope"), num(1)}, {},
       "tried to 'add' the unknown waveform 'nope'", "value[0]"},
      {"second argument", "ramp", {num(32), num(2), num(0.5)}, {},
       "argument 2 of ramp is out of the allowed range of -1.0 to 1.0", "value[1]"},
      {"through generate", "generate", {text("ramp"), num(32), num(0), num(4)}, {},
       "argument 3 of ramp is out of the allowed range of -1.0 to 1.0", "value[3]"},
      {"waveform failure", "rect", {num(8), text("x")}, {},
       "argument 2 (value) of rect must be a const"},
  };
  expectCalls(kind::norax, cases);

  // One object serves the rest of the test, because the generate check at the end needs the
  // wavetable that the sine call filled.
  Compilation c(kind::plxli);
  const Outcome floor = c.call("floor", {num(2.7)});
  ASSERT_EQ(floor.results->valueCount(), 1u);
  EXPECT_EQ(floor.results->getVarType(), var_type::constType);
  EXPECT_EQ(floor.results->getValue().toDouble(), 2.0);
  // The mean is folded at compile time: (1 + 2 + 3) / 3 = 2, which a double holds exactly, so
  // plain equality is enough.
  EXPECT_EQ(c.call("avg", {num(1), num(2), num(3)}).results->getValue().toDouble(), 2.0);

  const Outcome sine = c.call("sine", {num(1024), num(1.0), num(0), num(4)});
  // Later lines read through the waveform pointer, so a missing one has to stop the test here.
  ASSERT_TRUE(sine.results && sine.results->waveform);
  EXPECT_EQ(sine.results->getVarType(), var_type::wave);
  // A wave result carries the waveform's name as its value, and that name is the key that finds
  // the same object in the wavetable.
  EXPECT_EQ(sine.results->getValue().toString(), sine.results->waveform->name);
  EXPECT_EQ(c.wavetable->getWaveform(sine.results->waveform->name), sine.results->waveform);
  EXPECT_EQ(sine.results->waveform->signal.length, 1024u);
  EXPECT_TRUE(sine.commands.empty());

  // The same through the builtin generate.
  const Outcome generated = c.call("generate", {text("sine"), num(1024), num(1.0), num(0), num(4)});
  // Equal arguments lead back to the waveform made above: the pointers match, so no second copy is
  // handed out.
  EXPECT_EQ(generated.results->waveform, sine.results->waveform);
}

TEST(BuiltinRegistryTest, AnArgumentKnownOnlyAtRunTimeMakesNoWaveform) {
  Compilation c(kind::norax);
  // Only the length, 64, is marked as run-time. The other three arguments are plain consts, so one
  // unbound argument is enough to hold the waveform back.
  const Outcome outcome = c.call("sine", {num(64, value_kind::arg), num(1), num(0), num(1)});
  ASSERT_TRUE(outcome.failure.empty()) << outcome.failure;
  ASSERT_EQ(outcome.results->valueCount(), 1u);
  EXPECT_EQ(outcome.results->getVarType(), var_type::wave);
  // The result keeps the wave type but takes over the arg kind, which tells it apart from a real
  // waveform whose name is known.
  EXPECT_EQ(outcome.results->getValueKind(), value_kind::arg);
  EXPECT_EQ(outcome.results->getValue().toString(), "");
  EXPECT_FALSE(outcome.results->waveform);
  EXPECT_TRUE(c.wavetable->waveforms().empty());
}

TEST(BuiltinRegistryTest, PredefinedNamesCannotBeRedefined) {
  Compilation c(kind::norax);
  // isFunction doesn't depend on the device: now counts as taken although a NORAX compile refuses
  // to call it. Deprecated names such as setUser are taken as well.
  for (const char* name :
       {"wait", "now", "executeTableEntry", "setUser", "sine", "sqrt", "avg", "mask"}) {
    EXPECT_TRUE(c.functions.isFunction(name)) << name;
  }
  EXPECT_FALSE(c.functions.isFunction("foo"));
  // Lookup is case-sensitive, so Sine is not a predefined name.
  EXPECT_FALSE(c.functions.isFunction("Sine"));
}

TEST(BuiltinRegistryTest, TargetsAndTheFifoRefuseNamesBeforeTheBuiltinRuns) {
  // now is a known name that works on PLXLI, so only the device kind makes this call fail.
  expectCalls(kind::wmbsg, {{"PLX only", "now", {}, {}, "function 'now' not supported on WMBSG devices"}});
  expectCalls(kind::wmbqc,
              {{"named with its core", "lock", {num(1)}, {},
                "function 'lock' not supported on WMBQC (SG) devices"}});
  // The FIFO refusal comes before the name is even looked up.
  expectCalls(
      kind::norax,
      {{"FIFO", "playWaveNow", {text("w")}, {},
        "function 'playWaveNow' is deprecated as not compatible with AWG FIFO architecture"}},
      [](AWGCompilerConfig& config) { config.fifoPlay = true; });
  // Without the FIFO flag the builtin's own device check answers.
  expectCalls(kind::norax, {{"no FIFO", "playWaveNow", {text("w")}, {},
                             "function 'playWaveNow' not supported on NORAX devices"}});
  // The device check runs before the argument checks.
  expectCalls(kind::norax,
              {{"device first", "now", {num(1)}, {}, "function 'now' not supported on NORAX devices"}});
}

TEST(BuiltinRegistryTest, DeprecatedNamesWarnAndStillRun) {
  Compilation c(kind::plxli);
  const Outcome old = c.call("setUser", {num(3), num(7)});
  // A fresh Compilation starts register numbering again, so both command lists can be compared
  // word for word.
  const Outcome current = Compilation(kind::plxli).call("setUserReg", {num(3), num(7)});
  EXPECT_EQ(old.commands, current.commands);
  const Outcome trigger = c.call("getTrigger", {num(4)});
  EXPECT_EQ(trigger.failure, "");
  EXPECT_EQ(trigger.results->getVarType(), var_type::var);
  EXPECT_EQ(c.warnings,
            (std::vector<std::string>{
                "function 'setUser' is deprecated, please use 'setUserReg'",
                "function 'getTrigger' is deprecated, please use 'getDigTrigger' or "
                "'getAnaTrigger'"}));
  // An entry with no replacement to offer turns the warning into a refusal. The name also goes
  // into the function table with now's implementation, so the failure can't come from an unknown
  // name.
  c.functions.deprecatedFunctions["oldNow"] = {};
  c.functions.functions["oldNow"] = c.functions.functions.at("now");
  EXPECT_EQ(c.call("oldNow", {}).failure, "function 'oldNow' is deprecated");
}

TEST(BuiltinRegistryTest, FeedbackStoreReadsAnyKindButVarAsANumber) {
  // The optional second argument is stored at 111 before the wvfet. A var is stored straight from
  // its own register, R7, while the other kinds are read as a number and loaded into a new
  // register first, so the string 12 gives addi R1, R0, 12.
  const std::vector<CallCase> cases = {
      {"var", "executeTableEntry", {num(5), varIn(7)}, {"st R7, 111", "wvfet R0, 5"}},
      {"const", "executeTableEntry", {num(5), num(3)}, {"addi R1, R0, 3", "st R1, 111",
                                                        "wvfet R0, 5"}},
      {"cvar", "executeTableEntry", {num(5), cvarOf(4)}, {"addi R1, R0, 4", "st R1, 111",
                                                          "wvfet R0, 5"}},
      {"string of a number", "executeTableEntry", {num(5), text("12")},
       {"addi R1, R0, 12", "st R1, 111", "wvfet R0, 5"}},
      {"three arguments store nothing", "executeTableEntry", {num(5), num(3), text("a")},
       {"wvfet R0, 5"}},
  };
  expectCalls(kind::norax, cases);
  // A wave's name is no number: the conversion fails and ends the compile.
  Compilation c(kind::norax);
  // The exception leaves call itself instead of becoming a failure text, so there is no Outcome to
  // inspect.
  EXPECT_THROW(c.call("executeTableEntry", {num(5), waveNamed("w")}), std::invalid_argument);
}

TEST(BuiltinRegistryTest, AFailedCallEmitsNothingAndTheNextOneRuns) {
  // Both calls must share this object, as the test is about what a refused call leaves behind for
  // the next one.
  Compilation c(kind::plxli);
  const Outcome failed = c.call("at", {text("soon")});
  EXPECT_EQ(failed.failure, "function 'at' expects a single const, cvar or var argument");
  EXPECT_TRUE(failed.commands.empty());
  const Outcome next = c.call("now", {});
  EXPECT_EQ(next.failure, "");
  EXPECT_EQ(next.commands, std::vector<std::string>{"st R0, 28"});
}

}  // namespace
}  // namespace qvn::korl::testing
