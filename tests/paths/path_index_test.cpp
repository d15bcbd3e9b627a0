/*
 * Builds small trees of path levels and checks how nodes are added, numbered, listed, matched and
 * erased. Paths are split at slashes, and each level becomes a node below its parent. Lookups walk
 * the tree level by level with a visitor, and the match options decide whether stars, hidden nodes
 * and whole subtrees count. Each test fills its own index, so changes never carry over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths/path_index.hpp"

namespace qvn {
namespace {

using Index = PathIndex<int>;
using Node = PathIndexNode<int>;

std::vector<std::string> names(const Node::Range& range) {
  std::vector<std::string> result;
  for (const Node& node : range) {
    result.push_back(node.name());
  }
  return result;
}

// Every path below the root, depth first, children in name order.
std::vector<std::string> allPaths(Index& index) {
  std::vector<std::string> paths;
  auto collect = [&paths](Node& node) { paths.push_back(node.path()); };
  VisitSubtrees<int, decltype(collect)> visitor{collect};
  // An empty level list is exhausted at the root at once; the second option, true here, then makes
  // the visitor run over everything below it.
  index.root().forEachMatch(PathLevelSpan(), visitor, MatchOptions{IncludeHidden(true), true, false});
  return paths;
}

// Missing parents are created on the way, so "/a/b/c" alone also yields "/a" and "/a/b".
void fill(Index& index, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    index.emplace(path);
  }
}

TEST(PathIndexTest, EmplaceNumbersEveryLevelAndReportsTheLastOne) {
  Index index;
  // Paths without a named level lead to the root, which already exists, so no number is used up.
  for (const char* path : {"/", "", "///"}) {
    auto [node, inserted] = index.emplace(path);
    EXPECT_EQ(&node, &index.root()) << path;
    EXPECT_FALSE(inserted) << path;
  }
  EXPECT_EQ(index.nextId(), 1);

  auto [ab, abInserted] = index.emplace("/a/b");
  EXPECT_TRUE(abInserted);
  // "/a" was created on the way and took 1, which leaves 2 for "/a/b" and 3 as the next number.
  EXPECT_EQ(ab.id, 2);
  EXPECT_EQ(ab.path(), "/a/b");
  EXPECT_EQ(ab.depth(), 2);
  EXPECT_EQ(ab.parent->id, 1);
  EXPECT_EQ(index.nextId(), 3);

  auto [a, aInserted] = index.emplace("/a");
  EXPECT_FALSE(aInserted);
  EXPECT_EQ(a.id, 1);
  // Finding an existing node also moves the counter, here from 3 to 4, so the numbers can have
  // gaps.
  EXPECT_EQ(index.nextId(), 4);

  auto [doubled, doubledInserted] = index.emplace("/dev1//demods/");
  EXPECT_TRUE(doubledInserted);
  // Equal addresses show that both spellings reach one node: empty levels from doubled or trailing
  // slashes are skipped.
  EXPECT_EQ(&index.emplace("/dev1/demods").first, &doubled);
  EXPECT_EQ(doubled.path(), "/dev1/demods");
}

TEST(PathIndexTest, ChildrenStaySortedByteWise) {
  Index index;
  // Upper case sorts before lower case, and digits before letters: "B", "a", "a0", "ab", "b".
  fill(index, {"/b", "/ab", "/a", "/B", "/a0"});
  EXPECT_EQ(names(index.root().allChildren(IncludeHidden(false))),
            (std::vector<std::string>{"B", "a", "a0", "ab", "b"}));
}

TEST(PathIndexTest, LevelsMatchExactlyOrAsGlobs) {
  Index index;
  fill(index, {"/dev", "/dev1234", "/4", "/dev1", "/de1", "/dev12", "/dev*", "/qv"});
  struct Row {
    const char* level;
    bool wildcards;
    std::vector<std::string> matched;
  };
  // A star may stand for nothing, so "dev*" also takes "dev", but the text after it must end the
  // name: "de*1" leaves out "dev12". With wildcards off the star is an ordinary character and
  // finds only the node named "dev*".
  const std::vector<Row> rows = {
      {"dev*", true, {"dev", "dev*", "dev1", "dev12", "dev1234"}},
      {"*4", true, {"4", "dev1234"}},
      {"dev*4", true, {"dev1234"}},
      {"de*1", true, {"de1", "dev1"}},
      {"dev", true, {"dev"}},
      {"dev*", false, {"dev*"}},
      {"*", true, {"4", "de1", "dev", "dev*", "dev1", "dev12", "dev1234", "qv"}},
      {"dev7", true, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(names(index.root().matchingChildren(PathTokenView(row.level), IncludeHidden(false),
                                                  row.wildcards)),
              row.matched)
        << row.level << (row.wildcards ? " with" : " without") << " wildcards";
  }
}

TEST(PathIndexTest, HiddenNodesOnlyEscapeWildcardsAndListings) {
  Index index;
  fill(index, {"/a", "/b", "/c"});
  // The path exists already, so this returns the stored node and hides it in place.
  index.emplace("/b").first.hidden = true;
  const Node& root = index.root();
  EXPECT_EQ(names(root.allChildren(IncludeHidden(false))), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(names(root.allChildren(IncludeHidden(true))),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(root.matchingChildren(PathTokenView("*"), IncludeHidden(false), true)),
            (std::vector<std::string>{"a", "c"}));
  // A level that spells out the name reaches a hidden node even when hidden nodes are not asked
  // for.
  EXPECT_EQ(names(root.matchingChildren(PathTokenView("b"), IncludeHidden(false), true)),
            (std::vector<std::string>{"b"}));
}

TEST(PathIndexTest, EraseRemovesMatchedSubtreesAndKeepsAncestors) {
  const std::vector<std::string> paths = {"/a/b/c", "/a/b/d", "/a/x", "/e/f"};
  struct Row {
    const char* pattern;
    std::vector<std::string> left;
  };
  const std::vector<Row> rows = {
      {"/a/b", {"/a", "/a/x", "/e", "/e/f"}},
      {"/a/*", {"/a", "/e", "/e/f"}},
      {"/", {"/a", "/a/b", "/a/b/c", "/a/b/d", "/a/x", "/e", "/e/f"}},
      {"/*", {}},
      {"/a/b/c/d", {"/a", "/a/b", "/a/b/c", "/a/b/d", "/a/x", "/e", "/e/f"}},
  };
  for (const Row& row : rows) {
    // Erasing changes the index, so each row needs a fresh one.
    Index index;
  fill(index, paths);
    index.erase(row.pattern);
    EXPECT_EQ(allPaths(index), row.left) << row.pattern;
  }
  Index index;
  fill(index, {"/a/b"});
  index.erase("/a/b");
  // The parent stays even though it has lost its only child.
  EXPECT_EQ(allPaths(index), std::vector<std::string>{"/a"});
}

TEST(PathIndexTest, VisitorsFindCollectAndWalk) {
  Index index;
  fill(index, {"/dev1/demods/0", "/dev1/demods/1", "/dev2/demods/0", "/qv/about"});
  const MatchOptions exact{IncludeHidden(true), false, false};

  Node* found = findNode(index, "/dev1/demods/1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path(), "/dev1/demods/1");
  EXPECT_EQ(findNode(index, "/dev1/demods/2"), nullptr);
  // findNode takes the star literally, and no node has that name.
  EXPECT_EQ(findNode(index, "/dev*/demods"), nullptr);

  // The views point into the string literal, which outlives them; a temporary string here would
  // leave them dangling.
  const std::vector<std::string_view> pattern = pathLevelList("/dev*/demods/0");
  // Depth counts from 0 at the root, so 3 is the depth of a full match of this three-level
  // pattern.
  CollectAtDepth<int> collect{3, {}};
  index.root().forEachMatch(PathLevelSpan(pattern), collect,
                            MatchOptions{IncludeHidden(true), false, true});
  std::vector<std::string> collected;
  for (Node* node : collect.nodes) {
    collected.push_back(node->path());
  }
  EXPECT_EQ(collected, (std::vector<std::string>{"/dev1/demods/0", "/dev2/demods/0"}));

  std::vector<std::string> visited;
  auto record = [&visited](Node& node) { visited.push_back(node.path()); };
  VisitSubtrees<int, decltype(record)> walk{record};
  index.root().forEachMatch(PathLevelSpan(), walk, exact);
  // Must come before the next walk, which appends to the same vector.
  EXPECT_TRUE(visited.empty()) << "no levels and visitAllWhenExhausted false visits nothing";

  const std::vector<std::string_view> dev2 = pathLevelList("/dev2");
  index.root().forEachMatch(PathLevelSpan(dev2), walk, exact);
  EXPECT_EQ(visited, (std::vector<std::string>{"/dev2", "/dev2/demods", "/dev2/demods/0"}));
}

}  // namespace
}  // namespace qvn
