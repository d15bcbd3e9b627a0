/*
 * Checks that appending one JSON listing to another yields a single object holding the members of
 * both, compared byte for byte with newlines included.
 */
#include <gtest/gtest.h>

#include "connection/json_string.hpp"

namespace qvn {
namespace {

const std::string kA = "{\n\"/dev1/a\":{\"Type\":\"Double\"}\n}\n";
const std::string kB = "{\n\"/dev2/b\":{\"Type\":\"Integer\",\"Unit\":\"V\"}\n}\n";
// Joining kA and kB drops the closing "\n}\n" of the first and the opening "{\n" of the second and
// puts ",\n" in their place.
const std::string kAB =
    "{\n\"/dev1/a\":{\"Type\":\"Double\"},\n\"/dev2/b\":{\"Type\":\"Integer\",\"Unit\":\"V\"}\n}\n";

TEST(JsonStringTest, DefaultIsTheEmptyObject) { EXPECT_EQ(JsonString().str(), "{\n}\n"); }

TEST(JsonStringTest, AppendMergesMembersAndSkipsEmptyListings) {
  struct Case {
    const char* name;
    std::string own;
    std::string other;
    std::string expected;
  };
  const Case cases[] = {
      {"both with members", kA, kB, kAB},
      {"own empty object", "{\n}\n", kB, kB},
      {"own empty text", "", kB, kB},
      {"other empty object", kA, "{\n}\n", kA},
      {"other empty text", kA, "", kA},
      {"other a bare brace", kA, "}", kA},
      {"both empty", "{\n}\n", "{\n}\n", "{\n}\n"},
  };
  for (const Case& c : cases) {
    JsonString json(c.own);
    json.append(JsonString(c.other));
    EXPECT_EQ(json.str(), c.expected) << c.name;
  }
}

TEST(JsonStringTest, AppendingSeveralListingsKeepsEveryMemberOnce) {
  JsonString json;
  json.append(JsonString(kA));
  json.append(JsonString());
  json.append(JsonString(kB));
  // The value of "/dev3/c" is an empty object, yet it counts as a member, unlike the empty listing
  // appended before kB, which must leave no stray comma behind.
  json.append(JsonString("{\n\"/dev3/c\":{}\n}\n"));
  EXPECT_EQ(json.str(),
            "{\n\"/dev1/a\":{\"Type\":\"Double\"},\n\"/dev2/b\":{\"Type\":\"Integer\",\"Unit\":"
            "\"V\"},\n\"/dev3/c\":{}\n}\n");
}

}  // namespace
}  // namespace qvn
