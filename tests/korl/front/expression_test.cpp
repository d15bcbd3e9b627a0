/*
 * Checks the helper functions around Expression against literal tables and texts: combining types
 * and kinds, naming ids, copying trees and dumping them. The combining tests run through each pair
 * of operands, so a changed rule shows up as one named pair. The tree tests take their input from
 * test::parseProgram and compare dumpSyntaxTree output, which ties them to the tree shapes the
 * parser builds.
 */
#include <gtest/gtest.h>

#include <string>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/front/expression.hpp"
#include "korl/front/parse_program.hpp"

namespace qvn::korl {
namespace {

// The order of the operands matters: string with const gives string (row 3, column 4), but const
// with string gives wave (row 4, column 3).
TEST(ExpressionTest, CombineVarTypesTable) {
  // Rows: first operand, columns: second; notype void var string const wave cvar.
  const char* const table[7][7] = {
      {"notype", "void", "var", "string", "const", "wave", "cvar"},
      {"void", "void", "var", "string", "var", "wave", "var"},
      {"var", "void", "var", "string", "var", "wave", "var"},
      {"string", "void", "var", "string", "string", "wave", "string"},
      {"const", "void", "var", "wave", "const", "wave", "cvar"},
      {"wave", "void", "var", "wave", "wave", "wave", "wave"},
      {"cvar", "void", "var", "wave", "cvar", "wave", "cvar"},
  };
  for (int first = 0; first < 7; ++first) {
    for (int second = 0; second < 7; ++second) {
      EXPECT_EQ(varTypeToString(combineVarTypes(first, second)), table[first][second])
          << first << " with " << second;
    }
  }
  // Valid ids run from 0 to 6. An id outside that range on either side throws, and the message
  // names it notype, so 7 with 2 reads "notype and var".
  for (const auto& [first, second, text] :
       {std::make_tuple(7, 2, "can't combine variables of type notype and var"),
        std::make_tuple(2, -1, "can't combine variables of type var and notype")}) {
    try {
      combineVarTypes(first, second);
      // Without this line a call that failed to throw would pass unnoticed.
      ADD_FAILURE() << first << " " << second;
    } catch (const VarTypeException& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// none leaves the other kind as it is and arg wins over everything, while vect with vect falls
// back to none, not vect.
TEST(ExpressionTest, CombineValueKinds) {
  // none 0, bool 1, arg 2, vect 3.
  const int table[4][4] = {{0, 1, 2, 3}, {1, 1, 2, 1}, {2, 2, 2, 2}, {3, 1, 2, 0}};
  for (int first = 0; first < 4; ++first) {
    for (int second = 0; second < 4; ++second) {
      EXPECT_EQ(combineValueKinds(first, second), table[first][second])
          << first << " with " << second;
    }
  }
}

// Var types and value kinds answer with the name of their id 0 for an unknown id, whereas the
// other three lookups answer with an empty string.
TEST(ExpressionTest, NamesOutsideTheTables) {
  EXPECT_EQ(expressionKindToString(13), "");
  EXPECT_EQ(expressionKindToString(-1), "");
  EXPECT_EQ(commandKindToString(17), "");
  EXPECT_EQ(operatorToString(21), "");
  EXPECT_EQ(operatorToString(22), "");
  EXPECT_EQ(varTypeToString(7), "notype");
  EXPECT_EQ(varTypeToString(6), "cvar");
  EXPECT_EQ(valueKindToString(4), "none");
  EXPECT_EQ(valueKindToString(3), "vect");
}

TEST(ExpressionTest, CopiesAreDeepAndIndependent) {
  test::ParsedProgram parsed = test::parseProgram("a[i] += f(1, \"s\");\nfor (;;) {}");
  ASSERT_EQ(parsed.result, 0);
  const std::shared_ptr<Expression> copy = copyExpressionTree(parsed.root);
  // A fresh parse serves as the reference, which shows that copying left the original tree
  // unchanged.
  EXPECT_EQ(test::parseProgram("a[i] += f(1, \"s\");\nfor (;;) {}").dump(), parsed.dump());
  std::ostringstream copied;
  dumpSyntaxTree(copy.get(), "", copied);
  EXPECT_EQ(copied.str(), parsed.dump());
  // The shared children of the compound assignment are separate in the copy.
  const Expression& assignment = *copy->children[0];
  EXPECT_NE(assignment.children[0]->children[0],
            assignment.children[1]->children[0]->children[0]);
  // Writing through the copy must not reach the parsed tree, whose node still reads "a" below.
  assignment.children[0]->children[0]->text = "changed";
  EXPECT_EQ(parsed.root->children[0]->children[0]->children[0]->text, "a");
  EXPECT_EQ(copyExpressionTree(nullptr), nullptr);
}

TEST(ExpressionTest, DumpPrefixesEveryChildLine) {
  test::ParsedProgram parsed = test::parseProgram("x = 1;");
  std::ostringstream out;
  dumpSyntaxTree(parsed.root.get(), "> ", out);
  EXPECT_EQ(out.str(),
            "eOPERATOR (=)  (line: 1)\n"
            "> |-eVARIABLE = x [IN]  (line: 1)\n"
            "> `-eVALUE = 1 (VALUE)  (line: 1)\n");
  std::ostringstream null;
  // A null root prints the same word that stands for a null child inside a tree.
  dumpSyntaxTree(nullptr, "", null);
  EXPECT_EQ(null.str(), "NULL\n");
}

}  // namespace
}  // namespace qvn::korl
