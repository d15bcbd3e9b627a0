/*
 * Checks the builtins that emit messages, timer writes, wave locks and table entries, by comparing
 * their listed commands or the text of their refusal. Rows go through expectCalls, which gives
 * each one a fresh Compilation, so the register numbers in a row don't depend on the rows before
 * it. Where a check needs warnings, nodes or returned values, the test holds a Compilation itself,
 * because expectCalls compares only commands and failures.
 */
#include <gtest/gtest.h>

#include "builtins_fixture.hpp"

namespace qvn::korl::testing {
namespace {

namespace kind = awg_device_type;

// The first letter after "message " belongs to the label: i for info, e for error. "message ex:
// -4" is therefore e followed by the formatted text "x: -4".
TEST(ControlBuiltinsTest, ErrorAndInfoFormatTheirMessageAtTheCall) {
  // Rows without a class expect "builtin", so they also fail if the same text arrives in a
  // CustomFunctionsValueException. The texts count arguments from 1 but the exception's index
  // counts from 0: "value[1]" is the 3e9, the second argument.
  const std::vector<CallCase> cases = {
      {"two values", "info", {text("%1% and %2%"), num(3), num(10)}, {"message i3 and 10"}},
      {"whole double as integer", "info", {text("v=%1%"), num(2.0)}, {"message iv=2"}},
      {"fraction kept", "info", {text("v=%1%"), cvarOf(2.5)}, {"message iv=2.5"}},
      {"string and printf style", "error", {text("%s: %d"), text("x"), num(-4)},
       {"message ex: -4"}},
      {"no arguments", "info", {}, {}, "function 'info' accepts a single argument"},
      {"format not a string", "info", {num(5)}, {},
       "invalid argument type const in function 'info'; expects argument '1' to be string"},
      {"wave value", "info", {text("%1%"), waveNamed("w")}, {},
       "invalid argument type wave in function 'info'; expects argument '2' to be string"},
      {"var value", "error", {text("%1%"), varIn(2)}, {},
       "invalid argument type var in function 'error'; expects argument '2' to be string"},
      {"too few values", "info", {text("%1% %2%"), num(1)}, {},
       "function 'info' expected more arguments with the given string"},
      {"too many values", "info", {text("%1%"), num(1), num(2)}, {},
       "function 'info' expected less arguments with the given string"},
      // The value at fault, not the format text.
      {"whole number beyond 32 bits", "info", {text("%1%"), num(3e9)}, {},
       "function 'info' can't interpret the format of the given string", "value[1]"},
  };
  expectCalls(kind::wmbqa, cases);
}

// The trigger word is built in two steps because it doesn't fit the short immediate: 0 in the low
// 12 bits, then 524288 << 12 = 0x80000000. A var is stored from its own register, which leaves R1
// for this word; a constant takes R1 first and pushes the word to R2.
TEST(ControlBuiltinsTest, NowAndAtWriteTheTimerRegisters) {
  const std::vector<CallCase> cases = {
      {"now", "now", {}, {"st R0, 28"}},
      {"now with argument", "now", {num(1)}, {}, "function 'now' expects no arguments"},
      {"at var", "at", {varIn(5)}, {"st R5, 29", "addi R1, R0, 0", "addiu R1, R1, 524288", "wtrig R1, R1"}},
      {"at const", "at", {num(1000)},
       {"addi R1, R0, 1000", "st R1, 29", "addi R2, R0, 0", "addiu R2, R2, 524288",
        "wtrig R2, R2"}},
      {"at logical", "at", {num(1, value_kind::boolean)},
       {"addi R1, R0, 1", "st R1, 29", "addi R2, R0, 0", "addiu R2, R2, 524288",
        "wtrig R2, R2"}},
      {"at nothing", "at", {}, {}, "function 'at' expects a single const, cvar or var argument"},
      {"at two", "at", {num(1), num(2)}, {},
       "function 'at' expects a single const, cvar or var argument"},
  };
  expectCalls(kind::plxqa, cases);
  expectCalls(kind::norax,
              {{"not on NORAX", "now", {}, {}, "function 'now' not supported on NORAX devices"}});

  // Warnings pile up on one compilation, so the plain count goes first and must leave the list
  // empty. The logical value then adds the single warning, although it compiles to the same
  // commands as a plain 1.
  Compilation c(kind::plxli);
  c.call("at", {num(1)});
  EXPECT_TRUE(c.warnings.empty());
  c.call("at", {num(1, value_kind::boolean)});
  EXPECT_EQ(c.warnings,
            std::vector<std::string>{"function 'at' called with logical value instead of cycle count"});
}

// The node is compared by type, waveform and identity, because its listing shows nothing but the
// type number.
TEST(ControlBuiltinsTest, LockAndUnlockPutTheirNodeInTheSlot) {
  Compilation c(kind::plxli);
  // The wave has to be in the wavetable before the call; a name that isn't there is refused with
  // index 0, as the "unknown wave" row shows.
  c.addWave("w", 32);
  for (const auto& [name, type] : {std::pair{"lock", NodeType::lock},
                                   std::pair{"unlock", NodeType::unlock}}) {
    SCOPED_TRACE(name);
    const Outcome outcome = c.call(name, {waveNamed("w")});
    // Stops the test when the call was refused: there would be no command for front() to return.
    ASSERT_EQ(outcome.commands.size(), 1u);
    const AsmCommand& command = outcome.results->commands.front();
    ASSERT_TRUE(command.node);
    EXPECT_EQ(command.node->type, type);
    EXPECT_EQ(command.node->waveform, c.wavetable->getWaveform("w"));
    // The placeholder's node is also handed back as the result's node, so both must be the same
    // one.
    EXPECT_EQ(outcome.results->node, command.node);
    EXPECT_TRUE(outcome.results->values.empty());
  }
  // No wave is added for these rows. "a" and "b" are unknown too, yet the refusal is about their
  // number, so the count is checked before the names are looked up.
  const std::vector<CallCase> cases = {
      {"unknown wave", "lock", {waveNamed("gone")}, {}, "waveform 'gone' does not exist",
       "value[0]"},
      {"not a wave", "lock", {num(1)}, {}, "it's just possible to lock variables of type wave"},
      {"two waves", "lock", {waveNamed("a"), waveNamed("b")}, {},
       "lock expects exactly one argument"},
      {"unlock not a wave", "unlock", {text("w")}, {},
       "it's just possible to unlock variables of type wave"},
      {"unlock nothing", "unlock", {}, {}, "unlock expects exactly one argument"},
  };
  expectCalls(kind::plxqa, cases);
}

// A constant just past the index range selects a data type instead of an entry. On NORAX indices
// end at 1023, and 1024 to 1026 give the codes 1024, 1024 + 8192 = 9216 and 1024 + 12288 = 13312.
// A cvar of 1024 gets no such reading and is refused as an index.
TEST(ControlBuiltinsTest, TableEntriesByIndexDataTypeOrRegister) {
  const std::vector<CallCase> norax = {
      {"index", "executeTableEntry", {num(5)}, {"wvfet R0, 5"}},
      {"largest index", "executeTableEntry", {num(1023)}, {"wvfet R0, 1023"}},
      {"raw", "executeTableEntry", {num(1024)}, {"wvfet R0, 1024"}},
      {"register data", "executeTableEntry", {num(1025)}, {"wvfet R0, 9216"}},
      {"decoder data", "executeTableEntry", {num(1026)}, {"wvfet R0, 13312"}},
      {"cvar is an index", "executeTableEntry", {cvarOf(1024)}, {},
       "Invalid table index used for executeTableEntry"},
      {"past the table", "executeTableEntry", {num(1027)}, {},
       "Invalid table index used for executeTableEntry"},
      {"negative", "executeTableEntry", {num(-1)}, {},
       "Invalid table index used for executeTableEntry"},
      {"wrapped to a negative index", "executeTableEntry", {num(3e9)}, {},
       "Invalid table index used for executeTableEntry"},
      {"var", "executeTableEntry", {varIn(4)}, {"wvfet R4, 2048"}},
      {"string", "executeTableEntry", {text("a")}, {},
       "executeTableEntry expects a single const or var argument"},
      {"nothing", "executeTableEntry", {}, {},
       "function 'executeTableEntry' expects at least 1 argument(s), 0 arguments given"},
  };
  expectCalls(kind::norax, norax);
  // Here indices run to 4095, so the special constants start higher and a var uses 8192 instead of
  // 2048. 4099 is refused with the text for a wrong constant, not the one for a wrong index.
  const std::vector<CallCase> qc = {
      {"processed", "executeTableEntry", {num(4100)}, {"wvfet R0, 65536"}},
      {"raw QA data", "executeTableEntry", {num(4099)}, {},
       "Invalid constant argument used for executeTableEntry"},
      {"largest index", "executeTableEntry", {num(4095)}, {"wvfet R0, 4095"}},
      {"var", "executeTableEntry", {varIn(2)}, {"wvfet R2, 8192"}},
  };
  expectCalls(kind::wmbqc, qc);
  // Without QA data types on WMBSG, their codes are plain indices too large.
  expectCalls(kind::wmbsg, {{"no QA data", "executeTableEntry", {num(4100)}, {},
                             "Invalid table index used for executeTableEntry"}});

  // The call returns one value of void type, where lock and unlock return an empty value list.
  Compilation c(kind::norax);
  const Outcome outcome = c.call("executeTableEntry", {num(5)});
  ASSERT_EQ(outcome.results->valueCount(), 1u);
  EXPECT_EQ(outcome.results->getVarType(), var_type::voidType);
}

}  // namespace
}  // namespace qvn::korl::testing
