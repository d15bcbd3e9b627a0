/*
 * Runs whole programs through test::parseProgram and checks what comes back: the first report for
 * faulty text, silence for accepted text, the exact tree, and the behaviour at the nesting limit.
 * Trees are mostly compared as dump text, which fixes kinds, order, directions and lines in one
 * go. Facts the dump does not show, such as two parents sharing one child, are read from the
 * nodes. The expected dumps and messages follow the grammar closely, so a change to its rules is
 * likely to alter them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korl/front/parse_program.hpp"

namespace qvn::korl {
namespace {

using test::parseProgram;
using Message = std::pair<int, std::string>;

// Each case gives the line and text of the first report only. Later reports are not compared.
TEST(KorlParserTest, SyntaxErrors) {
  struct Case {
    std::string source;
    int line;
    std::string message;
  };
  // The expected tokens are listed in the cases where just one or two would do: after "x = 1" only
  // ';' fits. After "var x =" many tokens could follow, and the message stops at the unexpected
  // one.
  const Case cases[] = {
      {"x = 1", 1, "syntax error, unexpected $end, expecting ';'"},
      {"var x = ;", 1, "syntax error, unexpected ';'"},
      {"var x = 1 var y;", 1, "syntax error, unexpected KW_VAR, expecting ',' or ';'"},
      {"a.b = 1;", 1, "syntax error, unexpected $undefined, expecting ';'"},
      {"x = (1;", 1, "syntax error, unexpected ';', expecting ')'"},
      {"x = a ? b;", 1, "syntax error, unexpected ';', expecting ':'"},
      {"else x;", 1, "syntax error, unexpected KW_ELSE, expecting $end"},
      {"while x < 3 {}", 1, "syntax error, unexpected IDENTIFIER, expecting '('"},
      {"var 1x;", 1, "syntax error, unexpected CONSTANT, expecting IDENTIFIER"},
      {"void f(var a, b) {}", 1, "syntax error, unexpected IDENTIFIER"},
      {"var f(x);", 1, "syntax error, unexpected IDENTIFIER"},
      {"x = 1, 2;", 1, "syntax error, unexpected ',', expecting ';'"},
      {"return 1, 2;", 1, "syntax error, unexpected ',', expecting ';'"},
      {"void f() { x = 1;", 1, "syntax error, unexpected $end"},
      {"x = 1;\ny = 2;\n\nz = ) ;", 4, "syntax error, unexpected ')'"},
      {"var s = \"never closed;\n", 1, "Unexpected character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const test::ParsedProgram parsed = parseProgram(c.source);
    // This has to be an ASSERT, since front() on an empty vector is undefined. It also leaves the
    // whole test, so the cases after a failing one do not run.
    ASSERT_FALSE(parsed.messages.empty());
    // For the string that is never closed, the first report comes from the scanner, ahead of
    // anything the parser has to say about the tokens that follow.
    EXPECT_EQ(parsed.messages.front(), Message(c.line, c.message));
    EXPECT_TRUE(parsed.error);
    EXPECT_EQ(parsed.root, nullptr);
  }
}

// Acceptance is a matter of grammar alone: names such as f, a and y are used without being
// declared, and "x++ ++;" passes.
TEST(KorlParserTest, AcceptedPrograms) {
  for (const char* source : {"", "// only a comment\n/* and a block */", "void f(var) {}",
                             "var a[] = 1;", "var x[2][3];", "f(a)(b);", "x++ ++;",
                             "if (a) if (b) c; else d;", "for (var i = 0; i < 3; i++) {}",
                             "for (;;) ;", "do x; while (y);", "repeat (3) { a; }"}) {
    SCOPED_TRACE(source);
    const test::ParsedProgram parsed = parseProgram(source);
    EXPECT_EQ(parsed.result, 0);
    EXPECT_FALSE(parsed.error);
    // The flag and the messages are checked besides the result, because a scanner report travels
    // through the handler and not through the return code.
    EXPECT_TRUE(parsed.messages.empty());
  }
  // A program without statements succeeds with a null root, so a result of 0 does not promise a
  // tree.
  EXPECT_EQ(parseProgram("").root, nullptr);
  EXPECT_EQ(parseProgram("/* x */").root, nullptr);
}

// Whole dumps of small programs written for these cases.
TEST(KorlParserTest, TreeShapes) {
  // The cases also fix how operators group: "a - b - c" nests to the left, "x = y = z" to the
  // right, and an else goes with the nearer if.
  struct Case {
    std::string source;
    // A statement list on the left takes in what follows, while one on the right stays a child: "{
    // a; b; } c;" gives three children, but "c; { a; b; }" gives two. After a declaration the
    // statements form a list of their own, as in "var a; x = 1; y;".
    std::string dump;
  };
  const Case cases[] = {
      {"var x = 1;",
       "eOPERATOR (=)  (line: 1)\n"
       "|-eVARIABLE = x [IN]  (line: 1)\n"
       "`-eVALUE = 1 (VALUE)  (line: 1)\n"},
      {"x = y = z;",
       "eOPERATOR (=)  (line: 1)\n"
       "|-eVARIABLE = x [IN]  (line: 1)\n"
       "`-eOPERATOR (=)  (line: 1)\n"
       "  |-eVARIABLE = y [IN]  (line: 1)\n"
       "  `-eVARIABLE = z [INOUT]  (line: 1)\n"},
      {"a - b - c;",
       "eOPERATOR (-)  (line: 1)\n"
       "|-eOPERATOR (-)  (line: 1)\n"
       "| |-eVARIABLE = a [INOUT]  (line: 1)\n"
       "| `-eVARIABLE = b [INOUT]  (line: 1)\n"
       "`-eVARIABLE = c [INOUT]  (line: 1)\n"},
      {"a[i] += 1;",
       "eOPERATOR (=)  (line: 1)\n"
       "|-eARRAY  (line: 1)\n"
       "| |-eVARIABLE = a [INOUT]  (line: 1)\n"
       "| `-eVARIABLE = i [INOUT]  (line: 1)\n"
       "`-eOPERATOR (+)  (line: 1)\n"
       "  |-eARRAY  (line: 1)\n"
       "  | |-eVARIABLE = a [INOUT]  (line: 1)\n"
       "  | `-eVARIABLE = i [INOUT]  (line: 1)\n"
       "  `-eVALUE = 1 (VALUE)  (line: 1)\n"},
      {"var a, b = 2;",
       "eDECLLIST  (line: 1)\n"
       "|-eVARIABLE = a (var) [INOUT]  (line: 1)\n"
       "`-eOPERATOR (=)  (line: 1)\n"
       "  |-eVARIABLE = b [IN]  (line: 1)\n"
       "  `-eVALUE = 2 (VALUE)  (line: 1)\n"},
      {"{ a; b; } c;",
       "eSTMTLIST  (line: 1)\n"
       "|-eVARIABLE = a [INOUT]  (line: 1)\n"
       "|-eVARIABLE = b [INOUT]  (line: 1)\n"
       "`-eVARIABLE = c [INOUT]  (line: 1)\n"},
      {"c; { a; b; }",
       "eSTMTLIST  (line: 1)\n"
       "|-eVARIABLE = c [INOUT]  (line: 1)\n"
       "`-eSTMTLIST  (line: 1)\n"
       "  |-eVARIABLE = a [INOUT]  (line: 1)\n"
       "  `-eVARIABLE = b [INOUT]  (line: 1)\n"},
      {"switch (x) {\ncase 1: a;\nb;\ndefault:\n}",
       "eCOMMAND (eSWITCH)  (line: 5)\n"
       "|-eVARIABLE = x [INOUT]  (line: 1)\n"
       "`-eSTMTLIST  (line: 3)\n"
       "  |-eCOMMAND (eCASE)  (line: 1)\n"
       "  | |-eVALUE = 1 (VALUE)  (line: 2)\n"
       "  | `-eVARIABLE = a [INOUT]  (line: 2)\n"
       "  |-eVARIABLE = b [INOUT]  (line: 3)\n"
       "  `-eCOMMAND (eCASE)  (line: 5)\n"
       "    |-NULL\n"
       "    `-NULL\n"},
      {"while (1) {\n  break;\n}\n",
       "eCOMMAND (eWHILE)  (line: 3)\n"
       "|-eVALUE = 1 (VALUE)  (line: 1)\n"
       "`-eCOMMAND (eBREAK)????  (line: 2)\n"},
      {"f();\n-x;\ny++;\n++z;",
       "eSTMTLIST  (line: 2)\n"
       "|-eFUNCTIONCALL  (line: 1)\n"
       "| |-eVARIABLE = f [INOUT]  (line: 1)\n"
       "| `-NULL\n"
       "|-eCOMMAND (eNEG)  (line: 2)\n"
       "| `-eVARIABLE = x [INOUT]  (line: 2)\n"
       "|-eOPERATOR (++)  (line: 3)\n"
       "| |-eVARIABLE = y [INOUT]  (line: 3)\n"
       "| `-NULL\n"
       "`-eOPERATOR (++)  (line: 4)\n"
       "  |-NULL\n"
       "  `-eVARIABLE = z [INOUT]  (line: 4)\n"},
      {"const c = 2;\nvoid f(var a, wave w) {\n  return;\n}\n",
       "eSTMTLIST  (line: 4)\n"
       "|-eOPERATOR (=)  (line: 1)\n"
       "| |-eVARIABLE = c [IN]  (line: 1)\n"
       "| `-eVALUE = 2 (VALUE)  (line: 1)\n"
       "`-eFUNCTION  (line: 4)\n"
       "  |-eFUNCTIONCALL  (line: 2)\n"
       "  | `-eVARIABLE = f [INOUT]  (line: 2)\n"
       "  |-ePARAMLIST  (line: 2)\n"
       "  | |-eVARIABLE = a (var) [INOUT]  (line: 2)\n"
       "  | `-eVARIABLE = w (wave) [INOUT]  (line: 2)\n"
       "  |-eCOMMAND (eRETURN)????  (line: 3)\n"
       "  `-eVARIABLETYPE = void  (line: 2)\n"},
      {"if (a) if (b) c; else d;",
       "eCOMMAND (eIF)  (line: 1)\n"
       "|-eVARIABLE = a [INOUT]  (line: 1)\n"
       "`-eCOMMAND (eIFELSE)  (line: 1)\n"
       "  |-eVARIABLE = b [INOUT]  (line: 1)\n"
       "  |-eVARIABLE = c [INOUT]  (line: 1)\n"
       "  `-eVARIABLE = d [INOUT]  (line: 1)\n"},
      {"var a; x = 1; y;",
       "eSTMTLIST  (line: 1)\n"
       "|-eVARIABLE = a (var) [INOUT]  (line: 1)\n"
       "`-eSTMTLIST  (line: 1)\n"
       "  |-eOPERATOR (=)  (line: 1)\n"
       "  | |-eVARIABLE = x [IN]  (line: 1)\n"
       "  | `-eVALUE = 1 (VALUE)  (line: 1)\n"
       "  `-eVARIABLE = y [INOUT]  (line: 1)\n"},
      {"x; y; var a;",
       "eSTMTLIST  (line: 1)\n"
       "|-eVARIABLE = x [INOUT]  (line: 1)\n"
       "|-eVARIABLE = y [INOUT]  (line: 1)\n"
       "`-eVARIABLE = a (var) [INOUT]  (line: 1)\n"},
      {"s = \"a\\\"b\";",
       "eOPERATOR (=)  (line: 1)\n"
       "|-eVARIABLE = s [IN]  (line: 1)\n"
       "`-eVALUE = \"a\\\"b\" (STRING)  (line: 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const test::ParsedProgram parsed = parseProgram(c.source);
    ASSERT_EQ(parsed.result, 0);
    // The whole text is compared, so an extra child or a changed line number fails the case as
    // well.
    EXPECT_EQ(parsed.dump(), c.dump);
  }
}

// "a[i] += 1" is built as a[i] = a[i] + 1 with two eARRAY nodes over the same two children. The
// dump prints both subtrees in full and cannot tell shared children from equal ones, so the
// pointers are compared. A change made to a child through one parent is seen through the other.
TEST(KorlParserTest, CompoundAssignmentSharesTheTargetsChildren) {
  const test::ParsedProgram parsed = parseProgram("a[i] += 1;");
  ASSERT_NE(parsed.root, nullptr);
  const Expression& copy = *parsed.root->children[0];
  const Expression& inner = *parsed.root->children[1]->children[0];
  EXPECT_EQ(copy.children[0], inner.children[0]);
  EXPECT_EQ(copy.children[1], inner.children[1]);
  // IN is what the dumps show on the target of a plain assignment. Here it sits on the operand
  // inside the '+', while the node directly under '=' has INOUT.
  EXPECT_EQ(copy.direction, INOUT);
  EXPECT_EQ(copy.valueClass, 0);
  EXPECT_EQ(inner.direction, IN);
  EXPECT_EQ(inner.valueClass, 1);
  // The declaration type lands on the "=" node, not on its variable.
  const test::ParsedProgram declared = parseProgram("var a = 1;");
  // Without an initialiser the type does sit on the variable: in the dump of "var a, b = 2;" a
  // shows (var) and b does not.
  EXPECT_EQ(declared.root->varType, var_type::var);
  EXPECT_EQ(declared.root->children[0]->varType, var_type::notype);
}

// The parser's stack is limited: 9995 open parentheses overrun it, while the 9990 minus signs of
// the next test still fit. Both counts lie close to the limit, so a grammar rule that needs more
// stack per level can tip either test.
TEST(KorlParserTest, NestingBeyondTheStackIsMemoryExhausted) {
  const test::ParsedProgram parsed =
      parseProgram("x = " + std::string(9995, '(') + "1" + std::string(9995, ')') + ";");
  // 2 sets this failure apart from the -1 that parseProgram leaves when the scanner cannot be set
  // up.
  EXPECT_EQ(parsed.result, 2);
  ASSERT_FALSE(parsed.messages.empty());
  EXPECT_EQ(parsed.messages.back(), Message(1, "memory exhausted"));
  EXPECT_EQ(parsed.root, nullptr);
}

// Any recursion in copying, dumping or destroying would go as deep as this tree, and running out
// of stack there would end the test program instead of failing one expectation.
TEST(KorlParserTest, DeepUnaryChainsParseDumpCopyAndDrop) {
  const std::size_t depth = 9990;
  std::string source = "x = ";
  for (std::size_t i = 0; i < depth; ++i) {
    // The blank keeps neighbouring minus signs from being read as one operator.
    source += "- ";
  }
  source += "1;";
  test::ParsedProgram parsed = parseProgram(source);
  ASSERT_EQ(parsed.result, 0);
  std::shared_ptr<Expression> copy = copyExpressionTree(parsed.root);
  std::size_t levels = 0;
  // children[1] is the right side of the "=". Each minus is an eCOMMAND with its operand as first
  // child, so the walk stops at the constant 1 after 9990 levels.
  for (const Expression* node = copy->children[1].get(); node->kind == eCOMMAND;
       node = node->children[0].get()) {
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  std::ostringstream dumped;
  dumpSyntaxTree(parsed.root.get(), "", dumped);
  const std::string text = dumped.str();
  // One line for each minus plus the "=", the x and the 1 make 9993.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(depth + 3));
  // The copy shares no nodes with the original, so each of these two resets takes down a full
  // chain by itself.
  parsed.root.reset();
  copy.reset();
}

}  // namespace
}  // namespace qvn::korl
