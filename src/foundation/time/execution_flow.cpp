/*
 * Blocks the calling thread through sleepMilliseconds, so non-positive times return at once.
 */
#include "foundation/time/execution_flow.hpp"

#include "foundation/time/time_utils.hpp"

namespace qvn {

void BlockingExecutionFlow::sleep(std::int64_t milliseconds) { sleepMilliseconds(milliseconds); }

}  // namespace qvn
