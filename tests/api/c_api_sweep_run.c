/* The sweep both C sweep programs run, before they read it. */

#define _POSIX_C_SOURCE 199309L

#include "c_api_sweep_run.h"

#include <stdlib.h>
#include <time.h>

#include "c_api_checks.h"

static void pause10ms(void) {
  /* The second field counts nanoseconds: 10000000 of them make 10 ms. A sleep cut short by a
     signal is not resumed, so that poll merely comes early. */
  struct timespec wait = {0, 10000000};
  nanosleep(&wait, NULL);
}

uint64_t runFivePointSweep(QVConnectionProxy* c, const char* port, const char* device,
                           double start, double stop) {
  uint64_t m = 0;
  int64_t finished = 0;
  double progress = 0;
  int waits = 0;
  char demod[64];
  snprintf(demod, sizeof demod, "/%s/demods/0/sample", device);
  CHECK(qvAPIConnectEx(c, "127.0.0.1", (uint16_t)atoi(port), QV_API_LEVEL_6, NULL) ==
        QV_SUCCESS);
  CHECK(qvAPIModCreate(c, &m, "sweep") == QV_SUCCESS);
  /* Device, range, point count and subscription are all in place before the execute call starts
     the sweep. */
  CHECK(qvAPIModSetString(c, m, "device", device) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "start", start) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "stop", stop) == QV_SUCCESS);
  CHECK(qvAPIModSetIntegerData(c, m, "samplecount", 5) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "settling/inaccuracy", 1e-6) == QV_SUCCESS);
  CHECK(qvAPIModSubscribe(c, m, demod) == QV_SUCCESS);
  CHECK(qvAPIModExecute(c, m) == QV_SUCCESS);
  /* At most 6000 pauses of 10 ms, about a minute, so a sweep that hangs ends in the failed check
     on finished. A status other than success ends the wait too. */
  while (waits++ < 6000 && qvAPIModFinished(c, m, &finished) == QV_SUCCESS && !finished) {
    pause10ms();
  }
  CHECK(finished == 1);
  CHECK(qvAPIModProgress(c, m, &progress) == QV_SUCCESS && progress == 1.0);
  CHECK(qvAPIModRead(c, m, "") == QV_SUCCESS);
  return m;
}
