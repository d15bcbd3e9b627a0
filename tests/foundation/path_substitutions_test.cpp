/*
 * Checks how PathSubstitutions fills $name$ placeholders: names that are set are replaced, a later
 * value wins, and the others stay in the path as written.
 */
#include <gtest/gtest.h>

#include "foundation/path_substitutions.hpp"

namespace qvn {
namespace {

const char* const kRateTemplate = "/$device$/demods/$demod$/rate";

TEST(PathSubstitutionsTest, ResolvesSetPlaceholdersAndKeepsTheOthers) {
  PathSubstitutions subs("device", "dev1234");
  EXPECT_EQ(subs.resolve(kRateTemplate), "/dev1234/demods/$demod$/rate");
  subs.set("demod", "0");
  EXPECT_EQ(subs.resolve(kRateTemplate), "/dev1234/demods/0/rate");
  subs.set("device", "dev8");
  EXPECT_EQ(subs.resolve(kRateTemplate), "/dev8/demods/0/rate");
  EXPECT_EQ(subs.resolve("/$device$/$device$"), "/dev8/dev8");
}

TEST(PathSubstitutionsTest, TemplateEdgeCases) {
  PathSubstitutions subs("device", "dev1");
  subs.set("$x", "X");
  subs.set("v", "$device$/$v$");
  struct Case {
    const char* pathTemplate;
    const char* expected;
  };
  // A name runs from one $ to the next after at least one character, so $$x$ looks up $x and
  // $$device$ the unset $device. Inserted values are not scanned again, as the $v$ row shows.
  const Case cases[] = {
      {"/dev1/demods/0", "/dev1/demods/0"},
      {"/dev1/$", "/dev1/$"},
      {"$$", "$$"},
      {"$$x$", "X"},
      {"$$device$", "$$device$"},
      {"/$Device$/x", "/$Device$/x"},
      {"/$v$/rate", "/$device$/$v$/rate"},
      {"$device$$device$", "dev1dev1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subs.resolve(c.pathTemplate), c.expected) << c.pathTemplate;
  }
}

}  // namespace
}  // namespace qvn
