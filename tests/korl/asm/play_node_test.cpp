/*
 * Checks the nodes that AsmCommands attaches to placeholder commands and the play settings they
 * carry. A builder creates the node under its command's id and fills in a few fields; plays,
 * tables and plain loads also mark their waveform for loading. buildPlayConfig derives channel and
 * marker masks from the waveform, and playConfigWord packs the settings into one word. The last
 * tests cover comparing settings and the ownership of nodes: links down the tree hold their
 * target, while parent and loadRef don't.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "korl/asm/asm_commands.hpp"
#include "korl/common/device_constants.hpp"

namespace qvn::korl {
namespace {

class PlaceholderTest : public ::testing::Test {
 protected:
  PlaceholderTest() { pellaro.line = vandor.line = 21; }

  // A waveform of one channel per marker-bits byte.
  std::shared_ptr<Waveform> wave(std::vector<std::uint8_t> markerBits, std::int32_t index = -1) {
    // The channel count is the length of markerBits, so {1, 0} makes two channels with a marker
    // bit on the first. An index of -1 stands for no wave index.
    auto w = std::make_shared<Waveform>("w", 2, constants);
    w->signal = Signal(16, markerBits);
    w->index = index;
    return w;
  }

  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::plxli);
  AsmCommands pellaro{AwgDeviceType::plxli, [](const std::string&) {}};
  AsmCommands vandor{AwgDeviceType::norax, [](const std::string&) {}};
};

// Compares a node with a fresh one field by field to catch a builder that sets something beyond
// its own fields. Names in changed are skipped, not required to differ, so the caller has to check
// their values. Id and type aren't compared here.
void expectFreshExcept(const Node& node, const std::set<std::string>& changed) {
  const Node fresh(0, NodeType::load);
  auto same = [&](const char* name, bool equal) {
    if (!changed.count(name)) {
      EXPECT_TRUE(equal) << name;
    }
  };
  same("indexRegister", node.indexRegister == fresh.indexRegister);
  same("globalRate", node.globalRate == fresh.globalRate);
  same("precompState", node.precompState == fresh.precompState);
  same("wtrigValue", node.wtrigValue == fresh.wtrigValue);
  same("waveform", node.waveform == nullptr);
  same("playLength", node.playLength == fresh.playLength);
  same("lengthRegister", node.lengthRegister == fresh.lengthRegister);
  same("tableIndex", node.tableIndex == fresh.tableIndex);
  // Equality leaves out playNow, and hold while the rate isn't above 0, so a test that cares about
  // them has to look at them directly.
  same("playConfig", node.playConfig == fresh.playConfig &&
                         node.playConfig.channelMask == fresh.playConfig.channelMask);
}

TEST_F(PlaceholderTest, EachBuilderMakesItsNodeUnderTheCommandsId) {
  auto w = wave({0});
  struct Case {
    AsmCommand command;
    NodeType type;
    std::set<std::string> changed;
  };
  // The checks after the loop pick cases 5 to 9 by position, so a new row belongs at the end.
  const Case cases[] = {
      {pellaro.placeholderLoad(), NodeType::load, {}},
      {pellaro.placeholderBranch(), NodeType::branch, {}},
      {pellaro.placeholderLoop(), NodeType::loop, {}},
      {pellaro.placeholderDummyPlay(), NodeType::dummyplay, {}},
      {pellaro.placeholderSync(), NodeType::sync_pellaro, {}},
      {pellaro.placeholderSetVar(5), NodeType::setvar, {"indexRegister"}},
      {pellaro.placeholderRate(3), NodeType::rate, {"globalRate"}},
      {pellaro.placeholderSetPrecomp(2), NodeType::setprecomp, {"precompState"}},
      {pellaro.placeholderWtrig(17), NodeType::wtrig, {"wtrigValue"}},
      {pellaro.placeholderLock(w), NodeType::lock, {"waveform"}},
      {pellaro.placeholderUnlock(w), NodeType::unlock, {"waveform"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.command.instruction.opcode, opcode::placeholder);
    EXPECT_EQ(c.command.line, 21);
    ASSERT_NE(c.command.node, nullptr);
    EXPECT_EQ(c.command.node->asmID, c.command.asmID);
    EXPECT_EQ(c.command.node->type, c.type);
    expectFreshExcept(*c.command.node, c.changed);
  }
  EXPECT_EQ(cases[5].command.node->indexRegister, 5);
  EXPECT_EQ(cases[6].command.node->globalRate, 3);
  EXPECT_EQ(cases[7].command.node->precompState, 2);
  EXPECT_EQ(cases[8].command.node->wtrigValue, 17u);
  EXPECT_EQ(cases[9].command.node->waveform, w);
  // Locks do not count as plays.
  EXPECT_FALSE(w->markedForLoad);
}

// Plain loads, plays and tables all mark the waveform for loading, but only a play writes its
// configuration word into it, and only while the waveform has no index. The indexed waveform
// therefore keeps its 99, and the one used by the table keeps 0.
TEST_F(PlaceholderTest, PlaysTablesAndPlainLoadsMarkTheirWaveform) {
  auto plain = wave({0});
  const AsmCommand load = pellaro.placeholderPlainLoad(plain, 4, 64);
  EXPECT_EQ(load.node->type, NodeType::plainload);
  expectFreshExcept(*load.node, {"indexRegister", "playLength", "waveform"});
  EXPECT_EQ(load.node->indexRegister, 4);
  EXPECT_EQ(load.node->playLength, 64u);
  EXPECT_EQ(load.node->waveform, plain);
  EXPECT_TRUE(plain->markedForLoad);

  // Without a wave index the waveform takes the play's configuration word.
  auto unindexed = wave({0, 0});
  const AsmCommand play =
      pellaro.placeholderPlay(unindexed, false, true, false, 5, 0x3FFF, true, 2, 32, 7, 1);
  const Node& p = *play.node;
  EXPECT_EQ(p.type, NodeType::play);
  expectFreshExcept(p, {"indexRegister", "playLength", "lengthRegister", "waveform", "playConfig"});
  EXPECT_EQ(p.indexRegister, 2);
  EXPECT_EQ(p.playLength, 32u);
  EXPECT_EQ(p.lengthRegister, 7);
  EXPECT_TRUE(unindexed->markedForLoad);
  EXPECT_EQ(p.playConfig.channelMask, 3);
  EXPECT_FALSE(p.playConfig.noWave);
  EXPECT_TRUE(p.playConfig.playNow);
  EXPECT_EQ(p.playConfig.rate, 5);
  EXPECT_EQ(p.playConfig.digTriggerIndex, 1);
  EXPECT_EQ(unindexed->playConfig, playConfigWord(p.playConfig, -1));
  // 1 << 28 is the trigger index, 3 << 20 the repeated channel mask, 0x3FFF << 6 the play mask, 5
  // << 2 the rate and 3 the mask of the two channels. playNow is true but has no bit in the word.
  EXPECT_EQ(unindexed->playConfig, 0x10000000u | 0x300000u | 0x3FFFu << 6 | 5u << 2 | 3u);

  auto indexed = wave({0}, 4);
  indexed->playConfig = 99;
  pellaro.placeholderPlay(indexed, false, false, false, 5, 0x3FFF, false, 0, 0, -1, 0);
  EXPECT_EQ(indexed->playConfig, 99u);
  EXPECT_TRUE(indexed->markedForLoad);

  // playZero: no waveform, so no wave.
  const AsmCommand zero = pellaro.placeholderPlay(nullptr, false, false, false, -1, 0x3FFF, false,
                                                  0, 0, 3, 0);
  EXPECT_EQ(zero.node->waveform, nullptr);
  EXPECT_EQ(zero.node->playConfig.channelMask, 0);
  EXPECT_TRUE(zero.node->playConfig.noWave);
  // 0xC00001 is bit 23 for no wave, bit 22 for a rate set neither here nor globally, and 1 in the
  // channel bits although the mask is 0.
  EXPECT_EQ(playConfigWord(zero.node->playConfig, -1), 0xC00001u | 0x3FFFu << 6);

  auto tabled = wave({0});
  const AsmCommand table =
      pellaro.placeholderTable(6, tabled, true, true, 2, 0x7F, false, 3, 48);
  const Node& t = *table.node;
  EXPECT_EQ(t.type, NodeType::table);
  expectFreshExcept(t, {"indexRegister", "playLength", "tableIndex", "waveform", "playConfig"});
  EXPECT_EQ(t.tableIndex, 6);
  EXPECT_EQ(t.indexRegister, 3);
  EXPECT_EQ(t.playLength, 48u);
  EXPECT_EQ(t.playConfig.channelMask, 2);  // one channel, played on the second
  EXPECT_FALSE(t.playConfig.hold);
  EXPECT_EQ(t.playConfig.digTriggerIndex, 0);
  EXPECT_TRUE(tabled->markedForLoad);
  EXPECT_EQ(tabled->playConfig, 0u);
  const AsmCommand emptyTable =
      pellaro.placeholderTable(1, nullptr, false, false, 2, 0x7F, false, 0, 0);
  // A table without a waveform isn't flagged as having no wave, unlike the play of nullptr above.
  EXPECT_FALSE(emptyTable.node->playConfig.noWave);
}

// Each channel has two marker bits, the first channel lowest, and a 2 is widened to 3: {1, 2}
// gives 1 + (3 << 2) = 0xD. The second-channel flag turns the mask of a one-channel waveform from
// 1 into 2 and leaves wider masks alone. It moves the marker bits by two places if their whole
// value is at most 3, so {3, 0} gives 12, while {0, 1} is already 4 and stays. Channel masks agree
// on both devices.
TEST_F(PlaceholderTest, MarkerBitsTravelOnVandorOnly) {
  struct Case {
    std::vector<std::uint8_t> channelMarkerBits;
    bool secondChannel;
    std::int32_t channelMask;
    std::int32_t markerBits;
  };
  const Case cases[] = {
      {{1}, false, 1, 1},
      {{2}, false, 1, 3},  // either marker bit counts as the pair
      {{1}, true, 2, 4},
      {{0}, true, 2, 0},
      {{1, 2}, false, 3, 0xD},
      {{3, 0}, true, 3, 3 * 4},  // at most 3: moved to the second channel's place
      {{0, 1}, true, 3, 4},
      {{1, 0, 2}, false, 7, 0x31},
      {{1, 0, 2}, true, 7, 0x31},
  };
  for (const Case& c : cases) {
    auto w = wave(c.channelMarkerBits);
    const PlayConfig v =
        vandor.buildPlayConfig(w.get(), c.secondChannel, true, false, false, -1, 0, false, 0);
    EXPECT_EQ(v.channelMask, c.channelMask);
    EXPECT_EQ(v.markerBits, c.markerBits);
    EXPECT_FALSE(v.noWave);
    const PlayConfig p =
        pellaro.buildPlayConfig(w.get(), c.secondChannel, true, false, false, -1, 0, false, 0);
    EXPECT_EQ(p.channelMask, c.channelMask);
    EXPECT_EQ(p.markerBits, 0);
  }
  // Wide waveforms: every channel bit set instead of an overflow.
  auto wide = wave(std::vector<std::uint8_t>(40, 0));
  EXPECT_EQ(pellaro.buildPlayConfig(wide.get(), false, false, false, false, 0, 0, false, 0)
                .channelMask,
            -1);
}

TEST(PlayConfigWordTest, EachFieldLandsInItsBits) {
  // Starts from mask 0 and rate -1, because the defaults would get in the way: mask -1 fills the
  // channel bits, and rate 0 keeps the global rate from applying.
  auto config = [](auto change) {
    PlayConfig c;
    c.channelMask = 0;
    c.rate = -1;
    change(c);
    return c;
  };
  struct Case {
    PlayConfig config;
    std::int32_t globalRate;
    std::uint32_t word;
  };
  // Values too wide for their field are cut: channel mask 7 gives 3, rate 0x13 keeps four bits and
  // gives 3, trigger index 6 gives 2. A rate of -1 takes the global rate; if that is negative too,
  // bit 22 is set instead. hold replaces the play mask with 0x27C, whereas noWave keeps it; both
  // set bit 23 and put 1 in the channel bits, here in place of 2.
  const Case cases[] = {
      {config([](PlayConfig& c) { c.playMask = 0x3FFF; }), -1, kNeutralPlayConfigWord},
      {config([](PlayConfig& c) { c.channelMask = 7; }), 0, 3},
      {config([](PlayConfig& c) { c.rate = 0x13; }), -1, 3u << 2},
      {config([](PlayConfig&) {}), 9, 9u << 2},  // the global rate applies
      {config([](PlayConfig&) {}), -5, 1u << 22},
      {config([](PlayConfig& c) { c.rate = -7; }), -1, 1u << 22},
      {config([](PlayConfig& c) { c.playMask = 0x7FFFF; }), 0, 0x3FFFu << 6},
      {config([](PlayConfig& c) { c.hold = true, c.playMask = 0x3FFF, c.channelMask = 2; }), 0,
       0x27Cu << 6 | 1u << 23 | 1u},
      {config([](PlayConfig& c) { c.noWave = true, c.playMask = 5, c.channelMask = 2; }), 0,
       5u << 6 | 1u << 23 | 1u},
      {config([](PlayConfig& c) { c.repeatChannelMask = true, c.channelMask = 2; }), 0,
       2u << 20 | 2u},
      {config([](PlayConfig& c) { c.markerBits = 0x1F; }), 0, 0xFu << 24},
      {config([](PlayConfig& c) { c.digTriggerIndex = 6; }), 0, 2u << 28},
      {config([](PlayConfig& c) { c.precompFlags = -1; }), 0, 3u << 30},
      {config([](PlayConfig& c) { c.playNow = true; }), 0, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(playConfigWord(cases[i].config, cases[i].globalRate), cases[i].word) << "case " << i;
  }
}

// Two settings that differ in hold alone compare equal at rate 0 and unequal at rate 1. Unequal
// rates already make them differ, so once hold is looked at both sides have the same rate and the
// result doesn't depend on their order.
TEST(PlayConfigTest, EqualityIgnoresPlayNowAndHoldUnlessTheRightRateIsPositive) {
  const PlayConfig fresh;
  EXPECT_EQ(fresh.channelMask, -1);
  EXPECT_EQ(fresh.rate, 0);
  auto with = [](auto change) {
    PlayConfig c;
    change(c);
    return c;
  };
  const PlayConfig held = with([](PlayConfig& c) { c.hold = true; });
  const PlayConfig heldRated = with([](PlayConfig& c) { c.hold = true, c.rate = 1; });
  const PlayConfig rated = with([](PlayConfig& c) { c.rate = 1; });
  EXPECT_TRUE(fresh == with([](PlayConfig& c) { c.playNow = true; }));
  EXPECT_TRUE(fresh == held);
  EXPECT_TRUE(held == fresh);
  // Equal rates: hold counts once the rate is above 0.
  EXPECT_FALSE(rated == heldRated);
  EXPECT_FALSE(heldRated == rated);
  EXPECT_FALSE(heldRated != heldRated);
  // Each entry moves one field away from its fresh value, so a field dropped from the comparison
  // shows up on its own.
  const std::function<void(PlayConfig&)> differences[] = {
      [](PlayConfig& c) { c.channelMask = 1; },       [](PlayConfig& c) { c.rate = -1; },
      [](PlayConfig& c) { c.playMask = 1; },          [](PlayConfig& c) { c.repeatChannelMask = true; },
      [](PlayConfig& c) { c.markerBits = 1; },        [](PlayConfig& c) { c.digTriggerIndex = 1; },
      [](PlayConfig& c) { c.precompFlags = 1; },      [](PlayConfig& c) { c.noWave = true; },
  };
  for (const auto& change : differences) EXPECT_TRUE(fresh != with(change));
}

TEST(NodeTest, FreshNodeAndOwnership) {
  auto root = std::make_shared<Node>(4, NodeType::load);
  EXPECT_EQ(root->splitCount, 1);
  EXPECT_EQ(root->releaseMode, 3);
  EXPECT_EQ(root->multiplicity, 1);
  EXPECT_EQ(root->globalRate, -1);
  EXPECT_EQ(root->memoryRegister, -1);
  EXPECT_EQ(root->cacheRegister, -1);
  EXPECT_EQ(root->indexRegister, -1);
  EXPECT_EQ(root->lengthRegister, -1);
  EXPECT_EQ(root->tableIndex, -1);
  EXPECT_EQ(root->freeCache, 0u);
  EXPECT_EQ(root->hoistCount, 0);
  EXPECT_FALSE(root->hasEmptyAlternative);
  EXPECT_FALSE(root->bodyAlwaysRuns);
  EXPECT_FALSE(root->forcePrefetch);
  EXPECT_EQ(root->shared_from_this(), root);
  const CachePointer range;
  EXPECT_EQ(range.count, 1u);
  EXPECT_EQ(range.state, 3);

  // A tree-made load dies when it leaves the tree; a placeholder's node
  // lives on with its command.
  AsmCommands builders(AwgDeviceType::plxli, [](const std::string&) {});
  AsmCommand playCommand = builders.placeholderPlay(nullptr, false, false, false, -1, 0, false, 0,
                                                    0, -1, 0);
  auto load = std::make_shared<Node>(playCommand.asmID, NodeType::load);
  load->servedPlays.push_back(playCommand.node);
  // loadRef and parent point back up to the load. If they owned it, the load and the play would
  // keep each other alive through next.
  playCommand.node->loadRef = load;
  load->next = playCommand.node;
  playCommand.node->parent = load;
  root->next = load;
  load->parent = root;
  std::weak_ptr<Node> loadAlive = load;
  // With the local handle gone, root->next is the last owner of the load, so clearing it must free
  // the load at once.
  load.reset();
  root->next.reset();
  EXPECT_TRUE(loadAlive.expired());
  EXPECT_TRUE(playCommand.node->loadRef.expired());
  EXPECT_TRUE(playCommand.node->parent.expired());
  // Only the command still owns the play; the freed load has given up its next and servedPlays.
  EXPECT_EQ(playCommand.node.use_count(), 1);
}

// Each node hangs off the one before it, in turn as loop body, second branch and next, so the
// teardown meets all three kinds of link in one chain. Letting each shared_ptr free the one below
// it would nest 200000 destructors.
TEST(NodeTest, LongChainsAndDeepNestingAreFreedWithoutRecursion) {
  // Deeper than any stack would take one frame per node.
  constexpr int kDepth = 200000;
  auto root = std::make_shared<Node>(0, NodeType::load);
  Node* tail = root.get();
  std::shared_ptr<Node> keptInside;
  for (int i = 0; i < kDepth; ++i) {
    auto node = std::make_shared<Node>(i, i % 3 == 0 ? NodeType::loop : NodeType::branch);
    if (i == kDepth / 2) keptInside = node;
    if (i % 3 == 0) {
      tail->loopBody = node;
    } else if (i % 3 == 1) {
      // The empty first slot makes the teardown pass over a null branch.
      tail->branches = {nullptr, node};
    } else {
      tail->next = node;
    }
    // A raw pointer is enough because node is already linked below the old tail, so the chain from
    // root keeps it alive once this scope ends.
    tail = node.get();
  }
  std::weak_ptr<Node> last = tail->shared_from_this();
  // Frees nodes 0 to 99999 and has to stop at node 100000, which keptInside still owns. The nodes
  // from there to 199999 go with the second reset.
  root.reset();
  // A node still held keeps what hangs below it.
  EXPECT_FALSE(last.expired());
  keptInside.reset();
  EXPECT_TRUE(last.expired());
}

}  // namespace
}  // namespace qvn::korl
