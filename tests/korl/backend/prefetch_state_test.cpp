/*
 * Checks what optimize leaves on the nodes once the loads are placed: the play configuration in
 * force at each node, whether a play needs a configuration change, and the cache range of each
 * load. Configurations flow along the chain, through branches and round loops, so a play is judged
 * by the states that can precede it. Most tests go through place, which runs build, prepare and
 * optimize in that order. The others stop earlier or call a single method to reach an error or a
 * rule on its own.
 */
#include <gtest/gtest.h>

#include "foundation/exception.hpp"
#include "korl/backend/play_tree.hpp"
#include "korl/backend/play_tree_fixture.hpp"
#include "korl/common/compiler_exceptions.hpp"

namespace qvn::korl {
namespace {

using testing::PlayTreeBuilder;
using testing::PlayTreeTest;

// Prepares and optimises the program of start.
void place(PlayTreeBuilder& t, const std::shared_ptr<Node>& start) {
  // The order is fixed: prepare creates the loads, and optimize gives them cache ranges, which
  // fails for a play without a load.
  t.build(start);
  t.prefetch.prepare();
  t.prefetch.optimize();
}

TEST_F(PlayTreeTest, TheFirstPlayDecidesWhetherTheConfigurationIsUniform) {
  auto a = wave("a"), b = wave("b");
  std::shared_ptr<Node> first = play(a), second = play(b), third = play(a, 5);
  std::shared_ptr<Node> written = table(b, 0);
  // Gives the table play a configuration unlike that of the plays. It must neither count as the
  // first play nor spoil the uniform result, although it comes first in the program.
  written->playConfig.playMask = 0x1;
  place(*this, chain({written, first, second}));
  EXPECT_TRUE(prefetch.uniformConfig());
  EXPECT_EQ(prefetch.firstPlay(), first);
  EXPECT_EQ(prefetch.firstPlayConfig(), first->playConfig);

  PlayTreeBuilder other;
  std::shared_ptr<Node> head = other.play(other.wave("a"));
  // The third play has rate 5, which ends uniformity, but the first play stays the reference.
  place(other, PlayTreeBuilder::chain({head, other.play(other.wave("b")),
                                       other.play(other.wave("c"), 5)}));
  EXPECT_FALSE(other.prefetch.uniformConfig());
  EXPECT_EQ(other.prefetch.firstPlay(), head);
}

TEST_F(PlayTreeTest, PlaysInheritTheGlobalRateAndPrecompensationFlags) {
  auto a = wave("a");
  std::shared_ptr<Node> inherits = play(a), ownRate = play(a, 2);
  // A play without a rate takes the global 3. One with its own rate keeps 2 and still records the
  // global 3 in globalRate, so both values can be told apart later.
  place(*this, chain({rate(3), precomp(1), inherits, ownRate}));
  EXPECT_EQ(inherits->playConfig.rate, 3);
  EXPECT_EQ(inherits->globalRate, 3);
  EXPECT_EQ(inherits->playConfig.precompFlags, 1);
  EXPECT_EQ(ownRate->playConfig.rate, 2);
  EXPECT_EQ(ownRate->globalRate, 3);
  EXPECT_EQ(ownRate->stateConfig, ownRate->playConfig);
}

TEST(PrefetchState, PrecompensationFlagsMustAgreeAfterBranchesAndLoops) {
  struct Case {
    const char* what;
    // A function and not a finished tree, because the nodes must come from the builder that is
    // created afresh for each case.
    std::function<std::shared_ptr<Node>(PlayTreeBuilder&)> program;
    const char* error;
  };
  auto w = [](PlayTreeBuilder& t) { return t.wave("a"); };
  const char* branches = "final value of precompensation flags must be consistent in all branches";
  const char* loops = "precompensation flags are indeterminate after loop execution";
  // Differing alternatives are an error only if a play follows before the flags are set again. A
  // loop is stricter: in the third case the play at the top of the body sees the old flags in the
  // first pass and the new ones in the next, so setting them after the loop does not help.
  const std::vector<Case> cases = {
      {"alternatives differ, a play follows",
       [&](PlayTreeBuilder& t) {
         return PlayTreeBuilder::chain(
             {t.branch({PlayTreeBuilder::chain({t.precomp(1), t.play(w(t))}), t.play(w(t))}),
              t.play(w(t))});
       },
       branches},
      {"alternatives differ, set again before the play",
       [&](PlayTreeBuilder& t) {
         return PlayTreeBuilder::chain(
             {t.branch({PlayTreeBuilder::chain({t.precomp(1), t.play(w(t))}), t.play(w(t))}),
              t.precomp(0), t.play(w(t))});
       },
       "ok"},
      {"a body changes them",
       [&](PlayTreeBuilder& t) {
         return PlayTreeBuilder::chain(
             {t.loop(PlayTreeBuilder::chain({t.play(w(t)), t.precomp(1)})), t.precomp(0),
              t.play(w(t))});
       },
       loops},
      {"a body sets them before its play, not after the loop",
       [&](PlayTreeBuilder& t) {
         return PlayTreeBuilder::chain(
             {t.loop(PlayTreeBuilder::chain({t.precomp(1), t.play(w(t))})), t.play(w(t))});
       },
       loops},
      {"a body and the code after the loop set them",
       [&](PlayTreeBuilder& t) {
         return PlayTreeBuilder::chain(
             {t.loop(PlayTreeBuilder::chain({t.precomp(1), t.play(w(t))})), t.precomp(0),
              t.play(w(t))});
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayTreeBuilder t;
    t.build(c.program(t));
    t.prefetch.prepare();
    const std::string result =
        testing::failureText<QVAWGCompilerException>([&] { t.prefetch.optimize(); });
    // failureText returns "no exception" when nothing is thrown, so the marker "ok" in the table
    // is translated before the comparison.
    EXPECT_EQ(result, c.error == std::string("ok") ? "no exception" : c.error);
  }
}

TEST_F(PlayTreeTest, AnIfWithoutElseComparesWithTheStateInFrontOfIt) {
  auto a = wave("a");
  std::shared_ptr<Node> halfIf = branch({play(a, 5), nullptr});
  std::shared_ptr<Node> fullIf = branch({play(a, 5), play(a, 5)});
  std::shared_ptr<Node> front = play(a);
  place(*this, chain({front, halfIf, fullIf}));
  // Skipping the if leaves the default rate from the play in front, while taking it leaves 5. The
  // two disagree, so the node holds a default configuration. In fullIf both alternatives end with
  // 5, and the branch takes that over.
  EXPECT_EQ(halfIf->playConfig, PlayConfig());
  EXPECT_EQ(fullIf->playConfig.rate, 5);
  EXPECT_EQ(fullIf->stateConfig, fullIf->branches[0]->playConfig);
}

TEST(PrefetchState, ConfigurationChangesAreNeededWhereTheStateInFrontDiffers) {
  struct Case {
    const char* what;
    // The program and the play asked about.
    std::function<std::pair<std::shared_ptr<Node>, std::shared_ptr<Node>>(PlayTreeBuilder&)>
        program;
    bool needed;
  };
  using Program = std::pair<std::shared_ptr<Node>, std::shared_ptr<Node>>;
  auto w = [](PlayTreeBuilder& t) { return t.wave("a"); };
  // The answer depends on each state that can reach the play, not just on the node in front. The
  // first play of a body is reached both from outside and from the end of the body, so a rate of 4
  // at the end forces a change even if the entry matches. The first play of an alternative is
  // compared with the state ahead of the branch, never with its sibling.
  const std::vector<Case> cases = {
      {"same as the play before",
       [&](PlayTreeBuilder& t) {
         auto p = t.play(w(t));
         return Program{PlayTreeBuilder::chain({t.play(w(t)), p}), p};
       },
       false},
      {"another rate than the play before",
       [&](PlayTreeBuilder& t) {
         auto p = t.play(w(t), 4);
         return Program{PlayTreeBuilder::chain({t.play(w(t)), p}), p};
       },
       true},
      {"first in a body whose end differs",
       [&](PlayTreeBuilder& t) {
         auto p = t.play(w(t));
         return Program{PlayTreeBuilder::chain(
                            {t.play(w(t)), t.loop(PlayTreeBuilder::chain({p, t.play(w(t), 4)}))}),
                        p};
       },
       true},
      {"first in a body that keeps the configuration",
       [&](PlayTreeBuilder& t) {
         auto p = t.play(w(t));
         return Program{PlayTreeBuilder::chain({t.play(w(t)), t.loop(p)}), p};
       },
       false},
      {"first in an alternative, same as in front of the branch",
       [&](PlayTreeBuilder& t) {
         auto p = t.play(w(t));
         return Program{PlayTreeBuilder::chain({t.play(w(t)), t.branch({p, t.play(w(t), 4)})}), p};
       },
       false},
      {"first in an alternative, other than in front of the branch",
       [&](PlayTreeBuilder& t) {
         auto p = t.play(w(t), 4);
         return Program{PlayTreeBuilder::chain({t.play(w(t)), t.branch({t.play(w(t)), p})}), p};
       },
       true},
      {"after a loop that ends with another configuration",
       [&](PlayTreeBuilder& t) {
         // The setvar between the loop and the play carries the state on unchanged, so the rate 4
         // still counts.
         auto p = t.play(w(t));
         return Program{
             PlayTreeBuilder::chain({t.play(w(t)), t.loop(t.play(w(t), 4)), t.setvar(1), p}), p};
       },
       true},
      {"playZero on a core that holds without configuration",
       [&](PlayTreeBuilder& t) {
         // The rate differs from the 4 in front, yet no change is needed, because this device can
         // hold the play without a configuration.
         auto p = t.zero();
         return Program{PlayTreeBuilder::chain({t.play(w(t), 4), p}), p};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayTreeBuilder t(awg_device_type::norax);
    auto [start, asked] = c.program(t);
    // Has to run first, since the question is answered from the states that optimize stores on the
    // nodes. The node asked about is still the one the program was built with.
    place(t, start);
    EXPECT_EQ(t.prefetch.configChangeNeeded(*asked), c.needed);
  }
}

TEST(PrefetchState, HoldPlaysWithoutConfigurationDependOnTheDevice) {
  struct Case {
    AwgDeviceType type;
    std::int32_t rate;
    bool held;
  };
  // A rate of -1 means that the play sets none. For wmbsg an unset rate and 0 allow holding, but 3
  // does not.
  const std::vector<Case> cases = {
      {awg_device_type::plxli, -1, false}, {awg_device_type::norax, -1, true},
      {awg_device_type::wmbqa, -1, false}, {awg_device_type::wmbsg, -1, true},
      {awg_device_type::wmbsg, 0, true},   {awg_device_type::wmbsg, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " rate " + std::to_string(c.rate));
    PlayTreeBuilder t(c.type);
    std::shared_ptr<Node> silent = t.zero(c.rate);
    EXPECT_EQ(t.prefetch.holdPlayByWvfs(*silent), c.held);
    silent->globalRate = 1;
    // With a global rate of 1 an unset rate no longer counts as free, so only an explicit 0 still
    // holds. In this table that leaves just the wmbsg row with rate 0.
    EXPECT_EQ(t.prefetch.holdPlayByWvfs(*silent), c.held && c.rate == 0);
    EXPECT_FALSE(t.prefetch.holdPlayByWvfs(*t.play(t.wave("a"), c.rate)));
  }
}

TEST_F(PlayTreeTest, EveryLoadGetsACacheRangeAndEveryPlayNeedsItsLoad) {
  auto a = wave("a"), b = wave("b", 100);
  std::shared_ptr<Node> silent = zero();
  place(*this, chain({play(a), silent, play(b)}));
  // Both waveforms fit, so their loads stand side by side behind the root. The playZero between
  // the plays adds none.
  std::shared_ptr<Node> first = prefetch.root()->next, second = first->next;
  ASSERT_TRUE(first->cachePointer && second->cachePointer);
  EXPECT_EQ(first->cachePointer->position, 0u);
  EXPECT_EQ(second->cachePointer->position, 128u);
  // 100 samples are padded to 112, which take 224 bytes. The range starts at 128, directly behind
  // that of a.
  EXPECT_EQ(second->cachePointer->size, 224u);
  EXPECT_EQ(prefetch.cache().regions().size(), 2u);

  PlayTreeBuilder unloaded;
  // Without prepare the play has no load, which is the state allocateCache must refuse.
  unloaded.build(unloaded.play(unloaded.wave("a")));
  EXPECT_EQ(testing::failureText<QVAWGCompilerException>([&] {
              unloaded.prefetch.allocateCache(unloaded.prefetch.root(),
                                              std::make_shared<Cache>(1024, 32, false));
            }),
            "prefetch Error: play without load");
}

// Two 80000-byte waveforms overflow the PLX cache: loads stay at their plays.
TEST_F(PlayTreeTest, AlternativesAllocateOnClonesOfTheCache) {
  auto a = wave("a", 40000), b = wave("b", 40000), c = wave("c", 64);
  std::shared_ptr<Node> left = play(c), right = play(c);
  place(*this, chain({play(a), branch({left, right}), play(b)}));
  EXPECT_EQ(tree(), "root La a [Lc c | Lc c] Lb b");
  std::shared_ptr<CachePointer> leftRange = left->loadRef.lock()->cachePointer;
  std::shared_ptr<CachePointer> rightRange = right->loadRef.lock()->cachePointer;
  ASSERT_TRUE(leftRange && rightRange);
  // Compares the range objects, not their positions: each alternative makes its own allocation for
  // the same waveform.
  EXPECT_NE(leftRange, rightRange);
  // What an alternative allocates stays in its clone, so the main cache must hold no range for c
  // after the branch.
  for (const auto& range : prefetch.cache().regions()) EXPECT_NE(range->waveform, c);
}

TEST_F(PlayTreeTest, AFullCacheEndsTheAllocation) {
  // Three 40000-byte waveforms stay resident; the fourth finds no room.
  std::vector<std::shared_ptr<Node>> plays;
  for (const char* name : {"a", "b", "c"}) plays.push_back(play(wave(name, 20000)));
  // Release mode 0 keeps the waveform in the cache after its play.
  plays[1]->releaseMode = 0;
  plays[2]->releaseMode = 0;
  // The three take 120000 of 131072 bytes and leave 11072, too few for about 45000. The 40000
  // bytes of a would be too small a gap as well. All four together exceed the cache, so they
  // cannot simply be loaded at the start.
  plays.push_back(play(wave("d", 22500)));
  build(chain(plays));
  prefetch.prepare();
  EXPECT_EQ(testing::failureText<CacheException>([&] { prefetch.optimize(); }),
            "cache memory full");
}

}  // namespace
}  // namespace qvn::korl
