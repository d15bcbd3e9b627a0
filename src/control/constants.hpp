/*
 * Holds shared double constants; the -3 dB one is an amplitude ratio, 20 log10(0.7079) = -3.
 */
#pragma once

namespace qvn::control {

inline constexpr double kMachineEpsilon = 2.220446049250313e-16;  // 2^-52
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kMinus3dB = 0.7079457843841379;  // 10^-0.15

}  // namespace qvn::control
