#pragma once

#include <cstdint>

// Trigger sources: a sample node path and a signal name, resolved into the
// signal index or the hardware trigger bit mask an evaluator reads.

namespace qvn {

class PathSignalPair;

// The signal index of a source; path and signal are compared in lower case,
// the whole path against each sample path kind. Throws QVAPIException
// "Illegal source path/signal for trigger: <source as set>." for a path or
// signal that no kind lists.
std::int64_t signalIndexFromNode(const PathSignalPair& source);

// The hardware trigger bit mask (one bit) of a source. Throws QVAPIException
// "Illegal source path/signal for HW trigger: <source as set>." for a name
// that the table of its path kind does not hold, and for any other path.
std::int64_t hwTriggerIndexFromNode(const PathSignalPair& source);

}  // namespace qvn
