/*
 * Checks the operations that edit and query play trees, along with the text dump. The fixture's
 * builder links nodes forward, and build() hangs them behind a fresh root load, which is when the
 * parents are set. Edits are judged by the one-line text of the tree and by a walk over the parent
 * links, so a wrong link in either direction shows. Nodes made from placeholder commands stay
 * alive in the fixture and can still be inspected after leaving the tree.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "foundation/exception.hpp"
#include "korl/backend/play_tree.hpp"
#include "korl/backend/play_tree_fixture.hpp"

namespace qvn::korl {
namespace {

using testing::expectParentsLinked;
using testing::shape;

class TreeOperationsTest : public testing::PlayTreeTest {
 public:
  // root s1 [s2 s3 | _ | s4] {s5 s6} s7
  void buildSample() {
    for (int i = 1; i <= 7; ++i) s.push_back(setvar(i));
    // The empty entry at index 0 makes the index equal the register: s[3] is the node printed as
    // s3.
    s.insert(s.begin(), nullptr);
    alternatives = branch({chain({s[2], s[3]}), nullptr, s[4]});
    body = loop(chain({s[5], s[6]}));
    build(chain({s[1], alternatives, body, s[7]}));
  }

  std::vector<std::shared_ptr<Node>> s;
  std::shared_ptr<Node> alternatives;
  std::shared_ptr<Node> body;
};

// build() appends the root's placeholder last, so commands.back() has to hold the node that
// prefetch.root() returns. The root starts with the full cache free: 0x20000 = 131072 bytes.
TEST_F(TreeOperationsTest, BuildRootHangsTheProgramBehindARootLoad) {
  buildSample();
  const std::shared_ptr<Node>& root = prefetch.root();
  EXPECT_EQ(root->asmID, commands.back().asmID);
  EXPECT_EQ(commands.back().node, root);
  EXPECT_EQ(root->type, node_type::load);
  EXPECT_EQ(root->waveform, nullptr);
  EXPECT_EQ(root->freeCache, 0x20000u);
  EXPECT_EQ(tree(), "root s1 [s2 s3 | _ | s4] {s5 s6} s7");
  expectParentsLinked(root);
}

// A removed first node hands its place to its successor: without s2 the entry "s2 s3" becomes
// "s3". Removing s4, which has no successor, takes the whole entry away and leaves [s2 s3 | _],
// while the entry that was empty from the start stays.
TEST_F(TreeOperationsTest, InsertBeforeAndRemoveKeepEveryLinkConsistent) {
  struct Case {
    const char* what;
    std::function<void(TreeOperationsTest&)> operation;
    const char* expected;
  };
  // The closures hold an index and not a node, because the nodes in s are made anew for each case,
  // after this table exists.
  auto insertBefore = [](int index) {
    return [index](TreeOperationsTest& t) { t.s[index]->insertBefore(t.setvar(9)); };
  };
  auto remove = [](int index) {
    return [index](TreeOperationsTest& t) { removeFromTree(t.s[index]); };
  };
  const std::vector<Case> cases = {
      {"insert inside a chain", insertBefore(7), "root s1 [s2 s3 | _ | s4] {s5 s6} s9 s7"},
      {"insert first in an alternative", insertBefore(2),
       "root s1 [s9 s2 s3 | _ | s4] {s5 s6} s7"},
      {"insert first in a body", insertBefore(5), "root s1 [s2 s3 | _ | s4] {s9 s5 s6} s7"},
      {"remove inside a chain", remove(1), "root [s2 s3 | _ | s4] {s5 s6} s7"},
      {"remove first in an alternative", remove(2), "root s1 [s3 | _ | s4] {s5 s6} s7"},
      {"remove a whole alternative", remove(4), "root s1 [s2 s3 | _] {s5 s6} s7"},
      {"remove first in a body", remove(5), "root s1 [s2 s3 | _ | s4] {s6} s7"},
      {"remove the last node", remove(7), "root s1 [s2 s3 | _ | s4] {s5 s6}"},
      {"remove a branch", [](TreeOperationsTest& t) { removeFromTree(t.alternatives); },
       "root s1 {s5 s6} s7"},
      {"remove a loop", [](TreeOperationsTest& t) { removeFromTree(t.body); },
       "root s1 [s2 s3 | _ | s4] s7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeOperationsTest& t = *this;
    // buildSample() appends to s. Without the clear, the second case would find a null at index 1
    // and the first sample's s1 at index 2.
    t.s.clear();
    t.buildSample();
    c.operation(t);
    EXPECT_EQ(tree(), c.expected);
    expectParentsLinked(prefetch.root());
  }
}

// Removal also cuts links inside the subtree. The branch keeps three entries, all null, and s2 no
// longer leads to s3, nor s5 to s6. Code that wants to reuse the contents has to take hold of them
// beforehand.
TEST_F(TreeOperationsTest, RemovingASubtreeUnlinksItsFirstNodes) {
  buildSample();
  removeFromTree(alternatives);
  EXPECT_EQ(alternatives->next, nullptr);
  EXPECT_EQ(alternatives->branches, std::vector<std::shared_ptr<Node>>(3));
  EXPECT_EQ(s[2]->next, nullptr);
  removeFromTree(body);
  EXPECT_EQ(body->next, nullptr);
  EXPECT_EQ(s[5]->next, nullptr);
  EXPECT_EQ(tree(), "root s1 s7");
}

// The root has no parent whose link could be redirected, so prefetch.root() still returns the old
// root and not the new front node.
TEST_F(TreeOperationsTest, InsertBeforeTheRootOnlyLinksTheTwo) {
  buildSample();
  std::shared_ptr<Node> front = setvar(9);
  prefetch.root()->insertBefore(front);
  EXPECT_EQ(front->next, prefetch.root());
  EXPECT_EQ(prefetch.root()->parent.lock(), front);
  // A Node on the stack has no shared_ptr owner, so it cannot provide an owning pointer to itself
  // for the new link.
  Node unowned(1, node_type::setvar);
  EXPECT_THROW(unowned.insertBefore(setvar(10)), std::bad_weak_ptr);
}

// Contrasts two kinds of ownership. The load comes straight from make_shared, so after
// load.reset() the tree is its last owner and removal destroys it, which also expires the play's
// loadRef. The play came from a placeholder command, which keeps it alive outside the tree.
TEST_F(TreeOperationsTest, NodesOnlyTheTreeHoldsDieWhenRemoved) {
  std::shared_ptr<Node> played = play(wave("a"));
  build(chain({setvar(1), played}));
  auto load = std::make_shared<Node>(played->asmID, node_type::load);
  played->insertBefore(load);
  played->loadRef = load;
  load->servedPlays.push_back(played);
  std::weak_ptr<Node> watched = load;
  load.reset();
  ASSERT_FALSE(watched.expired());
  removeFromTree(watched.lock());
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(played->loadRef.expired());

  std::weak_ptr<Node> placeholderNode = played;
  played.reset();
  removeFromTree(placeholderNode.lock());
  EXPECT_FALSE(placeholderNode.expired());
  EXPECT_EQ(tree(), "root s1");
}

// The second argument has to be the direct successor of the first and is moved in front of it. The
// id it takes over is looked for from the first argument upwards; s1 emits an instruction itself,
// so the branch gets the id of s1.
TEST_F(TreeOperationsTest, SwapMovesTheSuccessorInFrontAndTakesTheIdAbove) {
  // Ids of 0 are never taken over: the first command of a thread has one.
  setvar(99);
  std::shared_ptr<Node> s0 = setvar(0);
  std::shared_ptr<Node> s1 = setvar(1);
  std::shared_ptr<Node> s2 = setvar(2);
  std::shared_ptr<Node> s9 = setvar(9);
  std::shared_ptr<Node> inner = loop(setvar(8));
  std::shared_ptr<Node> alternatives = branch({s2, chain({inner, s9})});
  build(chain({s0, s1, alternatives, setvar(7)}));

  swapWithPredecessor(s1, alternatives);
  EXPECT_EQ(tree(), "root s0 [s2 | {s8} s9] s1 s7");
  EXPECT_EQ(alternatives->asmID, s1->asmID);
  expectParentsLinked(prefetch.root());

  // Past the loop and the branch to the first node that emits instructions.
  swapWithPredecessor(inner, s9);
  EXPECT_EQ(tree(), "root s0 [s2 | s9 {s8}] s1 s7");
  EXPECT_EQ(s9->asmID, s0->asmID);
  expectParentsLinked(prefetch.root());

  // s2 is an entry of the branch and not the successor of s1. The unchanged tree shows that the
  // refusal comes before any relinking.
  EXPECT_EQ(testing::failureText<QVAWGCompilerException>([&] { swapWithPredecessor(s1, s2); }),
            "prefetch Error: tried to swap two not connected nodes");
  EXPECT_EQ(tree(), "root s0 [s2 | s9 {s8}] s1 s7");
}

// A match in the chain itself wins over one in a loop body, and that over one in an alternative.
// So the first case finds p3 although it stands last in the program; without p3 the result is p2,
// and without the loop it is p1, the last alternative.
TEST_F(TreeOperationsTest, FindNextPlayOfSearchesChainBodiesThenAlternativesBackwards) {
  auto a = wave("a");
  auto other = wave("b");
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Node>(TreeOperationsTest&, std::vector<std::shared_ptr<Node>>&)>
        build;
    int expected;  // index into the plays, -1: none
  };
  // plays: 0 and 1 in the alternatives, 2 in the body, 3 after the loop.
  const std::vector<Case> cases = {
      {"chain first",
       [&](TreeOperationsTest& t, auto& p) {
         return chain({t.setvar(1), t.branch({p[0], p[1]}), t.loop(p[2]), p[3]});
       },
       3},
      {"then the loop body",
       [&](TreeOperationsTest& t, auto& p) {
         return chain({t.setvar(1), t.branch({p[0], p[1]}), t.loop(p[2])});
       },
       2},
      {"then the last alternative",
       [&](TreeOperationsTest& t, auto& p) { return chain({t.setvar(1), t.branch({p[0], p[1]})}); },
       1},
      {"an empty entry stops the search",
       [&](TreeOperationsTest& t, auto& p) {
         // The backward search meets the null at index 2 first and gives up before it reaches p1.
         return chain({t.setvar(1), t.branch({p[0], p[1], nullptr})});
       },
       -1},
      {"the unlock of the waveform stops the chain",
       [&](TreeOperationsTest& t, auto& p) { return chain({t.setvar(1), t.unlock(a), p[3]}); },
       -1},
      {"the unlock of another waveform does not",
       [&](TreeOperationsTest& t, auto& p) {
         return chain({t.setvar(1), t.unlock(other), t.play(other), p[3]});
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<Node>> plays;
    // Each case gets new plays, because chain() writes their next links and old links would
    // distort a later search.
    for (int i = 0; i < 4; ++i) plays.push_back(play(a));
    std::shared_ptr<Node> start = c.build(*this, plays);
    EXPECT_EQ(findNextPlayOf(start, a), c.expected < 0 ? nullptr : plays[c.expected]);
  }
}

// cloneNode() carries over registers, waveforms and served plays but not the successor or the play
// length: first has a next node and a length of 32, the copy has null and 0. sameLoad() includes
// the index register, so changing it from 4 to 5 is enough to tell the two apart.
TEST_F(TreeOperationsTest, SmallQueriesOfTheTree) {
  auto a = wave("a");
  std::shared_ptr<Node> first = play(a);
  first->splitCount = 3;
  first->indexRegister = 4;
  first->cacheRegister = 5;
  first->memoryRegister = 6;
  first->lengthRegister = 7;
  first->wtrigValue = 8;
  first->coreWaveforms = {a, nullptr};
  first->servedPlays.push_back(first);
  first->next = setvar(1);
  first->playLength = 32;
  std::shared_ptr<Node> copy = cloneNode(*first);
  EXPECT_EQ(copy->type, node_type::play);
  EXPECT_EQ(copy->asmID, first->asmID);
  EXPECT_EQ(copy->waveform, a);
  EXPECT_EQ(copy->coreWaveforms, first->coreWaveforms);
  EXPECT_EQ(copy->servedPlays.size(), 1u);
  EXPECT_EQ(std::vector<std::int32_t>({copy->splitCount, copy->indexRegister,
                                       copy->cacheRegister, copy->memoryRegister,
                                       copy->lengthRegister}),
            std::vector<std::int32_t>({3, 4, 5, 6, 7}));
  EXPECT_EQ(copy->wtrigValue, 8u);
  EXPECT_EQ(copy->next, nullptr);
  EXPECT_EQ(copy->playLength, 0u);
  EXPECT_EQ(copy->playConfig.channelMask, -1);
  EXPECT_TRUE(sameLoad(*first, *copy));
  copy->indexRegister = 5;
  EXPECT_FALSE(sameLoad(*first, *copy));

  EXPECT_EQ(lastOfChain(first), first->next);

  struct Case {
    std::vector<std::shared_ptr<Node>> nodes;
    bool expected;
  };
  // A play, loop or branch ahead of the precomp node makes the answer false, even if the precomp
  // node sits inside the branch. A chain that ends without meeting one of them gives true.
  const std::vector<Case> cases = {
      {{setvar(1), precomp(1), play(a)}, true},
      {{setvar(1), play(a), precomp(1)}, false},
      {{setvar(1), loop(setvar(2)), precomp(1)}, false},
      {{setvar(1), branch({precomp(1)})}, false},
      {{setvar(1)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(setsPrecompBeforeNextPlay(chain(c.nodes)), c.expected);
}

// Loads add bytes and plays subtract them, over the whole subtree. The first pair cancels out, the
// load split in two adds 416 / 2 = 208, the load with a playLength adds 10 in place of its 128,
// and the play with releaseMode 0 subtracts nothing, which gives 218.
TEST_F(TreeOperationsTest, CacheBalanceCountsLoadsAgainstReleasingPlays) {
  auto a = wave("a", 64);          // 128 bytes
  auto twoChannels = wave("b", 100, 2);  // 2 x 104 samples: 416 bytes
  auto loadOf = [&](const std::shared_ptr<Waveform>& w) {
    auto node = std::make_shared<Node>(1, node_type::load);
    node->waveform = w;
    return node;
  };
  std::shared_ptr<Node> split = loadOf(twoChannels);
  split->splitCount = 2;
  std::shared_ptr<Node> kept = play(a);
  kept->releaseMode = 0;
  std::shared_ptr<Node> lengthOnly = loadOf(a);
  lengthOnly->playLength = 10;
  std::shared_ptr<Node> start =
      chain({loadOf(a), play(a), branch({split, nullptr}), loop(chain({lengthOnly, kept}))});
  EXPECT_EQ(cacheBalance(*start), 128 - 128 + 208 + 10);
}

// A node of kind type with a fixed id, outside any placeholder.
std::shared_ptr<Node> dumpNode(std::int32_t id, NodeType type,
                               std::shared_ptr<Waveform> waveform = nullptr) {
  auto node = std::make_shared<Node>(id, type);
  node->waveform = std::move(waveform);
  return node;
}

// The load of w1 ends in (80,100): 64 samples x 2 bytes = 128 = 0x80, then the freeCache of 0x100.
// A rate of -1 appears as ffffffff. The null entry of the top branch leaves no trace, so a single
// separating line stands between setvar and rate.
TEST_F(TreeOperationsTest, DumpWritesEveryNodeKindInHexadecimal) {
  auto w = wave("w1");
  auto load = dumpNode(2, node_type::load, w);
  load->cacheRegister = 3;
  load->cachePointer = std::make_shared<CachePointer>();
  load->cachePointer->position = 0x40;
  load->freeCache = 0x100;
  auto played = dumpNode(3, node_type::play, w);
  played->playConfig.playMask = 0x3FFF;
  played->playConfig.precompFlags = 1;
  played->playConfig.rate = -1;
  played->globalRate = 2;
  played->cacheRegister = 3;
  played->loadRef = load;
  played->releaseMode = 0;
  load->servedPlays = {played, dumpNode(99, node_type::play)};
  auto assigned = dumpNode(5, node_type::setvar);
  assigned->indexRegister = 5;
  auto rate = dumpNode(6, node_type::rate);
  rate->globalRate = 4;
  auto trigger = dumpNode(9, node_type::wtrig);
  trigger->wtrigValue = 0x10;
  auto nested = dumpNode(10, node_type::branch);
  nested->branches = {dumpNode(11, node_type::sync_pellaro), dumpNode(12, node_type::awg_ready)};
  auto body = dumpNode(8, node_type::loop);
  body->loopBody = chain({trigger, nested});
  auto top = dumpNode(4, node_type::branch);
  top->branches = {assigned, nullptr, rate};
  auto written = dumpNode(0xC, node_type::table, w);
  written->playConfig.playMask = 0x3FFF;
  written->cacheRegister = 7;
  written->playConfig.rate = -1;
  auto flags = dumpNode(0xE, node_type::setprecomp);
  flags->playConfig.precompFlags = 2;
  auto plain = dumpNode(0x10, node_type::plainload, w);
  plain->cacheRegister = 9;
  build(chain({load, played, top, body, dumpNode(0x13, node_type::loop),
               dumpNode(0x14, node_type::lock, w), dumpNode(0x15, node_type::unlock, w), written,
               dumpNode(0xD, node_type::dummyplay), flags, dumpNode(0xF, node_type::sync_vandor),
               plain, dumpNode(0x11, node_type::plainload), dumpNode(0x16, node_type::play),
               dumpNode(0x17, node_type::table)}));
  // build() gave the root a running id, and the expected text prints it, so it is fixed here.
  prefetch.root()->asmID = 1;

  EXPECT_EQ(dumpText(),
            "[       0]load asmID 1\n"
            "[       0]load w1 (1) @ 40 with R3 asmID 2 pointing to asmID 3 (80,100)\n"
            "[    3fff]play w1 (1) @ 40 (load-asmID 2) with R3 asmID 3 rate ffffffff "
            "globalRate 2 precompFlags 1\n"
            "[       0]branch\n"
            "[       0]  setvar  R5 asmID 5\n"
            "          branch\n"
            "[       0]  rate 4\n"
            "[       0]loop\n"
            "[       0]  wtrig 10\n"
            "[       0]  branch\n"
            "[       0]    sync_pellaro\n"
            "            branch\n"
            "[       0]    awg_ready asmID c\n"
            "[       0][       0]lock w1\n"
            "[       0]unlock w1\n"
            "[    3fff]table w1 (1) with R7 asmID c rate ffffffff globalRate ffffffff "
            "precompFlags 0\n"
            "[       0]dummyPlay asmID d\n"
            "[       0]setPrecomp 2\n"
            "[       0]sync_vandor asmID f\n"
            "[       0]plainload w1 (1) with R9 asmID 10\n"
            "[       0]plainload asmID 11\n"
            "[       0]play\n"
            "[       0]table\n");
}

// dump() without a stream writes to std::cout. Redirecting the buffer catches the text, but the
// number format belongs to std::cout itself, so a hexadecimal setting left on would turn the 255
// into ff.
TEST_F(TreeOperationsTest, DumpOfTheRootAloneLeavesStandardOutputDecimal) {
  // Guards against a corrupted output: a stream left in hexadecimal prints every later number
  // of the host process wrongly.
  build(nullptr);
  prefetch.root()->asmID = 0x2A;
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  prefetch.dump();
  std::cout << 255 << '\n';
  // Restored before the check, so that a failure message reaches the real output.
  std::cout.rdbuf(saved);
  EXPECT_EQ(captured.str(), "[       0]load asmID 2a\n255\n");
}

}  // namespace
}  // namespace qvn::korl
