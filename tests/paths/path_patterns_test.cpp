/*
 * Runs ready-made path expressions over sample paths and compares the outcome with the expected
 * flag. Prefix expressions are searched for, since more levels may follow, while stream
 * expressions must match the whole path. The choice of call is part of the contract: a prefix
 * expression used for a whole match would refuse the longer paths it is meant to accept.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include "paths/path_patterns.hpp"

namespace qvn {
namespace {

struct Case {
  // A reference avoids copying the expression for each row; the patterns have to outlive the
  // table.
  const boost::regex& pattern;
  const char* path;
  bool expected;
};

TEST(PathPatternsTest, SearchedPrefixPatterns) {
  // Though searched, the prefix has to stand at the start of the path, so "/a/dev1/x" fails. It
  // also needs a number after "dev" and a slash after the device, which "/dev/x" and "/dev1234"
  // lack.
  const Case cases[] = {
      {deviceOrServerPathPattern, "/dev1234/demods/0", true},
      {deviceOrServerPathPattern, "/DEV1/x", true},
      {deviceOrServerPathPattern, "/qv/about/revision", true},
      {deviceOrServerPathPattern, "/QV/clockbase", true},
      {deviceOrServerPathPattern, "/dev1234", false},
      {deviceOrServerPathPattern, "/dev/x", false},
      {deviceOrServerPathPattern, "/devx1/x", false},
      {deviceOrServerPathPattern, "dev1/x", false},
      {deviceOrServerPathPattern, "/a/dev1/x", false},
      {deviceOrServerPathPattern, "/qvx/x", false},
      {devicePathPattern, "/dev8/x", true},
      {devicePathPattern, "/Dev8/x", true},
      {devicePathPattern, "/qv/x", false},
      {devicePathPattern, "/x/dev8/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boost::regex_search(c.path, c.pattern), c.expected) << c.path;
  }
}

TEST(PathPatternsTest, WholePathStreamPatterns) {
  // The index must be a number, so neither "a" nor "*" is accepted, and nothing may precede the
  // device or follow the last level.
  const Case cases[] = {
      {auxinSamplePathPattern, "/dev1/auxins/0/sample", true},
      {auxinSamplePathPattern, "/DEV1/AUXINS/0/SAMPLE", true},
      {auxinSamplePathPattern, "/dev1/auxins/0/sample/x", false},
      {auxinSamplePathPattern, "/dev1/auxins/a/sample", false},
      {boxcarSamplePathPattern, "/dev2/boxcars/1/sample", true},
      {boxcarSamplePathPattern, "/dev2/boxcars/1/wave", false},
      {counterSamplePathPattern, "/dev3/cnts/12/sample", true},
      {counterSamplePathPattern, "/dev3/counters/12/sample", false},
      {demodSamplePathPattern, "/dev1234/demods/0/sample", true},
      {demodSamplePathPattern, "x/dev1234/demods/0/sample", false},
      {demodSamplePathPattern, "/dev1234/demods/*/sample", false},
      {impedanceSamplePathPattern, "/dev5/imps/0/sample", true},
      {pidStreamPathPattern, "/dev6/pids/0/stream/error", true},
      {pidStreamPathPattern, "/dev6/pids/0/stream/shift", true},
      {pidStreamPathPattern, "/dev6/pids/0/stream/Value", true},
      {pidStreamPathPattern, "/dev6/pids/0/stream/other", false},
      {triggerSamplePathPattern, "/dev7/triggers/streams/0/sample", true},
      {triggerSamplePathPattern, "/dev7/triggers/0/sample", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boost::regex_match(c.path, c.pattern), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace qvn
