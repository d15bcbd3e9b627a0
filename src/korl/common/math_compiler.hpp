#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvn::korl {

// The mathematical functions a program may call on compile-time numbers:
// scalar ones of one argument (angles in radians) and list ones of any
// number (pow of exactly two). Immutable after construction.
class MathCompiler {
 public:
  MathCompiler();

  // Whether the name is a function that takes that many arguments (any
  // number with anyCount).
  bool hasFunction(const std::string& name, std::size_t argumentCount, bool anyCount) const;

  // The function's result; infinite and NaN results are returned as they
  // are. MathCompilerException with the catalogue's text for an unknown
  // name, a wrong argument count and an argument outside a function's
  // domain.
  double evaluate(const std::string& name, const std::vector<double>& arguments) const;

 private:
  std::map<std::string, std::function<double(double)>> scalarFunctions_;
  std::map<std::string, std::function<double(const std::vector<double>&)>> listFunctions_;
};

}  // namespace qvn::korl
