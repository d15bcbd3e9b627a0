// Reads MAT files with the library's reader for tests/python/test_mat_reader.py:
//   qvn_mat_read <file>...
// prints "== <file>" and then the lines of tests/save/mat/mat_describe.hpp,
// or "!! <message>" when the file cannot be read.

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "save/mat/mat_describe.hpp"

namespace {

std::vector<std::string> describeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  const std::string bytes = content.str();
  if (!file || bytes.size() < 128) {
    throw std::runtime_error("cannot read a MAT header from '" + path + "'");
  }
  qvn::MATInput in(bytes.data() + 128, bytes.size() - 128, 128);
  const std::vector<qvn::MATElement> variables = qvn::test::readAllElements(in);
  for (const qvn::MATElement& v : variables) {
    if (v == nullptr || v->tag.type != qvn::mat::miMATRIX) {
      throw std::runtime_error("a top-level element is no matrix");
    }
  }
  qvn::test::MatDescriber describer;
  describer.describeVariables(variables);
  return describer.lines;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::cout << "== " << argv[i] << "\n";
    try {
      for (const std::string& line : describeFile(argv[i])) {
        std::cout << line << "\n";
      }
    } catch (const std::exception& e) {
      std::cout << "!! " << e.what() << "\n";
    }
  }
  return 0;
}
