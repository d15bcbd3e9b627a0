// Compiles the Korl program on standard input for the device type named by
// the first argument ("lineComments", "timingAnalysis" or "timingJson" may
// follow) and prints the messages, then "--- listing" and the program's
// commands before the back end; "timingJson" also runs the timing analysis
// and prints "--- timing" and the flow graph's JSON text. Exit status 1
// after a CompilerException, whose text is printed as "reject <text>".
#include <iostream>
#include <iterator>
#include <string>

#include "korl/eval/compile_run.hpp"

int main(int argc, char** argv) {
  using namespace qvn::korl::test;
  CompileSetup setup;
  try {
    if (argc > 1) setup.device = deviceTypeNamed(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  bool printTiming = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "lineComments") setup.lineComments = true;
    if (option == "timingAnalysis") setup.timingAnalysis = true;
    if (option == "timingJson") setup.timingAnalysis = printTiming = true;
  }
  const std::string source((std::istreambuf_iterator<char>(std::cin)),
                           std::istreambuf_iterator<char>());
  const CompileRun run = runCompile(setup, source);
  std::cout << (run.accepted ? "accept" : "reject " + run.exception) << "\n";
  for (const std::string& m : run.messages) std::cout << m << "\n";
  std::cout << "--- listing\n";
  for (const std::string& l : run.listing) std::cout << l << "\n";
  if (printTiming) std::cout << "--- timing\n" << run.timingJson;
  return run.accepted ? 0 : 1;
}
