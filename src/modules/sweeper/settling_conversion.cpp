/*
 * Turns a settling time counted in time constants into the fraction of a first-order step still
 * missing: 0 gives 1, and 4.6 gives about 0.01.
 */
#include "modules/sweeper/settling_conversion.hpp"

#include <cmath>

#include "foundation/logging/log_record.hpp"

namespace qvn {

double settlingTcToInaccuracy(double tc) {
  const double inaccuracy = std::exp(-tc);
  logging::LogRecord(logging::warning)
      << "Sweeper: Deprecated usage of tc settling time specification. "
      << "Use settling/inaccuracy instead. "
      << "Will use first order settling behavior to convert " << tc << " tc to " << inaccuracy
      << " inaccuracy setting.";
  return inaccuracy;
}

}  // namespace qvn
