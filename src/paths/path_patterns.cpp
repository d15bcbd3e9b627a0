/*
 * Compiles the shared node-path patterns once, during static initialisation, through one helper
 * that makes them all case-insensitive.
 */
#include "paths/path_patterns.hpp"

#include <boost/regex.hpp>

namespace qvn {
namespace {

boost::regex pathPattern(const char* expression) {
  return boost::regex(expression, boost::regex::perl | boost::regex::icase);
}

}  // namespace

// Both alternatives include the closing slash, so "/dev1" alone does not match.
const boost::regex deviceOrServerPathPattern = pathPattern("^(/dev[0-9]+/|/qv/)");
const boost::regex devicePathPattern = pathPattern("^/dev[0-9]+/");
// The sample patterns carry no anchors; a search instead of a whole match would also accept
// "/dev1/auxins/0/sample/x".
const boost::regex auxinSamplePathPattern = pathPattern("/dev[0-9]+/auxins/[0-9]+/sample");
const boost::regex boxcarSamplePathPattern = pathPattern("/dev[0-9]+/boxcars/[0-9]+/sample");
const boost::regex counterSamplePathPattern = pathPattern("/dev[0-9]+/cnts/[0-9]+/sample");
const boost::regex demodSamplePathPattern = pathPattern("/dev[0-9]+/demods/[0-9]+/sample");
const boost::regex impedanceSamplePathPattern = pathPattern("/dev[0-9]+/imps/[0-9]+/sample");
const boost::regex pidStreamPathPattern =
    pathPattern("/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)");
const boost::regex triggerSamplePathPattern =
    pathPattern("/dev[0-9]+/triggers/streams/[0-9]+/sample");

}  // namespace qvn
