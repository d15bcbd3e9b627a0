/*
 * Evaluates named mathematical functions on numbers known at compile time. The constructor wraps
 * each row of the scalar table in a closure that checks the range, and registers the list
 * functions in a second map. evaluate searches the scalar map first, then the list map, and
 * reports failures with numbered catalogue texts; hasFunction asks the same maps without computing
 * anything.
 */
#include "korl/common/math_compiler.hpp"

#include <cmath>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

using Scalar = double (*)(double);

// A scalar function with the range its argument must lie in (ordered
// comparisons, so NaN passes).
struct ScalarRow {
  const char* name;
  Scalar function;
  bool (*outsideDomain)(double);
};

bool anywhere(double) { return false; }
bool outsideUnit(double x) { return x > 1 || x < -1; }
bool belowOne(double x) { return x < 1; }
bool outsideOpenUnit(double x) { return x >= 1 || x <= -1; }
// Zero is not negative, so a logarithm of 0 passes the check and returns minus infinity instead of
// throwing.
bool negative(double x) { return x < 0; }

double absolute(double x) { return std::fabs(x); }
double naturalLog(double x) { return std::log(x); }
double binaryLog(double x) { return std::log(x) / std::log(2.0); }
double decimalLog(double x) { return std::log10(x); }
// Takes the sign bit alone, so the result is never 0: 0.0 gives 1 and -0.0 gives -1.
double sign(double x) { return std::copysign(1.0, x); }

// The name log means the decimal logarithm, the same as log10; the natural one is ln. round takes
// halves away from zero, so -2.5 gives -3.
const ScalarRow kScalarFunctions[] = {
    {"abs", absolute, anywhere},
    {"acos", [](double x) { return std::acos(x); }, outsideUnit},
    {"acosh", [](double x) { return std::acosh(x); }, belowOne},
    {"asin", [](double x) { return std::asin(x); }, outsideUnit},
    {"asinh", [](double x) { return std::asinh(x); }, anywhere},
    {"atan", [](double x) { return std::atan(x); }, anywhere},
    {"atanh", [](double x) { return std::atanh(x); }, outsideOpenUnit},
    {"cos", [](double x) { return std::cos(x); }, anywhere},
    {"cosh", [](double x) { return std::cosh(x); }, anywhere},
    {"exp", [](double x) { return std::exp(x); }, anywhere},
    {"ln", naturalLog, negative},
    {"log", decimalLog, negative},
    {"log2", binaryLog, negative},
    {"log10", decimalLog, negative},
    {"sign", sign, anywhere},
    {"sin", [](double x) { return std::sin(x); }, anywhere},
    {"sinh", [](double x) { return std::sinh(x); }, anywhere},
    {"sqrt", [](double x) { return std::sqrt(x); }, anywhere},
    {"tan", [](double x) { return std::tan(x); }, anywhere},
    {"tanh", [](double x) { return std::tanh(x); }, anywhere},
    {"ceil", [](double x) { return std::ceil(x); }, anywhere},
    {"round", [](double x) { return std::round(x); }, anywhere},
    {"floor", [](double x) { return std::floor(x); }, anywhere},
};

double sum(const std::vector<double>& v) {
  double total = 0.0;
  for (double x : v) {
    total += x;
  }
  return total;
}

// An empty list divides 0.0 by 0.0 and gives NaN.
double average(const std::vector<double>& v) { return sum(v) / static_cast<double>(v.size()); }

// The first element that no later one beats.
template <typename Beats>
double firstBest(const std::vector<double>& v, Beats beats) {
  // at() makes an empty list fail with std::out_of_range instead of reading past the end.
  double best = v.at(0);
  for (double x : v) {
    // Comparisons with NaN are false, so a NaN after the first element is skipped, while one in
    // first place stays the result.
    if (beats(x, best)) {
      best = x;
    }
  }
  return best;
}

double power(const std::vector<double>& v) {
  // evaluate hands over lists of any length, so the count has to be checked here before v[0] and
  // v[1] are read.
  if (v.size() != 2) {
    throw MathCompilerException(ErrorMessages::format(134, "pow"));
  }
  return std::pow(v[0], v[1]);
}

}  // namespace

MathCompiler::MathCompiler() {
  for (const ScalarRow& row : kScalarFunctions) {
    const std::string name = row.name;
    // The closure owns copies of the row and the name, so it does not depend on the loop's
    // variables, which are gone when it runs.
    scalarFunctions_.emplace(name, [row, name](double x) {
      if (row.outsideDomain(x)) {
        throw MathCompilerException(ErrorMessages::format(132, name));
      }
      return row.function(x);
    });
  }
  listFunctions_.emplace("avg", average);
  listFunctions_.emplace(
      "max", [](const std::vector<double>& v) { return firstBest(v, std::greater<double>()); });
  listFunctions_.emplace(
      "min", [](const std::vector<double>& v) { return firstBest(v, std::less<double>()); });
  listFunctions_.emplace("pow", power);
  listFunctions_.emplace("sum", sum);
}

bool MathCompiler::hasFunction(const std::string& name, std::size_t argumentCount,
                               bool anyCount) const {
  if (scalarFunctions_.count(name) != 0) {
    return anyCount || argumentCount == 1;
  }
  if (listFunctions_.count(name) != 0) {
    // A list function needs at least one argument; the exact count that pow wants is enforced only
    // when it is evaluated.
    return anyCount || argumentCount != 0;
  }
  return false;
}

double MathCompiler::evaluate(const std::string& name,
                              const std::vector<double>& arguments) const {
  const auto scalar = scalarFunctions_.find(name);
  if (scalar != scalarFunctions_.end()) {
    // Must come before arguments[0] is read, which is not bounds-checked.
    if (arguments.size() != 1) {
      throw MathCompilerException(ErrorMessages::format(133, name));
    }
    return scalar->second(arguments[0]);
  }
  const auto list = listFunctions_.find(name);
  if (list == listFunctions_.end()) {
    throw MathCompilerException(ErrorMessages::format(211, name));
  }
  return list->second(arguments);
}

}  // namespace qvn::korl
