/*
 * Exercises Mattree, a tree of named fields that each hold an indexed row of cells, with
 * shared_ptr and with unique_ptr as value holder. The state that matters most is the placeholder
 * mark: operator() puts it on the cell asked for when it has to create that cell, and setting a
 * value or adding fields below clears it. A marked cell answers children and get_value with an
 * exception. The table cases cover these rules, and separate tests check the error code and the
 * destruction of a deep tree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/mattree.hpp"
#include "nodedata/node_test_support.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::messageOf;

constexpr const char* kMissing = "Field does not exist. Access to a non-existent branch of the tree.";
constexpr const char* kEmpty = "Empty field. Tried to read from an empty field.";

// The holder takes ownership of the raw pointer, a form that both shared_ptr and unique_ptr
// accept. With a chunk the node is readable; without one it is a value that get_value still
// reports as empty.
template <class Holder>
Holder makeValue(bool withChunk) {
  using Node = qvData<CoreDouble>;
  if (withChunk) {
    return Holder(new Node(false, CoreDouble(1.5)));
  }
  return Holder(new Node(false));
}

// Typed tests need a fixture template even without state; TypeParam is then the holder type.
template <class Holder>
class MattreeTest : public ::testing::Test {};

using Holders = ::testing::Types<std::shared_ptr<QvNode>, std::unique_ptr<QvNode>>;
TYPED_TEST_SUITE(MattreeTest, Holders);

TYPED_TEST(MattreeTest, EdgeCases) {
  using Tree = Mattree<TypeParam>;
  using Children = typename Tree::Children;
  struct Case {
    const char* name;
    std::function<void(Tree&)> run;
  };
  const std::vector<Case> cases = {
      {"operator() on a fresh root marks only the cell asked for",
       [](Tree& root) {
         // Asking for index 2 of a missing field creates cells 0 to 2, so the field counts 3
         // cells. Cells 0 and 1 are ordinary empty cells and only cell 2 carries the mark.
         Tree& cell = root("a", 2);
         EXPECT_EQ(root.children(), (Children{{"a", 3}}));
         EXPECT_EQ(root.flags(), 0);
         EXPECT_EQ(root("a", 0).flags(), 0);
         EXPECT_EQ(root("a", 1).flags(), 0);
         EXPECT_EQ(cell.flags(), Tree::kPlaceholder);
         EXPECT_EQ(cell.name(), "a");
         EXPECT_EQ(cell.parent(), &root);
       }},
      {"children on a marked cell fails, after setValue lists nothing",
       [](Tree& root) {
         Tree& cell = root("a", 0);
         EXPECT_EQ(messageOf<Exception>([&] { cell.children(); }), kMissing);
         EXPECT_EQ(messageOf<Exception>([&] { cell.get_value(); }), kMissing);
         // Storing a value clears the mark, so children now returns an empty list where it threw
         // before.
         cell.setValue(makeValue<TypeParam>(true));
         EXPECT_EQ(cell.children(), Children{});
         EXPECT_EQ(cell.flags(), 0);
       }},
      {"an existing cell comes back unmarked",
       [](Tree& root) {
         root.addField("a", 2);
         Tree& cell = root("a", 0);
         EXPECT_EQ(cell.flags(), 0);
         EXPECT_EQ(&root("a", 0), &cell);
       }},
      {"growing by operator() marks only the new last cell",
       [](Tree& root) {
         root.addField("a", 1);
         // Cells 1 and 2 are both new here, yet only the requested one is marked. Index 2 must be
         // asked for first, since asking for 1 first would create and mark that cell.
         EXPECT_EQ(root("a", 2).flags(), Tree::kPlaceholder);
         EXPECT_EQ(root("a", 1).flags(), 0);
         EXPECT_EQ(root.children(), (Children{{"a", 3}}));
       }},
      {"follow of an empty branch returns the node itself",
       [](Tree& root) { EXPECT_EQ(&root.follow({}), &root); }},
      {"follow of three steps leaves only the last cell marked",
       [](Tree& root) {
         Tree& end = root.follow({{"dev1", 0}, {"demods", 0}, {"0", 0}});
         // These lookups find cells that follow has already created, so they add no marks of their
         // own and the flags read below are those follow left behind.
         Tree& dev = root("dev1", 0);
         Tree& demods = dev("demods", 0);
         EXPECT_EQ(root.flags(), 0);
         EXPECT_EQ(dev.flags(), 0);
         EXPECT_EQ(demods.flags(), 0);
         EXPECT_EQ(&demods("0", 0), &end);
         EXPECT_EQ(end.flags(), Tree::kPlaceholder);
         end.setValue(makeValue<TypeParam>(true));
         EXPECT_EQ(end.flags(), 0);
         EXPECT_EQ(demods.children(), (Children{{"0", 1}}));
       }},
      {"addField replaces existing cells with a warning",
       [](Tree& root) {
         root("a", 1)("deep", 0).setValue(makeValue<TypeParam>(true));
         test::LogCapture log;
         root.addField("a", 3);
         EXPECT_TRUE(log.contains(
             "MATTree: Field a did already exist and was replaced by the new structure."));
         EXPECT_EQ(root.children(), (Children{{"a", 3}}));
         // The old cell 1 had a child named deep. An empty list shows that the cell was rebuilt,
         // not kept and merely joined by a third one.
         EXPECT_EQ(root("a", 1).children(), Children{});
         EXPECT_EQ(root("a", 1).flags(), 0);
       }},
      {"addField with count 0 keeps the field without cells",
       [](Tree& root) {
         root.addField("empty", 0);
         EXPECT_EQ(root.children(), (Children{{"empty", 0}}));
       }},
      {"addField clears the marks upwards",
       [](Tree& root) {
         Tree& cell = root("a", 0)("b", 0);
         EXPECT_EQ(cell.flags(), Tree::kPlaceholder);
         // Adding a field makes the marked cell a real branch, so its own mark has to go.
         cell.addField("c", 1);
         EXPECT_EQ(cell.flags(), 0);
         EXPECT_EQ(cell.children(), (Children{{"c", 1}}));
       }},
      {"growField shrinks and grows without touching marks",
       [](Tree& root) {
         Tree& cell = root("x", 0);
         cell.addField("a", 3);
         // The child sits in cell 2, which the shrink from 3 cells to 1 removes together with
         // everything below it.
         cell("a", 2).addField("gone", 1);
         cell.growField("a", 1);
         EXPECT_EQ(cell.children(), (Children{{"a", 1}}));
         cell.growField("a", 2);
         EXPECT_EQ(cell.children(), (Children{{"a", 2}}));
         // The regrown cell is unmarked: a marked one would throw here instead of returning an
         // empty list.
         EXPECT_EQ(cell("a", 1).children(), Children{});
         Tree& marked = root("y", 0);
         // Unlike addField, growField leaves the mark of the node it is called on in place.
         marked.growField("b", 2);
         EXPECT_EQ(marked.flags(), Tree::kPlaceholder);
       }},
      {"fields are in natural order and leading zeros address one field",
       [](Tree& root) {
         // Thirty digits do not fit in 64 bits, so the order must come from the digits themselves.
         // A 1 with 29 zeros sorts before 30 nines, and the 31-digit run comes last.
         const std::string longRun(30, '9');
         for (const char* name : {"dev10", "dev2", "dev1", "x1"}) {
           root.addField(name, 1);
         }
         root.addField("n" + longRun, 1);
         root.addField("n1" + std::string(29, '0'), 1);
         root.addField("n" + longRun + "0", 1);
         // Both names compare equal, so x01 finds the existing field and the list below still
         // shows a single x1 with one cell.
         EXPECT_EQ(&root("x01", 0), &root("x1", 0));
         EXPECT_EQ(root.children(),
                   (Children{{"dev1", 1},
                             {"dev2", 1},
                             {"dev10", 1},
                             {"n1" + std::string(29, '0'), 1},
                             {"n" + longRun, 1},
                             {"n" + longRun + "0", 1},
                             {"x1", 1}}));
       }},
      {"get_value on a marked node, without value and without chunks fails",
       [](Tree& root) {
         Tree& cell = root("a", 0);
         EXPECT_EQ(messageOf<Exception>([&] { cell.get_value(); }), kMissing);
         // addField creates an unmarked cell, so the failure changes from a missing branch to an
         // empty field.
         root.addField("b", 1);
         EXPECT_EQ(messageOf<Exception>([&] { root("b", 0).get_value(); }), kEmpty);
         // A value without chunks clears the mark but leaves nothing to read, which moves this
         // cell from the first error to the second.
         cell.setValue(makeValue<TypeParam>(false));
         EXPECT_EQ(messageOf<Exception>([&] { cell.get_value(); }), kEmpty);
         cell.setValue(makeValue<TypeParam>(true));
         EXPECT_EQ(cell.get_value()->chunkCount(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree root;
    EXPECT_EQ(root.name(), "root");
    c.run(root);
  }
}

TYPED_TEST(MattreeTest, ErrorsCarryTheGeneralCode) {
  Mattree<TypeParam> root;
  try {
    root("a", 0).children();
    FAIL() << "children on a marked cell did not throw";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), result::error);
  }
}

// Under ASan's leak check this shows that every cell of a deep tree is freed;
// the weak references show that the stored values are released.
TEST(MattreeDestructionTest, DeepTreeReleasesEveryCellAndValue) {
  std::vector<std::weak_ptr<QvNode>> values;
  {
    // The root lives in an inner scope so that the whole tree is destroyed before the weak
    // references are examined.
    Mattree<std::shared_ptr<QvNode>> root;
    Mattree<std::shared_ptr<QvNode>>* node = &root;
    for (int level = 0; level < 2000; ++level) {
      // Index 1 creates two cells per level and the walk goes on through the second, so 2000
      // levels make 4000 cells below the root.
      node = &(*node)("level", 1);
      auto value = std::make_shared<qvData<CoreDouble>>(false, CoreDouble(level));
      values.push_back(value);
      node->setValue(std::move(value));
    }
  }
  for (const auto& value : values) {
    EXPECT_TRUE(value.expired());
  }
}

}  // namespace
}  // namespace qvn
