/*
 * Checks the evaluator for named math functions on lists of doubles. One table pins results, a
 * second pins the exact text of each failure by way of a helper that turns the exception into a
 * string, and the last test asks which names and argument counts are recognised before evaluation.
 * The evaluator is const in all of them, so one object serves a whole table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/math_compiler.hpp"

namespace qvn::korl {
namespace {

// Gives a fixed text when evaluate returns normally, so a missing exception shows as a plain text
// difference. Exceptions of other classes are not caught and fail the calling test.
std::string failureText(const MathCompiler& math, const std::string& name,
                        const std::vector<double>& arguments) {
  try {
    math.evaluate(name, arguments);
  } catch (const MathCompilerException& e) {
    return e.what();
  }
  return "no failure";
}

TEST(MathCompilerTest, Results) {
  const MathCompiler math;
  struct Case {
    const char* name;
    std::vector<double> arguments;
    double result;
  };
  // Here log is base ten like log10, and ln is the natural logarithm. Halves round away from zero,
  // so -2.5 gives -3, and sign goes by the sign bit, which makes -0.0 negative and 0.0 positive.
  const Case cases[] = {
      {"log", {100}, 2.0},          {"log10", {1000}, 3.0},     {"ln", {std::exp(2.0)}, 2.0},
      {"log2", {8}, 3.0},           {"acos", {1}, 0.0},         {"acosh", {1}, 0.0},
      {"asin", {-1}, -M_PI / 2},    {"atanh", {0.5}, std::atanh(0.5)},
      {"sign", {0.0}, 1.0},         {"sign", {-0.0}, -1.0},     {"sign", {-3}, -1.0},
      {"round", {2.5}, 3.0},        {"round", {-2.5}, -3.0},    {"ceil", {-1.5}, -1.0},
      {"floor", {-1.5}, -2.0},      {"abs", {-4}, 4.0},         {"exp", {0}, 1.0},
      {"max", {3, 7, 7}, 7.0},      {"min", {2}, 2.0},          {"min", {4, -1, 3}, -1.0},
      {"avg", {1, 2}, 1.5},         {"sum", {0.1, 0.2}, 0.1 + 0.2},
      {"pow", {2, 10}, 1024.0},
  };
  for (const Case& c : cases) {
    // Allows a difference of four units in the last place, since library functions need not be
    // exact to the last bit.
    EXPECT_DOUBLE_EQ(math.evaluate(c.name, c.arguments), c.result) << c.name;
  }
  EXPECT_NEAR(math.evaluate("ln", {100}), 4.605170185988091, 1e-12);
  // Zero is accepted and gives the limit, while log of -1 throws in the next test. A negative sqrt
  // does not throw either but gives NaN, and NaN arguments come back as NaN.
  EXPECT_EQ(math.evaluate("log", {0}), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(math.evaluate("sqrt", {-4})));
  EXPECT_TRUE(std::isnan(math.evaluate("log", {std::nan("")})));
  EXPECT_TRUE(std::isnan(math.evaluate("acos", {std::nan("")})));
  // sign keeps the sign bit of zero.
  EXPECT_TRUE(std::signbit(math.evaluate("sign", {-0.0})));
}

TEST(MathCompilerTest, Failures) {
  const MathCompiler math;
  struct Case {
    const char* name;
    std::vector<double> arguments;
    const char* text;
  };
  // The domain cases sit at or just past the edges: acos accepts 1 but not 1.0000001, a logarithm
  // refuses even -1e-300, and atanh excludes both 1 and -1, where it would be infinite. Wrong
  // argument counts and unknown names are reported through the same exception class.
  const Case cases[] = {
      {"log", {-1}, "log: invalid argument"},
      {"log2", {-1e-300}, "log2: invalid argument"},
      {"ln", {-1}, "ln: invalid argument"},
      {"acos", {1.0000001}, "acos: invalid argument"},
      {"asin", {-1.5}, "asin: invalid argument"},
      {"atanh", {1}, "atanh: invalid argument"},
      {"atanh", {-1}, "atanh: invalid argument"},
      {"acosh", {0.5}, "acosh: invalid argument"},
      {"sin", {1, 2}, "function 'sin' accepts a single argument"},
      {"sin", {}, "function 'sin' accepts a single argument"},
      {"pow", {2}, "function 'pow' accepts exactly two arguments"},
      {"pow", {1, 2, 3}, "function 'pow' accepts exactly two arguments"},
      {"cube", {2}, "calling unknown function 'cube'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureText(math, c.name, c.arguments), c.text) << c.name;
  }
}

TEST(MathCompilerTest, WhichNamesAndCountsAreFunctions) {
  const MathCompiler math;
  const char* const scalars[] = {"abs",  "acos", "acosh", "asin", "asinh", "atan",
                                 "atanh", "cos", "cosh",  "exp",  "ln",    "log",
                                 "log2", "log10", "sign", "sin",  "sinh",  "sqrt",
                                 "tan",  "tanh", "ceil",  "round", "floor"};
  // With the last argument false the count must be exactly one; with true the count is ignored, so
  // even 0 is accepted.
  for (const char* name : scalars) {
    EXPECT_TRUE(math.hasFunction(name, 1, false)) << name;
    EXPECT_FALSE(math.hasFunction(name, 2, false)) << name;
    EXPECT_FALSE(math.hasFunction(name, 0, false)) << name;
    EXPECT_TRUE(math.hasFunction(name, 0, true)) << name;
  }
  // These are recognised with one argument as well as with five. That includes pow, whose need for
  // exactly two is enforced by evaluate, so a true result here does not promise that evaluate will
  // accept the count.
  for (const char* name : {"avg", "max", "min", "pow", "sum"}) {
    EXPECT_TRUE(math.hasFunction(name, 1, false)) << name;
    EXPECT_TRUE(math.hasFunction(name, 5, false)) << name;
    EXPECT_FALSE(math.hasFunction(name, 0, false)) << name;
    EXPECT_TRUE(math.hasFunction(name, 0, true)) << name;
  }
  // Names are case sensitive, and ignoring the count does not make an unknown or empty name valid.
  EXPECT_FALSE(math.hasFunction("Sin", 1, false));
  EXPECT_FALSE(math.hasFunction("cube", 1, true));
  EXPECT_FALSE(math.hasFunction("", 0, true));
}

}  // namespace
}  // namespace qvn::korl
