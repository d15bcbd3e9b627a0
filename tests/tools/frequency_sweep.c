/* qvn_frequency_sweep HOST PORT DEVICE START STOP STEPS: a frequency sweep
 * written as a plain loop over the C API: set the oscillator, wait for the
 * demodulator's filter to settle, read a sample. Prints the frequency of
 * the largest amplitude and that amplitude: "peak HZ AMPLITUDE". */

#define _POSIX_C_SOURCE 199309L

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "qvn/qv_api.h"

static int check(QVConnectionProxy* conn, const char* what, QVResult_enum result) {
  char lastError[1024] = "";
  if (result == QV_SUCCESS) {
    return 1;
  }
  if (conn != NULL) {
    qvAPIGetLastError(conn, lastError, sizeof lastError);
  }
  fprintf(stderr, "qvn_frequency_sweep: %s failed with 0x%04X: %s\n", what, (unsigned)result,
          lastError);
  return 0;
}

static void sleepSeconds(double seconds) {
  struct timespec wait;
  wait.tv_sec = (time_t)seconds;
  wait.tv_nsec = (long)((seconds - (double)wait.tv_sec) * 1e9);
  nanosleep(&wait, NULL);
}

static int sweep(QVConnectionProxy* conn, const char* device, double start, double stop,
                 int steps) {
  char oscillator[128];
  char demod[128];
  char sample[128];
  double timeConstant = 0;
  double peakFrequency = 0;
  double peakAmplitude = -1;
  int step;
  snprintf(oscillator, sizeof oscillator, "/%s/oscs/0/freq", device);
  snprintf(demod, sizeof demod, "/%s/demods/0/timeconstant", device);
  snprintf(sample, sizeof sample, "/%s/demods/0/sample", device);
  if (!check(conn, "reading the time constant", qvAPIGetValueD(conn, demod, &timeConstant))) {
    return 0;
  }
  for (step = 0; step < steps; ++step) {
    const double frequency = start + (stop - start) * step / (steps - 1);
    QVDemodSample measured;
    double amplitude;
    if (!check(conn, "setting the frequency", qvAPISetValueD(conn, oscillator, frequency))) {
      return 0;
    }
    /* A fourth-order filter is within 1e-6 of its final value after 21
     * time constants. */
    sleepSeconds(25 * timeConstant);
    if (!check(conn, "reading a sample", qvAPIGetDemodSample(conn, sample, &measured))) {
      return 0;
    }
    amplitude = sqrt(measured.x * measured.x + measured.y * measured.y);
    if (amplitude > peakAmplitude) {
      peakAmplitude = amplitude;
      peakFrequency = frequency;
    }
  }
  printf("peak %.3f %.9g\n", peakFrequency, peakAmplitude);
  return 1;
}

int main(int argc, char** argv) {
  QVConnectionProxy* conn = NULL;
  int ok;
  if (argc != 7) {
    fprintf(stderr, "usage: qvn_frequency_sweep HOST PORT DEVICE START STOP STEPS\n");
    return 2;
  }
  if (!check(NULL, "qvAPIInit", qvAPIInit(&conn))) {
    return 1;
  }
  ok = check(conn, "connecting",
             qvAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QV_API_LEVEL_6, NULL)) &&
       sweep(conn, argv[3], atof(argv[4]), atof(argv[5]), atoi(argv[6])) &&
       check(conn, "disconnecting", qvAPIDisconnect(conn));
  qvAPIDestroy(conn);
  return ok ? 0 : 1;
}
