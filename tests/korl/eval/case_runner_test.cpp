// Runs every case of the case files in tests/korl/cases: one test per file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "korl/eval/compile_run.hpp"

namespace qvn::korl::test {
namespace {

// Directory order is unspecified, so sorting keeps the order of the tests the same from run to
// run.
std::vector<std::string> caseFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(QVN_KORL_CASE_DIR)) {
    if (entry.path().extension() == ".case") files.push_back(entry.path().stem().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The run as the case file would state it, for writing or mending a case.
std::string asCaseText(const CompileRun& run) {
  std::ostringstream out;
  out << (run.accepted ? "accept" : "reject " + run.exception) << "\n";
  // A line starting with "#" is a comment in a case's head, so the printed text can be pasted
  // there and still be read.
  if (!run.accepted && !run.thrownWithLocation) out << "# thrown without its location\n";
  out << "--- messages\n";
  for (const std::string& m : run.messages) out << m << "\n";
  out << "--- listing\n";
  for (const std::string& l : run.listing) out << l << "\n";
  return out.str();
}

// The parameter is a case file's name without folder and extension.
class CaseFileTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CaseFileTest, EveryCaseCompilesAsStated) {
  const std::string path = std::string(QVN_KORL_CASE_DIR) + "/" + GetParam() + ".case";
  const std::vector<CompileCase> cases = readCaseFile(path);
  // Without this check a file holding no cases would pass unnoticed.
  ASSERT_FALSE(cases.empty()) << path;
  for (const CompileCase& c : cases) {
    SCOPED_TRACE(path + ":" + std::to_string(c.firstLine) + " " + c.name);
    const CompileRun run = runCompile(c.setup, c.program);
    // A refusal must also carry the place it was thrown at. The listing counts only if the case
    // states one. A single verdict lets one failure print the whole run.
    const bool same = run.accepted == c.accept && run.exception == c.exception &&
                      (run.accepted || run.thrownWithLocation) && run.messages == c.messages &&
                      (!c.checkListing || run.listing == c.listing);
    EXPECT_TRUE(same) << "compiled as:\n" << asCaseText(run);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseFileTest, ::testing::ValuesIn(caseFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "if-else" becomes "if_else". File names must still differ after that,
                           // as test names have to be unique.
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qvn::korl::test
