#pragma once

// The deprecated "settling/tc" setting: a settling time in time constants
// turned into the residual fraction ("settling/inaccuracy") of a first-order
// filter, e^(-tc). Logs the deprecation warning with both values.
namespace qvn {

double settlingTcToInaccuracy(double tc);

}  // namespace qvn
