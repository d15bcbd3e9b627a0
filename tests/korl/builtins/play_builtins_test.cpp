/*
 * Checks how play, wave index, prefetch and DIO table builtins turn their arguments into nodes,
 * waveforms and instructions. A call goes through a Compilation whose wavetable already holds the
 * test waves, and the resulting placeholder commands carry nodes with masks, rates, lengths and
 * waveforms. The tests read these nodes and the wavetable, since a placeholder's text shows little
 * of the play. Wave indices, warnings and the choice between DIO and Vorta triggering last for the
 * life of a Compilation, so some checks rely on calls made before them. Refusals and short
 * instruction sequences are compared through tables.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "builtins_fixture.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl::testing {
namespace {

namespace kind = awg_device_type;

// Sets how many cores form the group and which of them is compiled. With two cores, channels 1 and
// 2 belong to core 0, and channel 3 is the first one of core 1.
std::function<void(AWGCompilerConfig&)> cores(std::uint64_t count, std::uint64_t compiled) {
  return [=](AWGCompilerConfig& config) {
    config.coreCount = count;
    config.coreNumber = compiled;
  };
}

// The node of the call's play placeholder; null when there is none.
std::shared_ptr<Node> playNode(const Outcome& outcome) {
  // A refused call may leave no results. Returning null lets the caller's ASSERT_TRUE report it
  // instead of the test crashing here.
  if (!outcome.results) return nullptr;
  // Commands that come before the play, such as the addi and setvar of an indexed play, are passed
  // over, and the first play node found is returned.
  for (const AsmCommand& command : outcome.results->commands) {
    if (command.node && command.node->type == NodeType::play) return command.node;
  }
  return nullptr;
}

// The text of a play placeholder. Other nodes print other numbers: an index assignment gives
// placeholder 1 and a set offset register placeholder 16.
const char* const kPlayTypeLine = "placeholder 2";

// A compilation with the waves the tables play: w (32 samples), w2 (two
// channels of 32), w100 (100), w64 (64), w3 (three channels).
void addPlayWaves(Compilation& c) {
  // w and v have equal length, so they can be combined into a pair without extending one of them.
  c.addWave("w", 32);
  c.addWave("v", 32);
  c.addWave("w2", 32, 2);
  c.addWave("w100", 100);
  c.addWave("w64", 64);
  c.addWave("w3", 16, 3);
}

// Adds the waves in the constructor, so the first call can already name them. The configuration
// change is applied by the base class before that.
struct Waves : Compilation {
  explicit Waves(AwgDeviceType type, const std::function<void(AWGCompilerConfig&)>& adjust = {})
      : Compilation(type, adjust) {
    addPlayWaves(*this);
  }
};

// A failure class of value[n] gives the position of the argument to blame, counted from 0. The
// class builtin means that the error belongs to the call as a whole.
TEST(PlayArgumentsTest, CollectionRefusesWithThePosition) {
  struct Row {
    const char* label;
    std::vector<EvalResultValue> args;
    std::string failure;
    std::string failureClass;
  };
  // Numbers before a wave choose its channels, while a single number after unnumbered waves is the
  // rate. So {w, 2, v} is refused at position 1, where the number stands between two waves, and
  // {w, 3, 4} at the first of its two numbers. The rate limit follows from four bits: 15 is the
  // highest value that fits. A rate message counts arguments from 1, so argument 2 and value[1]
  // mean the same place.
  const Row rows[] = {
      {"nothing", {}, "function 'playWave' expects at least 1 argument(s), 0 arguments given",
       "builtin"},
      {"number without wave", {num(1)}, "no waveform found in function playWave", "value[1]"},
      {"channel twice", {num(1), num(1), waveNamed("w")}, "Channel 1 has been defined multiple times",
       "value[1]"},
      {"empty positional name", {text("")}, "waveform '' does not exist", "value[0]"},
      {"channel 3", {num(3), waveNamed("w")},
       "can't play channel 3, valid values for channel are from 1 to 2", "value[0]"},
      {"channel 0", {num(0), waveNamed("w")},
       "can't play channel 0, valid values for channel are from 1 to 2", "value[0]"},
      {"three channels", {waveNamed("w3")},
       "can't play channel 3, valid values for channel are from 1 to 2", "value[0]"},
      {"number after a positional wave", {waveNamed("w"), num(2), waveNamed("v")},
       "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed",
       "value[1]"},
      {"wave without number", {num(1), waveNamed("w"), waveNamed("v")},
       "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed",
       "value[2]"},
      {"two trailing", {waveNamed("w"), num(3), num(4)},
       "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed",
       "value[1]"},
      {"rate var", {waveNamed("w"), varIn(3)},
       "playWave sample rate can only be described with a const, not with a var", "builtin"},
      // Four bits hold a rate.
      {"rate 16", {waveNamed("w"), num(16)}, "invalid value for argument 2 of function playWave",
       "value[1]"},
      {"rate -2", {waveNamed("w"), num(-2)}, "invalid value for argument 2 of function playWave",
       "value[1]"},
      {"numbered two channels", {num(1), waveNamed("w2")},
       "wave 'w2' expected to have 1 channel(s) but has 2", "value[1]"},
      {"more entries than channels", {num(1), waveNamed("w"), num(1), waveNamed("v"), num(2),
                                      waveNamed("w")},
       "playWave expects at most 2 channels, 3 given", "value[0]"},
      {"unknown", {waveNamed("gone")}, "waveform 'gone' does not exist", "value[0]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new compilation for every row keeps waves and warnings of one refused call out of the
    // next.
    Waves c(kind::plxli);
    const Outcome outcome = c.call("playWave", row.args);
    EXPECT_EQ(outcome.failure, row.failure);
    EXPECT_EQ(outcome.failureClass, row.failureClass);
  }
}

// A cleared bit in playMask means that something plays; 0x3FFF plays nothing. Bit 0 stands for the
// first channel. The second channel is bit 1 when a one-channel waveform goes there, and bit 8
// when it is the second half of a pair.
TEST(PlayArgumentsTest, MasksAndCombinedWaveforms) {
  struct Row {
    const char* label;
    std::vector<EvalResultValue> args;
    std::int32_t mask;
    const char* waveform;  // empty: a combined one
  };
  // One wave on both channels clears bits 0 and 1, giving 0x3FFC, and keeps a one-channel
  // waveform. A pair clears bits 0 and 8, 0x3FFF - 0x101 = 0x3EFE, and needs two channels of
  // samples. A wave that already has two channels gets the same mask without any combining.
  const Row rows[] = {
      {"one channel", {waveNamed("w")}, 0x3FFE, "w"},
      {"two-channel wave", {waveNamed("w2")}, 0x3EFE, "w2"},
      {"one wave on both", {num(1), num(2), waveNamed("w")}, 0x3FFC, "w"},
      {"second channel only", {num(2), text("w")}, 0x3FFD, "w"},
      {"positional pair", {waveNamed("w"), waveNamed("v")}, 0x3EFE, ""},
      {"numbered pair", {num(1), waveNamed("w"), num(2), waveNamed("v")}, 0x3EFE, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Waves c(kind::plxli);
    const auto node = playNode(c.call("playWave", row.args));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->playConfig.playMask, row.mask);
    ASSERT_TRUE(node->waveform);
    if (*row.waveform != '\0') {
      // Compares pointers: a wave played as it is must be the wavetable's own object and not a
      // copy.
      EXPECT_EQ(node->waveform, c.wavetable->getWaveform(row.waveform));
    } else {
      EXPECT_EQ(node->waveform->generator, "playWave");
      EXPECT_EQ(node->waveform->signal.channels, 2);
    }
  }

  // Both forms make the same interleaved waveform, once.
  Waves c(kind::plxli);
  // The second call has to find the waveform that the first one made. Equal pointers and a use
  // count of 2 show this; a second copy would take up waveform memory for the same samples.
  const auto positional = playNode(c.call("playWave", {waveNamed("w"), waveNamed("v")}));
  const auto numbered =
      playNode(c.call("playWave", {num(1), waveNamed("w"), num(2), waveNamed("v")}));
  ASSERT_TRUE(positional && numbered);
  EXPECT_EQ(positional->waveform, numbered->waveform);
  EXPECT_EQ(positional->waveform->useCount, 2);
  EXPECT_TRUE(positional->waveform->markedForLoad);

  // An empty first channel plays the wave on the second.
  const auto second = playNode(c.call("playWave", {num(1), text(""), num(2), waveNamed("w")}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->waveform, c.wavetable->getWaveform("w"));
  // Channel 2 is bit 1 of the channel mask, value 2. The play mask clears bit 8 and leaves bit 0
  // set: 0x3FFF - 0x100 = 0x3EFF.
  EXPECT_EQ(second->playConfig.channelMask, 2);
  EXPECT_EQ(second->playConfig.playMask, 0x3EFF);
}

TEST(PlayArgumentsTest, CoresOfAGroupPlayOneLength) {
  // Channel 1 falls to the compiled core 0 and channel 3 to core 1. The longest wave sets the
  // length for both, so w64 grows to 100 samples and w100 stays as it is.
  Waves first(kind::norax, cores(2, 0));
  const Outcome outcome = first.call("playWave", {num(1), waveNamed("w100"), num(3), waveNamed("w64")});
  const auto node = playNode(outcome);
  ASSERT_TRUE(node) << outcome.failure;
  EXPECT_EQ(node->waveform, first.wavetable->getWaveform("w100"));
  EXPECT_EQ(node->playLength, 100u);
  EXPECT_EQ(node->playConfig.playMask, 0x3FFE);
  // There is one entry for each core of the group, indexed by core number, including the compiled
  // core.
  ASSERT_EQ(node->coreWaveforms.size(), 2u);
  const auto grown = node->coreWaveforms[1];
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->signal.length, 100u);
  EXPECT_EQ(grown->generator, "playWave");
  // The other core's waveform lives in the scratch wavetable only.
  EXPECT_EQ(first.functions.scratchWavetable->getWaveform(grown->name), grown);
  EXPECT_FALSE(first.wavetable->getWaveform(grown->name));
  // Extending a wave is reported, and just once for the call although two cores are involved.
  EXPECT_EQ(std::count(first.warnings.begin(), first.warnings.end(), ErrorMessages::get(227)), 1);

  // The same call seen from core 1. Now the extended waveform is the core's own, so it must be in
  // the main wavetable, from which this core's waveforms are taken.
  Waves second(kind::norax, cores(2, 1));
  const auto own = playNode(second.call("playWave", {num(1), waveNamed("w100"), num(3), waveNamed("w64")}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->waveform->signal.length, 100u);
  EXPECT_EQ(second.wavetable->getWaveform(own->waveform->name), own->waveform);
  EXPECT_EQ(own->coreWaveforms[0], second.wavetable->getWaveform("w100"));
}

// Lengths are first raised to the minimum, 16 samples on PLXLI, and then rounded up to a multiple
// of 8: 10 becomes 16 and 20 becomes 24.
TEST(PlayArgumentsTest, LengthsAndDurations) {
  Compilation plx(kind::plxli);
  EXPECT_EQ(plx.functions.applyMinPlayLength(10), 16u);
  EXPECT_EQ(plx.functions.alignPlayLength(20), 24u);
  EXPECT_EQ(plx.functions.applyMinPlayLength(16), 16u);
  EXPECT_EQ(plx.functions.alignPlayLength(24), 24u);
  // Four calls but two warnings: 16 and 24 already fit and must pass silently.
  EXPECT_EQ(plx.warnings,
            (std::vector<std::string>{
                "play length 10 is below minimum of 16 samples, will be extended",
                "play length 20 is not aligned to 8 samples and will be extended to 24 samples"}));
  Compilation norax(kind::norax);
  // At rate 0 PLXLI plays four samples per cycle, 100 / 4 = 25. A rate of 3 makes a sample last
  // 2^3 times as long, 200 cycles, and the result is 6 above that. A rate of -1 counts like rate
  // 0. On NORAX a play of 10 samples comes out as 0 and does not go negative.
  EXPECT_EQ(plx.functions.playCycles(100, 0), 25);
  EXPECT_EQ(plx.functions.playCycles(100, 3), 206);
  EXPECT_EQ(plx.functions.playCycles(100, -1), 25);
  EXPECT_EQ(norax.functions.playCycles(100, 0), 10);
  EXPECT_EQ(norax.functions.playCycles(100, 3), 104);
  EXPECT_EQ(norax.functions.playCycles(10, 0), 0);
}

TEST(PlayBuiltinsTest, NothingToPlayWithAndWithoutACache) {
  // Core 0 of a PLX pair has no channel in the call.
  Waves plx(kind::plxli, cores(2, 0));
  // The wave is for channel 3 and so for the other core, but this core still has to stay busy for
  // the same time. It plays 100 zeros, and the 25 written to register 30 is the cycle count of 100
  // samples at rate 0.
  const Outcome idle = plx.call("playWave", {num(3), waveNamed("w100")});
  EXPECT_EQ(idle.failure, "");
  EXPECT_EQ(idle.commands, (std::vector<std::string>{"placeholder 2048", "addi R1, R0, 25",
                                                     "st R1, 30"}));
  // The zeros are looked up by generator and arguments, because the test does not know the
  // generated name. They must be marked for loading, or the play would find no samples.
  const auto zeros = plx.wavetable->findGeneratedWaveform("zeros", {Value(100u)});
  ASSERT_TRUE(zeros);
  EXPECT_TRUE(zeros->markedForLoad);
  EXPECT_EQ(idle.results->node->coreWaveforms.size(), 2u);

  // NORAX needs no waveform of zeros for this. The node keeps the length of 100 samples and says
  // through noWave that there is nothing to fetch.
  Waves norax(kind::norax, cores(2, 0));
  const Outcome empty = norax.call("playWave", {num(3), waveNamed("w100")});
  const auto node = playNode(empty);
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->waveform);
  EXPECT_EQ(node->playLength, 100u);
  EXPECT_EQ(node->playConfig.noWave, true);
  EXPECT_EQ(empty.commands, std::vector<std::string>{kPlayTypeLine});
}

TEST(PlayBuiltinsTest, PlayFamiliesPerTarget) {
  // Node fields of ordinary plays.
  Waves plx(kind::plxli);
  // The number after the wave is the rate. Index register 0 means no offset, and length register
  // -1 means that the length comes from the waveform, 32 samples.
  const Outcome now = plx.call("playWaveNow", {waveNamed("w"), num(2)});
  const auto nowNode = playNode(now);
  ASSERT_TRUE(nowNode);
  EXPECT_TRUE(nowNode->playConfig.playNow);
  EXPECT_EQ(nowNode->playConfig.rate, 2);
  EXPECT_EQ(nowNode->indexRegister, 0);
  EXPECT_EQ(nowNode->lengthRegister, -1);
  EXPECT_EQ(nowNode->playLength, 32u);
  EXPECT_EQ(now.results->node, nowNode);
  EXPECT_EQ(now.results->getVarType(), var_type::voidType);
  // A waveform without wave index takes the play's configuration word.
  EXPECT_EQ(nowNode->waveform->playConfig, playConfigWord(nowNode->playConfig, -1));

  // Indexed plays check the offset first and then offset plus length against the 64 samples of
  // w64. Offset 70 is blamed at value[1]; 10 + 60 = 70 has a valid offset, so value[2] is blamed.
  // In 32 bits, 2147483647 + 2 would wrap to a negative number and pass the comparison. Length 0
  // is legal and plays nothing. playZero takes lengths below 131072 = 2^17.
  const std::vector<CallCase> plxli = {
      {"aux rate 6", "playAuxWave", {waveNamed("w"), num(6)}, {},
       "playAuxWave sample rate can not be greater than 14.0 MHz"},
      {"DIO without rate", "playDIOWave", {waveNamed("w")}, {},
       "playDIOWave sample rate can not be greater than 450 MHz"},
      {"hold", "playHold", {varIn(2)}, {}, "function 'playHold' not supported on PLXLI devices"},
      {"zero var", "playZero", {varIn(2)}, {}, "playZero can't be called with var arguments"},
      {"zero too long", "playZero", {num(200000)}, {},
       "function 'playZero' expects argument 1 to be less than 131072"},
      {"zero three", "playZero", {num(32), num(1), num(1)}, {},
       "function 'playZero' expects 2 or fewer argument(s), 3 arguments given"},
      {"dig trigger", "playWaveDigTrigger", {num(1), waveNamed("w")}, {},
       "function 'playWaveDigTrigger' not supported on PLXLI devices"},
      {"run-time argument", "playWave", {waveNamed("w"), num(1, value_kind::arg)}, {}},
      {"indexed length 0", "playWaveIndexed", {waveNamed("w64"), num(0), num(0)}, {}},
      {"indexed too long", "playWaveIndexed", {waveNamed("w64"), num(10), num(60)}, {},
       "playWaveIndexed length is too long for the given offset", "value[2]"},
      {"indexed offset", "playWaveIndexed", {waveNamed("w64"), num(70), num(1)}, {},
       "playWaveIndexed offset is higher than the waveform length itself", "value[1]"},
      // 64-bit arithmetic and no play before the waveform.
      {"indexed negative offset", "playWaveIndexed", {waveNamed("w64"), num(-1), num(4)}, {},
       "playWaveIndexed offset is higher than the waveform length itself", "value[1]"},
      {"indexed negative length", "playWaveIndexed", {waveNamed("w64"), num(0), num(-4)}, {},
       "playWaveIndexed length is too long for the given offset", "value[2]"},
      {"indexed wrapping sum", "playWaveIndexed", {waveNamed("w64"), num(2147483647), num(2)}, {},
       "playWaveIndexed offset is higher than the waveform length itself", "value[1]"},
      {"indexed one", "playWaveIndexed", {waveNamed("w64"), num(0)}, {},
       "function 'playWaveIndexed' expects at least 3 argument(s), 2 arguments given"},
      {"indexed var length", "playWaveIndexed", {waveNamed("w64"), num(0), varIn(3)}, {},
       "playWaveIndexed expects the number of samples to play as a const argument"},
      {"indexed string offset", "playWaveIndexed", {waveNamed("w64"), text("x"), num(1), num(1)},
       {}, "waveform 'x' does not exist", "value[1]"},
      {"vorta", "playWaveVorta", {num(0)}, {}, "function 'playWaveVorta' not supported on PLXLI devices"},
  };
  expectCalls(kind::plxli, plxli, {}, addPlayWaves);

  // Indexed: the offset register is set before the play.
  Waves indexed(kind::plxqa);
  // The constant offset 10 is put in R1, and a setvar node marks the place. 10 + 40 = 50 samples
  // stay within w64.
  const Outcome offsetPlay = indexed.call("playWaveIndexed", {waveNamed("w64"), num(10), num(40)});
  EXPECT_EQ(offsetPlay.commands,
            (std::vector<std::string>{"addi R1, R0, 10", "placeholder 16", kPlayTypeLine}));
  ASSERT_TRUE(offsetPlay.results->node);
  // The result points at the first node of the chain, the setvar, and the play hangs on its next
  // pointer. Code that wants the play itself has to follow that link, as playNode does by
  // searching the commands.
  EXPECT_EQ(offsetPlay.results->node->type, NodeType::setvar);
  EXPECT_EQ(offsetPlay.results->node->indexRegister, 1);
  const auto indexedNode = playNode(offsetPlay);
  EXPECT_EQ(offsetPlay.results->node->next, indexedNode);
  EXPECT_EQ(indexedNode->indexRegister, 1);
  EXPECT_EQ(indexedNode->playLength, 40u);
  // A var offset is used from its own register, so no setvar comes first. Its value is unknown
  // while compiling, so 60 samples are accepted here although offsets above 4 would not fit.
  const auto varOffset = playNode(indexed.call("playWaveIndexed", {waveNamed("w64"), varIn(7), num(60)}));
  ASSERT_TRUE(varOffset);
  EXPECT_EQ(varOffset->indexRegister, 7);
  indexed.call("playWaveIndexed", {waveNamed("w64"), num(0), num(0)});
  EXPECT_EQ(indexed.warnings.back(), "playWaveIndexed length is 0, no wave will be played");

  // Auxiliary plays: zero-filled slots, one interleaved channel.
  Waves aux(kind::plxli);
  // The stored rate is two below the one given: 7 becomes 5 and 9 becomes 7. 7 is the lowest rate
  // allowed, as 6 is refused in the table above, and a play without a rate gets the same result as
  // 7. The -1 in this list only tells the loop to leave the rate out.
  for (const auto& [rate, internal] : {std::pair{-1, 5}, std::pair{7, 5}, std::pair{9, 7}}) {
    std::vector<EvalResultValue> args = {num(1), waveNamed("w")};
    if (rate >= 0) args.push_back(num(rate));
    const auto node = playNode(aux.call("playAuxWave", args));
    ASSERT_TRUE(node) << rate;
    EXPECT_EQ(node->playConfig.rate, internal);
    // The auxiliary outputs are bits 2 to 5: 0x3FFF - 0x3C = 0x3FC3.
    EXPECT_EQ(node->playConfig.playMask, 0x3FC3);
    EXPECT_TRUE(node->playConfig.repeatChannelMask);
    EXPECT_EQ(node->waveform->generator, "playWaveI");
    EXPECT_EQ(node->waveform->signal.channels, 1);
    // Every sample takes four slots in the single channel, so 32 samples grow to 128. The slots
    // without a wave hold zeros.
    EXPECT_EQ(node->waveform->signal.length, 4u * 32);
    EXPECT_EQ(node->playLength, 0u);
  }
  // The DIO output is bit 6, 0x3FFF - 0x40 = 0x3FBF. A rate is passed because the call without one
  // is refused above. The play also selects DIO as the external trigger source.
  const auto dio = playNode(aux.call("playDIOWave", {waveNamed("w"), num(2)}));
  ASSERT_TRUE(dio);
  EXPECT_EQ(dio->playConfig.playMask, 0x3FBF);
  EXPECT_EQ(aux.functions.externalTriggering, 1);

  // Holds and zeros.
  Compilation zero(kind::plxli);
  // Zeros follow the same length rules as waves, 10 to 16 and 20 to 24, with one warning for
  // either call. Length register 0 marks a constant length, while a hold with a var names the
  // var's register.
  const auto z10 = playNode(zero.call("playZero", {num(10)}));
  const auto z20 = playNode(zero.call("playZero", {num(20), num(1)}));
  ASSERT_TRUE(z10 && z20);
  EXPECT_EQ(z10->playLength, 16u);
  EXPECT_EQ(z20->playLength, 24u);
  EXPECT_EQ(z20->playConfig.rate, 1);
  EXPECT_EQ(z10->lengthRegister, 0);
  EXPECT_FALSE(z10->waveform);
  EXPECT_EQ(zero.warnings.size(), 2u);
  Compilation hold(kind::norax);
  // The length is known only at run time, so playLength stays 0 and R5 supplies it. Nothing new is
  // played, which leaves the play mask at 0x3FFF with no bit cleared.
  const auto held = playNode(hold.call("playHold", {varIn(5)}));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->playConfig.hold);
  EXPECT_EQ(held->playLength, 0u);
  EXPECT_EQ(held->lengthRegister, 5);
  EXPECT_EQ(held->playConfig.playMask, 0x3FFF);

  // Digital trigger plays on NORAX.
  Waves dig(kind::norax);
  // 128 samples is exactly the minimum for this play, so this wave tests the limit from the
  // accepted side. The 32 samples of w test the other side in the table below.
  dig.addWave("w128", 128);
  const auto triggered = playNode(dig.call("playWaveDigTrigger", {num(2), waveNamed("w128")}));
  ASSERT_TRUE(triggered);
  EXPECT_EQ(triggered->playConfig.digTriggerIndex, 2);
  // The index is checked before the length: the first row uses the short w and still gets the
  // index message. For Vorta plays the data type selects the fetched value, 1026 giving 13312 and
  // 1024 giving 1024. A second argument is stored to 111 before the fetch starts. A cvar is
  // refused as data type, unlike in many other builtins.
  expectCalls(kind::norax,
              {{"index 3", "playWaveDigTrigger", {num(3), waveNamed("w")}, {},
                "'playWaveDigTrigger' index must be 1 or 2"},
               {"too short", "playWaveDigTrigger", {num(1), waveNamed("w")}, {},
                "minimal waveform length for playWaveDigTrigger() command is 128 samples"},
               {"vorta", "playWaveVorta", {num(1026)}, {"wvfet R0, 13312"}},
               {"vorta store", "playWaveVorta", {num(1024), num(3)},
                {"addi R1, R0, 3", "st R1, 111", "wvfet R0, 1024"}},
               {"vorta cvar", "playWaveVorta", {cvarOf(1024)}, {},
                "function 'playWaveVorta' expects (const) as argument"},
               {"vorta other", "playWaveVorta", {num(5)}, {}, "Invalid Vorta data_type provided"},
               {"DIO play", "playWaveDIO", {}, {"wvfet R0, 1024"}},
               {"DIO play argument", "playWaveDIO", {num(1)}, {},
                "function 'playWaveDIO' expects no arguments"}},
              {}, addPlayWaves);
  // Here w is too short as well, so the row also shows that the check for grouped cores comes
  // before the length check.
  expectCalls(kind::norax, {{"grouped", "playWaveDigTrigger", {num(1), waveNamed("w")}, {},
                             "function 'playWaveDigTrigger' is not supported in multi-core mode"}},
              cores(2, 0), addPlayWaves);
  // The first Vorta play fixes the trigger source for the whole program. Both later DIO calls have
  // to fail, the one that plays and the one that only fills the table.
  Compilation vorta(kind::norax);
  vorta.call("playWaveVorta", {num(1026)});
  EXPECT_EQ(vorta.call("playWaveDIO", {}).failure,
            "DIO and Vorta external triggering can't be mixed in the same program");
  EXPECT_EQ(vorta.call("setWaveDIO", {num(3), waveNamed("w")}).failure,
            "DIO and Vorta external triggering can't be mixed in the same program");
}

TEST(WaveIndexBuiltinsTest, AssignWaveIndex) {
  Waves c(kind::plxli);
  // The assignment changes the wavetable's own entry: it gets the index and a minimum length and
  // is marked for loading, even though no play has used it yet.
  const Outcome one = c.call("assignWaveIndex", {waveNamed("w"), num(3)});
  EXPECT_EQ(one.commands, std::vector<std::string>{"placeholder 1"});
  const auto w = c.wavetable->getWaveform("w");
  EXPECT_EQ(one.results->node->waveform, w);
  EXPECT_EQ(w->index, 3);
  EXPECT_TRUE(w->markedForLoad);
  EXPECT_EQ(w->minLength, 16u);
  EXPECT_NE(w->playConfig, 0u);

  // Two waves before the index are combined into one two-channel waveform, and the text after the
  // index becomes its name. The pulse_1 rows below rely on that name being taken.
  const Outcome pair = c.call("assignWaveIndex", {waveNamed("v"), waveNamed("w64"), num(4), text("pulse_1")});
  ASSERT_TRUE(pair.results && pair.results->node->waveform) << pair.failure;
  const auto combined = pair.results->node->waveform;
  EXPECT_EQ(combined->generator, "playWave");
  EXPECT_EQ(combined->signal.channels, 2);
  EXPECT_EQ(combined->index, 4);
  EXPECT_EQ(c.wavetable->getWaveform("pulse_1"), combined);

  // The rows run in order on the same compilation, where w holds index 3 and the pair holds 4. A
  // refused call must leave nothing behind: if one of the first w100 rows had assigned index 5,
  // the later row with index 3 would fail with a different message.
  const std::vector<std::pair<std::vector<EvalResultValue>, std::string>> refusals = {
      {{waveNamed("w100"), num(5), text("pulse_1")},
       "waveform name pulse_1 is already in use, please make sure to use unique waveform names."},
      {{waveNamed("w100"), num(5), text("1pulse")},
       "invalid waveform name encountered. Please make sure that the waveform name supplied "
       "contains only alphanumeric characters or underscores and does not start with a digit."},
      {{waveNamed("w100"), num(5), text("a-b")},
       "invalid waveform name encountered. Please make sure that the waveform name supplied "
       "contains only alphanumeric characters or underscores and does not start with a digit."},
      {{waveNamed("w100")}, "assignWaveIndex: only const waveform index allowed"},
      {{waveNamed("w100"), varIn(2)}, "assignWaveIndex: only const waveform index allowed"},
      {{waveNamed("w100"), num(5), num(6)}, "assignWaveIndex: unexpected arguments"},
      {{text("pulse")}, "assignWaveIndex expects the name of the waveform as a string or wave"},
      {{waveNamed("w"), num(5)}, "waveform w has already assigned index"},
      {{waveNamed("w100"), num(3)}, "waveform index already used"},
      {{}, "function 'assignWaveIndex' expects at least 2 argument(s), 0 arguments given"},
  };
  for (const auto& [args, failure] : refusals) {
    SCOPED_TRACE(failure);
    std::string got;
    // Some refusals come back in the outcome and others leave the call as a WavetableException.
    // Both are reduced to their text, so the table need not say which way an error takes.
    try {
      got = c.call("assignWaveIndex", args).failure;
    } catch (const WavetableException& e) {
      got = e.what();
    }
    EXPECT_EQ(got, failure);
  }
  expectCalls(kind::wmbqa, {{"WMBQA", "assignWaveIndex", {waveNamed("w"), num(1)}, {},
                             "function 'assignWaveIndex' not supported on WMBQA devices"}});

  // 20 samples lie below the NORAX minimum of 32, so the warning speaks of the minimum.
  Compilation norax(kind::norax);
  norax.addWave("short", 20);
  norax.call("assignWaveIndex", {waveNamed("short"), num(0)});
  EXPECT_EQ(norax.warnings, std::vector<std::string>{
                                "waveform 'short' size 20 is below the minimal waveform length and "
                                "will be zero-extended to 32 samples"});
  // The same 20 samples reach 32 for another reason on WMBSG: they are long enough there but not a
  // multiple of 16. The text differs although the final size is equal.
  Compilation sg(kind::wmbsg);
  sg.addWave("short", 20);
  sg.call("assignWaveIndex", {waveNamed("short"), num(0)});
  EXPECT_EQ(sg.warnings, std::vector<std::string>{
                             "waveform 'short' size 20 is not aligned to 16 samples and will be "
                             "zero-extended to 32 samples"});
}

TEST(WaveIndexBuiltinsTest, PrefetchDioTableAndQueueWaits) {
  Waves norax(kind::norax);
  // A prefetch makes a plainload node that has the waveform and its length like a play, but no
  // play placeholder. Without a group it has one core entry.
  const Outcome prefetched = norax.call("prefetch", {waveNamed("w100")});
  ASSERT_EQ(prefetched.commands.size(), 1u) << prefetched.failure;
  const auto load = prefetched.results->node;
  EXPECT_EQ(load->type, NodeType::plainload);
  EXPECT_EQ(load->waveform, norax.wavetable->getWaveform("w100"));
  EXPECT_EQ(load->playLength, 100u);
  EXPECT_EQ(load->coreWaveforms.size(), 1u);

  // Filling a table slot already counts as a choice for DIO triggering, before anything is played.
  const Outcome table = norax.call("setWaveDIO", {num(3), waveNamed("w64")});
  ASSERT_TRUE(table.results && table.results->node) << table.failure;
  EXPECT_EQ(table.results->node->type, NodeType::table);
  EXPECT_EQ(table.results->node->tableIndex, 3);
  EXPECT_EQ(norax.functions.externalTriggering, 1);

  // The slot number must be a plain const. A cvar is refused with the same message as a var.
  const std::vector<CallCase> cases = {
      {"prefetchIndexed", "prefetchIndexed", {waveNamed("w"), num(0), num(16)}, {},
       "function 'prefetchIndexed' not supported on NORAX devices"},
      {"setWaveDIO cvar", "setWaveDIO", {cvarOf(3), waveNamed("w")}, {},
       "setWaveDIO expects a const as the first argument"},
      {"setWaveDIO var", "setWaveDIO", {varIn(3), waveNamed("w")}, {},
       "setWaveDIO expects a const as the first argument"},
      {"setWaveDIO alone", "setWaveDIO", {num(3)}, {},
       "function 'setWaveDIO' expects at least 2 argument(s), 1 arguments given"},
      {"waitWave", "waitWave", {}, {"wwvf"}},
      {"waitWave argument", "waitWave", {num(1)}, {}, "function 'waitWave' expects no arguments"},
      {"queue", "waitPlayQueueEmpty", {}, {"wprf"}},
  };
  expectCalls(kind::norax, cases, {}, addPlayWaves);
  // prefetchIndexed is called without arguments here and still gets the device message, so support
  // is checked before the argument count.
  expectCalls(kind::plxli,
              {{"prefetch", "prefetch", {text("w")}, {}, "function 'prefetch' not supported on PLXLI devices"},
               {"queue", "waitPlayQueueEmpty", {}, {},
                "function 'waitPlayQueueEmpty' not supported on PLXLI devices"},
               {"prefetchIndexed", "prefetchIndexed", {}, {},
                "function 'prefetchIndexed' not supported on PLXLI devices"}});
  expectCalls(kind::wmbqa, {{"waitWave", "waitWave", {}, {},
                             "function 'waitWave' not supported on WMBQA devices"}});
  // With FIFO play turned on, NORAX gives the deprecation message in place of the one about the
  // device seen above, so the FIFO check has to come first.
  expectCalls(kind::norax,
              {{"FIFO first", "prefetchIndexed", {}, {},
                "function 'prefetchIndexed' is deprecated as not compatible with AWG FIFO architecture"}},
              [](AWGCompilerConfig& config) { config.fifoPlay = true; });

  // The DIO table's waveforms must fit the cache together.
  Compilation full(kind::norax);
  // 262144 samples fit the cache once but not twice. The second call uses the same wave for
  // another slot, so the limit counts table entries and not distinct waveforms.
  full.addWave("half", 262144);
  EXPECT_EQ(full.call("setWaveDIO", {num(0), waveNamed("half")}).failure, "");
  EXPECT_EQ(full.call("setWaveDIO", {num(1), waveNamed("half")}).failure,
            "setWaveDIO waveform too long; cache memory full");
}

}  // namespace
}  // namespace qvn::korl::testing
