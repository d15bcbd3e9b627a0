/*
 * Checks that NodePaths splits comma-separated text into NodePath entries, each brought to
 * canonical form or refused, and joins them again with commas.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "paths/node_paths.hpp"

namespace qvn {
namespace {

std::vector<std::string> texts(const NodePaths& paths) {
  std::vector<std::string> result;
  for (const NodePath& path : paths) {
    result.push_back(path.str());
  }
  return result;
}

TEST(NodePathsTest, MadeFromTextOrOnePath) {
  const NodePaths list("/DEV1/Demods/0/Rate,dev2/sigouts/*");
  EXPECT_EQ(texts(list), (std::vector<std::string>{"/dev1/demods/0/rate", "/dev2/sigouts/*"}));
  EXPECT_EQ(list.str(), "/dev1/demods/0/rate,/dev2/sigouts/*");
  EXPECT_EQ(NodePaths(NodePath("/dev3/a")).str(), "/dev3/a");
  // An empty list prints as "/", just like the root path; paths() tells the two apart.
  EXPECT_EQ(NodePaths().str(), "/");
  EXPECT_TRUE(NodePaths().paths().empty());
}

TEST(NodePathsTest, EveryPieceIsChecked) {
  EXPECT_THROW(NodePaths("/dev1/a,/dev1/b c"), QVIllegalPathException);
}

}  // namespace
}  // namespace qvn
