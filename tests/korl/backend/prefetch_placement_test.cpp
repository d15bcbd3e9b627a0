/*
 * Checks how prefetch decides where waveform loads go in a play tree. Each test builds a small
 * program and runs prepare, which puts loads in front of plays and fills in registers, padding,
 * split counts and multiplicities; some then run a later stage such as optimize, hoistLoads or
 * markFixedAllocations on the result. Most outcomes are read from the tree() text, where L marks a
 * load, T a table play, a bare name a play, s a setvar, braces a loop and brackets a branch. The
 * rest are read through the test's own node pointers, which stay usable because the stages change
 * the nodes in place.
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

// Keeps order and duplicates, so a comparison with the result also checks the order of
// registration and that no waveform is listed twice.
std::vector<std::string> names(const std::vector<std::shared_ptr<Waveform>>& waveforms) {
  std::vector<std::string> result;
  for (const auto& waveform : waveforms) result.push_back(waveform->name);
  return result;
}

// Waveforms of bytes / 2 samples, so that a few of them overflow a cache.
std::shared_ptr<Waveform> sized(PlayTreeBuilder& t, const std::string& name, std::size_t bytes) {
  return t.wave(name, bytes / 2);
}

TEST_F(PlayTreeTest, PreparationGivesEveryPlayAndTableALoad) {
  auto a = wave("a"), b = wave("b"), c = wave("c"), d = wave("d"), g = wave("g");
  auto e = wave("e"), f = wave("f");
  // A load that the program itself contains. No play follows it, yet prepare keeps it and
  // registers c as used.
  std::shared_ptr<Node> explicitLoad = keep(asmCommands->placeholderLoad());
  explicitLoad->waveform = c;
  // A null alternative is dropped from its branch and remembered in hasEmptyAlternative. When both
  // are null, the whole branch disappears from the tree.
  std::shared_ptr<Node> halfIf = branch({play(a), nullptr});
  std::shared_ptr<Node> emptied = branch({nullptr, nullptr});
  build(chain({setvar(1), play(a), table(b, 0), explicitLoad,
               loop(chain({play(d), loop(chain({play(g), setvar(5)}))})), halfIf, emptied,
               keep(asmCommands->placeholderDummyPlay()), setvar(7),
               keep(asmCommands->placeholderPlainLoad(f, -1, 0))}));
  // The node is picked by its distance from the end of commands, so adding or removing a command
  // late in the program changes which node receives e.
  commands[commands.size() - 4].node->waveform = e;
  prefetch.prepare();

  // The program writes s5 once, at the end of the inner loop, but prepare repeats it at the head
  // of both loops around it, so it shows up three times. halfIf has shrunk to [La a], and nothing
  // is left of emptied between it and the dummy play, t2048.
  EXPECT_EQ(tree(), "root s1 La a Lb Tb Lc {s5 Ld d {s5 Lg g s5}} [La a] t2048 s7 t16384");
  expectParentsLinked(prefetch.root());
  EXPECT_TRUE(halfIf->hasEmptyAlternative);
  // The list follows the program order, and a appears once although two plays use it.
  EXPECT_EQ(names(prefetch.usedWaveforms(0)),
            (std::vector<std::string>{"a", "b", "c", "d", "g", "e", "f"}));
  for (const auto& w : {a, b, c, d, g, e}) EXPECT_EQ(w->playUsage & 1, 1) << w->name;
  // f comes only from the plain load, which registers the waveform but does not count as a play of
  // it.
  EXPECT_EQ(f->playUsage & 1, 0);

  // Each load serves its play with one fresh register.
  std::shared_ptr<Node> firstLoad = prefetch.root()->next->next;
  std::shared_ptr<Node> firstPlay = firstLoad->next;
  EXPECT_EQ(firstPlay->loadRef.lock(), firstLoad);
  EXPECT_EQ(firstLoad->asmID, firstPlay->asmID);
  ASSERT_EQ(firstLoad->servedPlays.size(), 1u);
  EXPECT_EQ(firstLoad->servedPlays[0].lock(), firstPlay);
  EXPECT_GT(firstLoad->cacheRegister, 0);
  EXPECT_EQ(firstPlay->cacheRegister, firstLoad->cacheRegister);
  // Two nodes past the play of a, behind the load of b, stands the table play of b, which must not
  // share a's register.
  EXPECT_NE(firstPlay->next->next->cacheRegister, firstLoad->cacheRegister);
  EXPECT_EQ(firstLoad->memoryRegister, -1);
}

// The load goes in front of the lock (t64), takes its id and serves the play right behind it. The
// second play, behind the setvar, gets a load of its own, so the shared one still serves exactly
// one play.
TEST_F(PlayTreeTest, ALockLoadsItsFirstPlayInFrontOfItself) {
  auto a = wave("a");
  std::shared_ptr<Node> locked = lock(a);
  std::shared_ptr<Node> first = play(a);
  std::shared_ptr<Node> second = play(a);
  build(chain({locked, first, setvar(1), second}));
  prefetch.prepare();
  EXPECT_EQ(tree(), "root La t64 a s1 La a");
  std::shared_ptr<Node> shared = first->loadRef.lock();
  EXPECT_EQ(shared, prefetch.root()->next);
  EXPECT_EQ(shared->asmID, locked->asmID);
  EXPECT_NE(second->loadRef.lock(), shared);
  EXPECT_EQ(shared->servedPlays.size(), 1u);
}

// Entry i of coreWaveforms belongs to core i, so first goes to core 0 and second to core 1. The
// other play lists one waveform for two cores, and core 1 gets nothing from it. Asking for a core
// beyond the last one throws.
TEST(PrefetchPreparation, GroupedPlaysRegisterOneWaveformPerCore) {
  PlayTreeBuilder t(awg_device_type::norax, 2);
  auto first = t.wave("first"), second = t.wave("second"), single = t.wave("single");
  std::shared_ptr<Node> grouped = t.play(first);
  grouped->coreWaveforms = {first, second};
  std::shared_ptr<Node> mismatched = t.play(single);
  mismatched->coreWaveforms = {single};
  t.build(PlayTreeBuilder::chain({grouped, mismatched}));
  t.prefetch.prepare();
  EXPECT_EQ(names(t.prefetch.usedWaveforms(0)), (std::vector<std::string>{"first", "single"}));
  EXPECT_EQ(names(t.prefetch.usedWaveforms(1)), (std::vector<std::string>{"second"}));
  EXPECT_THROW(t.prefetch.usedWaveforms(2), std::out_of_range);
  // Plays from memory: the load holds the memory address register.
  std::shared_ptr<Node> load = grouped->loadRef.lock();
  EXPECT_GT(load->memoryRegister, 0);
  EXPECT_EQ(load->cacheRegister, -1);
}

// Multiplicity tells how many paths compete at a node. The outer branch gives 2 to both of its
// alternatives. Inside inner it is 4, which matches the three paths through inner plus the one
// through w, not the product 2 * 3 = 6. Behind the branch it falls back to 1, while
// maxMultiplicity keeps the highest value.
TEST_F(PlayTreeTest, AlternativesMultiplyThePathsThroughThem) {
  std::shared_ptr<Node> x = setvar(1), y = setvar(2), z = setvar(3), w = setvar(4);
  std::shared_ptr<Node> after = setvar(5);
  std::shared_ptr<Node> inner = branch({x, y, z});
  build(chain({branch({inner, w}), after}));
  prefetch.prepare();
  EXPECT_EQ(inner->multiplicity, 2);
  EXPECT_EQ(w->multiplicity, 2);
  EXPECT_EQ(x->multiplicity, 4);
  EXPECT_EQ(after->multiplicity, 1);
  EXPECT_EQ(prefetch.maxMultiplicity(), 4u);
}

// Padding works on the length per channel: 100 samples grow to 112, the next multiple of 16, but
// 10 grow to 32, so a minimum length applies as well. The short waveform has two channels and
// therefore holds 2 * 32 = 64 samples. A placeholder only has its length raised and still owns no
// samples.
TEST(PrefetchPreparation, PlayedWaveformsArePaddedWithZeros) {
  PlayTreeBuilder t(awg_device_type::norax);
  auto padded = t.wave("padded", 100);
  auto shortOne = t.wave("short", 10, 2);
  auto placeholder = std::make_shared<Waveform>("placeholder", 2, t.constants);
  placeholder->signal = Signal::placeholder(100, {0});
  t.build(PlayTreeBuilder::chain({t.play(padded), t.play(shortOne), t.play(placeholder)}));
  t.prefetch.prepare();
  EXPECT_EQ(padded->signal.length, 112u);
  ASSERT_EQ(padded->signal.samples.size(), 112u);
  EXPECT_EQ(padded->signal.samples[99], 0.5);
  EXPECT_EQ(padded->signal.samples[100], 0.0);
  EXPECT_EQ(padded->signal.samples[111], 0.0);
  EXPECT_EQ(padded->signal.markers.size(), 112u);
  EXPECT_EQ(shortOne->signal.length, 32u);
  EXPECT_EQ(shortOne->signal.samples.size(), 64u);
  EXPECT_EQ(placeholder->signal.length, 112u);
  EXPECT_TRUE(placeholder->signal.samples.empty());
}

TEST_F(PlayTreeTest, WaveformsBeyondTheirShareOfTheCacheAreSplit) {
  // PLX cache: 131072 bytes; a waveform sample takes 2 bytes.
  std::shared_ptr<Node> whole = play(wave("whole", 70000));          // 140000 bytes
  std::shared_ptr<Node> partial = play(wave("partial", 64), -1, 200000);  // 200000 samples
  // Its 80000 bytes would go into the whole cache, but not into the share one play may use, so it
  // is split like the others.
  std::shared_ptr<Node> fits = play(wave("fits", 40000));            // 80000 bytes
  std::shared_ptr<Node> shared = play(wave("shared", 40000));
  build(chain({whole, partial, fits, branch({shared, setvar(1)})}));
  prefetch.prepare();
  // The counts follow from a share of 131072 / 2 / 2 = 32768 bytes, half the cache divided by two
  // paths. Rounded up, 140000 / 32768 gives 5 and 80000 / 32768 gives 3. The 7 for partial results
  // from its play length of 200000, not from the 64 samples of its waveform.
  struct Case {
    std::shared_ptr<Node> play;
    std::int32_t splitCount;
  };
  // Two paths through the branch halve every share: 80000 bytes need 3.
  for (const Case& c : {Case{whole, 5}, Case{partial, 7}, Case{fits, 3}, Case{shared, 3}}) {
    SCOPED_TRACE(c.play->waveform->name);
    EXPECT_EQ(c.play->splitCount, c.splitCount);
    std::shared_ptr<Node> load = c.play->loadRef.lock();
    EXPECT_EQ(load->splitCount, c.splitCount);
    EXPECT_GT(c.play->memoryRegister, 0);
    EXPECT_EQ(load->memoryRegister, c.play->memoryRegister);
    // A split play needs its place in memory and its place in the cache at the same time, so the
    // two registers must differ.
    EXPECT_NE(load->memoryRegister, load->cacheRegister);
  }
}

TEST(PrefetchPreparation, ACacheTooSmallToShareFailsAsAFullCache) {
  // A cache that cannot be halved, and one shared by more paths than bytes.
  for (std::uint32_t bytes : {1u, 2u}) {
    PlayTreeBuilder t;
    t.constants.cacheSizeBytes = bytes;
    t.build(t.branch({t.play(t.wave("a")), t.setvar(1), t.setvar(2)}));
    EXPECT_EQ(testing::failureText<CacheException>([&] { t.prefetch.prepare(); }),
              "cache memory full")
        << bytes;
  }
}

TEST(PrefetchPreparation, FixedAllocationsClimbToTheNextPlayBranchOrLoop) {
  PlayTreeBuilder t(awg_device_type::norax);
  // Sets the allocation size by hand, so the thresholds can be tested without large sample
  // buffers.
  auto big = [&](const std::string& name, std::uint32_t allocation) {
    auto w = t.wave(name);
    w->allocationSize = allocation;
    return w;
  };
  auto first = big("first", 100000), second = big("second", 8192), third = big("third", 9000);
  // 8191 is one below the limit of 8192, whereas second sits exactly on it and is therefore judged
  // by the play above. small is fixed too, so inLoop would come out false if the climb went on
  // past the loop.
  auto small = big("small", 8191), inLoop = big("inLoop", 20000), inBranch = big("inBranch", 20000);
  auto afterLong = big("afterLong", 20000);
  // 32769 samples of 2 bytes make 65538 bytes, just over the 65536 that matter for the play behind
  // it.
  std::shared_ptr<Node> longPlay = t.play(big("long", 10), -1, 32769);
  t.build(PlayTreeBuilder::chain({t.play(first), t.play(second), t.play(third), t.play(small),
                                  t.loop(t.play(inLoop)), t.branch({t.play(inBranch)}),
                                  longPlay, t.play(afterLong)}));
  t.prefetch.prepare();
  t.prefetch.markFixedAllocations();
  const std::vector<std::pair<std::shared_ptr<Waveform>, bool>> expected = {
      {first, true},   // the first play
      {second, false},  // the play above is fixed already
      {third, true},   // the play above is not
      {small, true},   // below 8192 bytes
      {inLoop, true},  {inBranch, true},
      {afterLong, false},  // the play above plays more than 65536 bytes
  };
  for (const auto& [waveform, fixed] : expected) {
    EXPECT_EQ(waveform->fixedAllocation, fixed) << waveform->name;
  }
}

TEST(PrefetchOptimize, WmbsgWaveformsBeyondTheCacheAreRefused) {
  PlayTreeBuilder t(awg_device_type::wmbsg);
  auto w = t.wave("far");
  // The waveform starts 32 bytes below the limit, so its start is still inside and only its end
  // crosses it. The check must therefore include the size.
  w->address = t.config.baseAddress + 0x60000 - 32;
  t.build(t.play(w));
  // Runs outside failureText because the refusal has to come from optimize; an exception here
  // would fail the test.
  t.prefetch.prepare();
  EXPECT_EQ(testing::failureText<QVAWGCompilerException>([&] { t.prefetch.optimize(); }),
            "waveforms are not fitting into wave memory");
}

// When everything fits, the loads in front of the plays give way to one load per waveform behind
// the root, carrying the root's id. Both plays of a then point to the same load and use its
// register. The plain load stays where it is, and its waveform gets no load at the start.
TEST_F(PlayTreeTest, WaveformsThatFitAreAllLoadedAtTheStart) {
  auto a = wave("a"), b = wave("b"), c = wave("c"), d = wave("d");
  std::shared_ptr<Node> again = play(a);
  build(chain({play(a), play(b), again, branch({play(c), play(d)}),
               keep(asmCommands->placeholderPlainLoad(wave("plain"), -1, 0))}));
  prefetch.prepare();
  prefetch.optimize();
  // In the order the waveforms were registered: alternatives last first.
  EXPECT_EQ(tree(), "root La Lb Ld Lc a b a [c | d] t16384");
  EXPECT_TRUE(prefetch.allResident());
  EXPECT_TRUE(warnings.empty());
  std::shared_ptr<Node> startLoad = prefetch.root()->next;
  EXPECT_EQ(startLoad->asmID, prefetch.root()->asmID);
  EXPECT_EQ(again->loadRef.lock(), startLoad);
  EXPECT_EQ(again->cacheRegister, startLoad->cacheRegister);
  EXPECT_EQ(startLoad->servedPlays.size(), 2u);
  expectParentsLinked(prefetch.root());
}

TEST(PrefetchOptimize, StartUpLoadsEndWithTheDevicesReadyOrSyncNode) {
  struct Case {
    AwgDeviceType type;
    std::uint64_t cores;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {awg_device_type::plxli, 1, "root La a"},
      {awg_device_type::norax, 1, "root La t32768 a"},
      {awg_device_type::norax, 2, "root La t8192 a"},
      {awg_device_type::wmbsg, 1, "root La t32768 a"},
      {awg_device_type::wmbqc, 1, "root La t32768 a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " x" + std::to_string(c.cores));
    PlayTreeBuilder t(c.type, c.cores);
    auto a = t.wave("a");
    a->inCache = true;
    t.build(t.play(a));
    t.prefetch.prepare();
    t.prefetch.optimize();
    EXPECT_EQ(t.tree(), c.expected);
    EXPECT_TRUE(t.warnings.empty());
    std::shared_ptr<Node> load = t.prefetch.root()->next;
    // The PLX device adds no node behind its loads, so there the next node is already the play and
    // has no id to compare.
    if (load->next->type != node_type::play) {
      EXPECT_EQ(load->next->asmID, load->asmID);
    }
    EXPECT_EQ(load->forcePrefetch, t.config.unmanagedCache);
  }
}

TEST(PrefetchOptimize, DirectCoresLoadEverythingAtTheStartWithoutWarning) {
  PlayTreeBuilder t(awg_device_type::norax);
  // Each waveform takes 1200000 bytes at 2 bytes a sample. The size neither keeps the loads at
  // their plays nor raises a warning on this device.
  auto a = t.wave("a", 600000), b = t.wave("b", 600000);
  t.build(PlayTreeBuilder::chain({t.play(a), t.play(b)}));
  t.prefetch.prepare();
  t.prefetch.optimize();
  EXPECT_EQ(t.tree(), "root La Lb t32768 a b");
  EXPECT_TRUE(t.warnings.empty());
  EXPECT_GT(t.prefetch.root()->next->memoryRegister, 0);
}

TEST(PrefetchOptimize, WaveformsThatDoNotFitWarnAndStayInFrontOfTheirPlays) {
  struct Case {
    AwgDeviceType type;
    std::uint64_t cores;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {awg_device_type::plxli, 1,
       "waveforms are not fitting into cache memory, gapless playback is not guaranteed"},
      {awg_device_type::norax, 2,
       "waveforms are not fitting into cache memory, load not aligned across AWGs - every play "
       "will be prepended by sync"},
  };
  for (const Case& c : cases) {
    PlayTreeBuilder t(c.type, c.cores);
    // Must be switched off before optimize runs; a device with an unmanaged cache would load
    // everything at the start, as in the test above.
    t.config.unmanagedCache = false;
    // Three quarters of the cache let each waveform fit alone but not both together. One warning
    // is expected for the program, not one per waveform.
    const std::size_t bytes = t.constants.cacheSizeBytes * 3 / 4;
    t.build(PlayTreeBuilder::chain({t.play(sized(t, "a", bytes)), t.play(sized(t, "b", bytes))}));
    t.prefetch.prepare();
    t.prefetch.optimize();
    EXPECT_FALSE(t.prefetch.allResident());
    EXPECT_EQ(t.warnings, std::vector<std::string>{c.warning});
    EXPECT_EQ(t.tree(), c.cores > 1 ? "root t8192 La a Lb b" : "root La a Lb b");
  }
}

// Two 80000-byte waveforms overflow the PLX cache, so loads are hoisted
// one by one; only loads of empty waveforms pass plays and loops.
TEST_F(PlayTreeTest, HoistingMovesLoadsOnlyWhereTheRulesAllow) {
  auto a = sized(*this, "a", 80000), b = sized(*this, "b", 80000);
  auto empty = wave("e", 0);
  std::shared_ptr<Node> firstA = play(a), sameAgain = play(a), emptyPlay = play(empty);
  std::shared_ptr<Node> written = setvar(9);
  // The 9 passed here is the index register, the one that setvar(9) writes. The waveform is empty,
  // so its load could otherwise travel as far forward as the load of e.
  std::shared_ptr<Node> indexedPlay = keep(asmCommands->placeholderPlay(
      wave("i", 0), false, false, false, -1, 0x3FFF, false, 9, 0, -1, 0));
  std::shared_ptr<Node> syncPoint = sync();
  build(chain({firstA, sameAgain, wtrig(1), play(b), loop(chain({emptyPlay, play(b)})), setvar(3), written,
               indexedPlay, syncPoint, play(b)}));
  prefetch.prepare();
  // The two stages run one by one instead of through optimize, so the tree shows their work alone.
  // Hoisting leaves the last load of b behind the sync (t256), and the second call swaps the two.
  prefetch.hoistLoads(prefetch.root());
  prefetch.moveLoadsBeforeSync(prefetch.root());

  EXPECT_EQ(tree(), "root La a a Lb Le t1024 b {e Lb Le b} s3 s9 Li i Lb t256 b");
  expectParentsLinked(prefetch.root());
  // Equal loads merge: the first play keeps the waveform for the second.
  EXPECT_EQ(sameAgain->loadRef.lock(), firstA->loadRef.lock());
  EXPECT_EQ(firstA->releaseMode, 0);
  // The empty waveform's load left the loop, passed the wtrig and took the
  // id of the load in front; its copy reloads it in each iteration.
  std::shared_ptr<Node> emptyLoad = emptyPlay->loadRef.lock();
  EXPECT_EQ(emptyLoad->asmID, emptyLoad->parent.lock()->asmID);
  // Skips the load of b that sits between the play of e and the copy.
  std::shared_ptr<Node> copy = emptyPlay->next->next;
  EXPECT_EQ(copy->loadRef.lock(), emptyLoad);
  EXPECT_EQ(copy->cacheRegister, emptyLoad->cacheRegister);
  // Never past the write of its index register, whose id it takes.
  EXPECT_EQ(indexedPlay->parent.lock()->asmID, written->asmID);
  // The load behind the sync point moved in front of it with its id.
  std::shared_ptr<Node> beforeSync = syncPoint->parent.lock();
  EXPECT_EQ(beforeSync->waveform, b);
  EXPECT_EQ(beforeSync->asmID, syncPoint->asmID);
}

// A sync that ends a loop body or an alternative was still remembered when
// the walk took the load behind the loop or the branch: the swap of two nodes
// not linked failed the compilation. Only the loads directly behind a sync
// move in front of it.
TEST_F(PlayTreeTest, LoadsMoveOnlyInFrontOfTheSyncDirectlyAheadOfThem) {
  auto a = wave("a"), b = wave("b"), c = wave("c");
  // Three syncs, but only the last has a load directly behind it. The first two end a loop body
  // and an alternative, so the loads that come next belong to the outer chain and must stay put.
  build(chain({loop(chain({play(a), sync()})), play(b),
               branch({chain({play(c), sync()}), play(a)}), play(c), sync(), play(b)}));
  prefetch.prepare();
  prefetch.moveLoadsBeforeSync(prefetch.root());
  EXPECT_EQ(tree(), "root {La a t256} Lb b [Lc c t256 | La a] Lc c Lb t256 b");
  expectParentsLinked(prefetch.root());
}

}  // namespace
}  // namespace qvn::korl
