/*
 * Keeps the minimiser's logging out of its template header, which needs no logging include.
 */
#include "control/nelder_mead.hpp"

#include "foundation/logging/log_record.hpp"

namespace qvn::control {

void logIterationLimit() {
  logging::LogRecord(logging::warning) << "Iteration limit achieves, result may not be optimal.";
}

}  // namespace qvn::control
