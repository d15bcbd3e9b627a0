#pragma once

namespace qvn {

// PLL coefficients as the device's registers hold them: rounded to the register steps
// (half away from zero) and limited to the register ranges; values below 1e-20,
// negative ones included, become 0.
double quantizePllP(double p);
double quantizePllI(double i);
double quantizePllD(double d);

// The derivative-limit time constant within what a PID at pidBaseRate can realise;
// 0 (no limit) stays 0.
double clampDLimitTimeConstant(double timeConstant, double pidBaseRate);

}  // namespace qvn
