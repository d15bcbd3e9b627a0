#pragma once

#include <boost/regex_fwd.hpp>

namespace qvn {

// The shared node-path patterns: Perl syntax, case-insensitive, compiled
// during static initialisation and only read afterwards, so any thread may
// match against them (not from another static initialiser).

// Searched: a path that begins in a device branch ("/dev1234/") or in the
// server branch ("/qv/"); the match is that prefix.
extern const boost::regex deviceOrServerPathPattern;
// Searched: a path that begins in a device branch.
extern const boost::regex devicePathPattern;

// Whole path: the streamed sample nodes of one kind each.
extern const boost::regex auxinSamplePathPattern;
extern const boost::regex boxcarSamplePathPattern;
extern const boost::regex counterSamplePathPattern;
extern const boost::regex demodSamplePathPattern;
extern const boost::regex impedanceSamplePathPattern;
extern const boost::regex pidStreamPathPattern;
extern const boost::regex triggerSamplePathPattern;

}  // namespace qvn
