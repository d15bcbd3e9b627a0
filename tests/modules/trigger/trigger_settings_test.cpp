/*
 * Checks, mostly with literal tables, how trigger settings are built and how a source such as
 * '/dev1/demods/0/sample.x' becomes the values that pick a sample field. One lookup turns the
 * source into a signal index, another into a hardware mask, and resolveTriggerSource stores the
 * path and both results in the settings. A qvTrigger then uses the stored index to choose what it
 * returns from a sample. Refusals are compared by their full message, so the wording is part of
 * what is tested. The resolution test carries one settings object through its steps, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "foundation/exception.hpp"
#include "modules/trigger/qv_trigger.hpp"
#include "modules/trigger/trigger_settings.hpp"
#include "modules/trigger/trigger_source.hpp"
#include "session/path_signal_pair.hpp"
#include "trigger_events.hpp"

namespace qvn {
namespace {

TEST(TriggerSettingsTest, ConstructorDefaults) {
  // The argument is 7 so that the index cannot be mistaken for one of the defaults checked below.
  const TriggerSettings s(7);
  EXPECT_EQ(s.index, 7U);
  EXPECT_EQ(s.type, 1U);
  EXPECT_EQ(s.edge, 1U);
  EXPECT_EQ(s.signalIndex, 2);
  EXPECT_EQ(s.eventCountMode, 1U);
  EXPECT_EQ(s.count, 1U);
  EXPECT_EQ(s.holdoffTime, 0.2);
  EXPECT_EQ(s.delay, -0.001);
  EXPECT_EQ(s.duration, 0.01);
  EXPECT_EQ(s.bits, 1);
  EXPECT_EQ(s.bitmask, 1U);
  // The same bit that the mask table below gives for trigin1 on a demodulator path.
  EXPECT_EQ(s.hwTriggerMask, 4);
  EXPECT_EQ(s.pulseMax, 0.001);
  EXPECT_EQ(s.gridOperation, 1);
  EXPECT_EQ(s.gridCols, 512U);
  EXPECT_EQ(s.gridRows, 1U);
  EXPECT_EQ(s.gridRepetitions, 1U);
  EXPECT_TRUE(s.triggerNode.empty() && s.legacyPath.empty() && s.nodePath.empty());
  EXPECT_EQ(s.level, 0.0);
  // One sum covers five fields: a single nonzero field among them makes it nonzero.
  EXPECT_EQ(s.hysteresis + s.hysteresisLow + s.hysteresisHigh + s.bandwidth + s.pulseMin, 0.0);
  EXPECT_FALSE(s.findLevel || s.retrigger || s.endless || s.gridRowRepetition);
  EXPECT_EQ(s.holdoffCount, 0U);
  EXPECT_EQ(s.gridMode, 0);
  EXPECT_EQ(s.gridDirection, 0);
}

// Edge works as two bits here: 1 puts the low threshold at minus the hysteresis, 2 puts the high
// one at plus the hysteresis, 3 does both and 0 leaves both at zero. With 0.5 and edge 1 that
// gives -0.5 and 0.0.
TEST(TriggerSettingsTest, HysteresisThresholdsFollowTheEdgeAtTheTimeOfTheSet) {
  const struct {
    std::uint64_t edge;
    double low, high;
  } cases[] = {{3, -0.5, 0.5}, {1, -0.5, 0.0}, {2, 0.0, 0.5}, {0, 0.0, 0.0}};
  for (const auto& c : cases) {
    TriggerSettings s(0);
    s.edge = c.edge;
    s.setHysteresis(0.5);
    EXPECT_EQ(s.hysteresis, 0.5);
    EXPECT_EQ(s.hysteresisLow, c.low) << c.edge;
    EXPECT_EQ(s.hysteresisHigh, c.high) << c.edge;
  }
  // The default edge is 1, so the set leaves the high threshold at 0. Changing the edge afterwards
  // does not recompute it: code that changes the edge has to call setHysteresis again to get
  // matching thresholds.
  TriggerSettings s(0);
  s.setHysteresis(0.5);
  s.edge = 3;
  EXPECT_EQ(s.hysteresisHigh, 0.0);
}

// Letter case does not matter, in the path or in the signal. The meaning of an index depends on
// the path kind: 6 is auxin0 on a demodulator but param0 on an impedance. One letter can decide,
// as 'Phase' gives 5 and 'phasez' gives 3. The trigger signals share 254, since the mask lookup
// tells them apart.
TEST(TriggerSourceTest, SignalIndexOfEveryPathKindAndSignal) {
  const struct {
    const char* source;
    std::int64_t index;
  } cases[] = {
      {"/DEV123/DEMODS/0/SAMPLE.R", 2},
      {"/dev1/demods/0/sample.x", 0},
      {"/dev1/demods/3/sample.realz", 0},
      {"/dev1/demods/0/sample.y", 1},
      {"/dev1/demods/0/sample.imagz", 1},
      {"/dev1/demods/0/sample.absz", 2},
      {"/dev1/demods/0/sample.theta", 3},
      {"/dev1/demods/0/sample.angle", 3},
      {"/dev1/demods/0/sample.phasez", 3},
      {"/dev1/demods/0/sample.frequency", 4},
      {"/dev1/demods/0/sample.freqx", 4},
      {"/dev1/demods/0/sample.Phase", 5},
      {"/dev1/demods/0/sample.auxin0", 6},
      {"/dev1/demods/0/sample.param0", 6},
      {"/dev1/demods/0/sample.auxin1", 7},
      {"/dev1/demods/0/sample.dio", 8},
      {"/dev1/demods/0/sample.TrigIn1", 254},
      {"/dev1/demods/0/sample.trig", 254},
      {"/dev1/imps/0/sample.param1", 7},
      {"/dev1/imps/12/sample.realz", 0},
      {"/dev1/auxins/0/sample.auxin0", 6},
      {"/dev1/auxins/0/sample.auxin1", 7},
      {"/dev1/cnts/0/sample.value", 9},
      {"/dev1/cnts/0/sample.trigin1", 254},
      {"/dev1/triggers/streams/0/sample.trigin1", 254},
      {"/dev1/triggers/streams/0/sample.anything", 254},
      {"/dev1/triggers/streams/0/sample", 254},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signalIndexFromNode(PathSignalPair(c.source)), c.index) << c.source;
  }
}

// The rows fail for different reasons: a signal the path kind does not have, extra text after
// 'sample', no signal at all, a missing leading slash, or a device without a number. The last row
// shows that the message keeps the letter case of the source.
TEST(TriggerSourceTest, SignalIndexRefusesWithTheSourceAsSet) {
  const char* refused[] = {
      "/dev1/auxins/0/sample.x",     "/dev1/demods/0/samplex.x", "/dev1/demods/0/sample/extra.x",
      "/dev1/cnts/0/sample.x",       "/dev1/demods/0/sample",     "/dev1/demods/0/sample.phases",
      "dev1/demods/0/sample.x",      "/devx/demods/0/sample.x",   "/dev1/oscs/0/freq.x",
      "/dev1/auxins/0/sample.TRIGIN1"};
  for (const char* source : refused) {
    // If nothing is thrown, failureText returns 'no failure', so a source that is wrongly accepted
    // fails this comparison too.
    EXPECT_EQ(test::failureText([&] { signalIndexFromNode(PathSignalPair(source)); }),
              std::string("Illegal source path/signal for trigger: ") + source + ".");
  }
}

// Each mask has one bit set, and the same signal can mean another bit on another path kind:
// trigin1 is 0x4 on a demodulator and 0x1 on a trigger stream. In the stream rows, signal n gives
// bit n - 1, so trigin8 is 1 << 7 = 0x80.
TEST(TriggerSourceTest, HardwareMasksOfEveryPathKind) {
  const struct {
    const char* source;
    std::int64_t mask;
  } cases[] = {
      {"/dev1/demods/0/sample.trigin3", 0x1},         {"/dev1/demods/0/sample.trigdio0", 0x1},
      {"/dev1/demods/0/sample.trigdio1", 0x2},        {"/dev1/demods/0/sample.trigin4", 0x2},
      {"/dev1/demods/0/sample.trigin1", 0x4},         {"/dev1/demods/0/sample.trigin2", 0x8},
      {"/dev1/demods/0/sample.trigout3", 0x10},       {"/dev1/demods/0/sample.trigout4", 0x20},
      {"/dev1/demods/0/sample.trigout1", 0x40},       {"/dev1/demods/0/sample.trigout2", 0x80},
      {"/dev1/demods/0/sample.trigdemod4phase", 0x100},
      {"/dev1/imps/0/sample.trigdemod1phase", 0x100}, {"/dev1/demods/0/sample.trigdemod8phase", 0x200},
      {"/dev1/demods/0/sample.trigdemod2phase", 0x200}, {"/dev1/demods/0/sample.trigawgtrig1", 0x400},
      {"/dev1/demods/0/sample.trigawgtrig4", 0x2000}, {"/dev1/demods/0/sample.trigawgmarker1", 0x4000},
      {"/dev1/demods/0/sample.TRIGAWGMARKER4", 0x20000},
      {"/dev1/cnts/0/sample.trigin1", 0x4},           {"/dev1/cnts/0/sample.triginhd1", 0x1},
      {"/dev1/cnts/0/sample.trigin4", 0x2},           {"/dev1/cnts/0/sample.triginhd4", 0x8},
      {"/dev1/cnts/0/sample.triginhd5", 0x10},        {"/dev1/cnts/0/sample.triginhd8", 0x80},
      {"/dev1/cnts/0/sample.trigawgtrig2", 0x800},
      {"/dev1/triggers/streams/0/sample.trigin1", 0x1}, {"/dev1/triggers/streams/0/sample.trigin8", 0x80},
      {"/dev1/triggers/streams/1/sample.trigawgtrig3", 0x4},
      {"/dev1/triggers/streams/0/sample.trigmiss1", 0x1},
      {"/dev1/triggers/streams/0/sample.trigmiss6", 0x20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hwTriggerIndexFromNode(PathSignalPair(c.source)), c.mask) << c.source;
  }
  // Signals that one path kind accepts are refused on another: trigmiss1 has a mask on a trigger
  // stream but none on a demodulator.
  const char* refused[] = {"/dev1/demods/0/sample.trigmiss1", "/dev1/auxins/0/sample.trigin1",
                           "/dev1/cnts/0/sample.trigout1", "/dev1/triggers/streams/0/sample.trigin9",
                           "/dev1/demods/0/sample/x.trigin1"};
  for (const char* source : refused) {
    EXPECT_EQ(test::failureText([&] { hwTriggerIndexFromNode(PathSignalPair(source)); }),
              std::string("Illegal source path/signal for HW trigger: ") + source + ".");
  }
  // A trigger stream takes any signal for its index, the empty one too; the
  // mask lookup then names the empty signal after its dot.
  EXPECT_EQ(test::failureText([] {
              hwTriggerIndexFromNode(PathSignalPair("/dev1/triggers/streams/0/sample"));
            }),
            "Illegal source path/signal for HW trigger: /dev1/triggers/streams/0/sample..");
}

// The steps run in the order path, index, mask, and each stores its result before the next starts.
// A failure therefore leaves new values from the earlier steps beside old values from the later
// ones; nothing is rolled back.
TEST(TriggerSourceTest, ResolutionStoresWhatPrecedesAFailingStep) {
  TriggerSettings s(0);
  s.triggerNode = "/DEV1/Demods/0/Sample.trigdio1";
  resolveTriggerSource(s, "triggernode");
  // The stored path is in lower case and has lost its signal.
  EXPECT_EQ(s.nodePath, "/dev1/demods/0/sample");
  EXPECT_EQ(s.signalIndex, 254);
  EXPECT_EQ(s.hwTriggerMask, 0x2);

  s.triggerNode = "/dev1/demods/1/sample.r";
  resolveTriggerSource(s, "triggernode");
  EXPECT_EQ(s.signalIndex, 2);
  // A signal that is no hardware trigger clears the mask, so the 0x2 of the previous source does
  // not linger.
  EXPECT_EQ(s.hwTriggerMask, 0);

  // The mask lookup fails after the index was stored.
  s.hwTriggerMask = 0x40;
  s.triggerNode = "/dev1/demods/2/sample.trigmiss1";
  EXPECT_EQ(test::failureText([&] { resolveTriggerSource(s, "triggernode"); }),
            "Illegal source path/signal for HW trigger: /dev1/demods/2/sample.trigmiss1.");
  EXPECT_EQ(s.nodePath, "/dev1/demods/2/sample");
  EXPECT_EQ(s.signalIndex, 254);
  // 0x40 was planted before the call, so finding it again shows that the failing lookup wrote
  // nothing.
  EXPECT_EQ(s.hwTriggerMask, 0x40);

  // The index lookup fails after the path was stored.
  s.signalIndex = 3;
  s.triggerNode = "/dev1/auxins/0/sample.x";
  EXPECT_EQ(test::failureText([&] { resolveTriggerSource(s, "triggernode"); }),
            "Illegal source path/signal for trigger: /dev1/auxins/0/sample.x.");
  EXPECT_EQ(s.nodePath, "/dev1/auxins/0/sample");
  EXPECT_EQ(s.signalIndex, 3);
  EXPECT_EQ(s.hwTriggerMask, 0x40);

  // A relative path changes nothing.
  for (const char* relative : {"dev1/demods/0/sample.x", ".x", ""}) {
    s.triggerNode = relative;
    // The second argument serves as the parameter name in the message, here with the trigger's
    // index in it.
    EXPECT_EQ(test::failureText([&] { resolveTriggerSource(s, "trigger/0/triggernode"); }),
              "The parameter 'trigger/0/triggernode' must be an absolute path.");
    // Still the path of the previous failure: the check for an absolute path comes before the
    // first store.
    EXPECT_EQ(s.nodePath, "/dev1/auxins/0/sample");
  }
}

TEST(TriggerSourceTest, SampleValueGettersByIndex) {
  TriggerSettings s(0);
  // The trigger reads the settings through this pointer at each call, which lets the loop below
  // change the index without building a new trigger. The settings have to outlive it.
  const qvTrigger trigger(1e-6, &s);
  CoreDemodSample demod;
  // 3 and 4 make the magnitude at index 2 exactly 5.
  demod.x = 3;
  demod.y = 4;
  demod.frequency = 1e3;
  demod.phase = 0.25;
  demod.auxin0 = -1;
  demod.auxin1 = -2;
  // All 32 bits set: the expected 4294967295.0 shows that the value is converted as unsigned, not
  // as -1.
  demod.dio = 0xFFFFFFFFU;
  CoreImpedanceSample imp;
  imp.z = {3, -4};
  imp.frequency = 2e3;
  imp.phase = 0.5;
  imp.param0 = 5;
  imp.param1 = 6;
  // No row expects this 9: index 8, which reads dio from a demodulator sample, is refused for an
  // impedance.
  imp.flags = 9;
  CoreAuxInSample aux;
  aux.ch0 = 1.5;
  aux.ch1 = 2.5;
  const double nan = std::nan("");
  // NaN: the getter refuses the index.
  const struct {
    std::int64_t index;
    double demod, imp, aux;
  } rows[] = {
      {0, 3, 3, nan},           {1, 4, -4, nan},
      {2, 5, 5, nan},           {3, std::atan2(4, 3), std::atan2(-4, 3), nan},
      {4, 1e3, 2e3, nan},       {5, 0.25, 0.5, nan},
      {6, -1, 5, 1.5},          {7, -2, 6, 2.5},
      {8, 4294967295.0, nan, nan}, {9, nan, nan, nan},
      {254, nan, nan, nan},     {-1, nan, nan, nan},
  };
  // NaN compares unequal even to itself, so it can mark a refusal without clashing with a real
  // value; the marker has to be tested with isnan.
  const auto check = [](double expected, const std::function<double()>& get, const char* text) {
    if (std::isnan(expected)) {
      EXPECT_EQ(test::failureText([&] { get(); }), text);
    } else {
      EXPECT_DOUBLE_EQ(get(), expected);
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    s.signalIndex = row.index;
    check(row.demod, [&] { return trigger.getDemodSampleValue(demod); },
          "Illegal source for demodulator trigger.");
    check(row.imp, [&] { return trigger.getImpedanceSampleValue(imp); },
          "Illegal source for impedance trigger.");
    check(row.aux, [&] { return trigger.getAuxInSampleValue(aux); },
          "Illegal source for auxin trigger.");
  }
}

}  // namespace
}  // namespace qvn
