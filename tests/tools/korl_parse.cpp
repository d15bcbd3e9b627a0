// Prints the syntax tree of the Korl program on standard input, or its
// messages ("line: text") with exit status 1.
#include <iostream>
#include <iterator>
#include <string>

#include "korl/front/parse_program.hpp"

int main() {
  const std::string source((std::istreambuf_iterator<char>(std::cin)),
                           std::istreambuf_iterator<char>());
  const qvn::korl::test::ParsedProgram parsed = qvn::korl::test::parseProgram(source);
  if (parsed.result != 0 || parsed.error) {
    for (const auto& [line, text] : parsed.messages) {
      std::cout << line << ": " << text << "\n";
    }
    return 1;
  }
  std::cout << parsed.dump();
  return 0;
}
