#ifndef QVN_TESTS_C_API_SWEEP_RUN_H
#define QVN_TESTS_C_API_SWEEP_RUN_H

#include <stdint.h>

#include "qvn/qv_api.h"

/* Connects to the simulated server at the port of 127.0.0.1, makes a "sweep"
 * of the device's demodulator 0 over five points from start to stop, runs it
 * to its end and reads it; returns the module handle. */
uint64_t runFivePointSweep(QVConnectionProxy* c, const char* port, const char* device,
                           double start, double stop);

#endif
