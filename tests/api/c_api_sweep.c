/* A C99 caller of libqvn.so sweeping the resonance of the simulated device
 * dev3456: the sweeper made by name, five points from 1 kHz to 100 kHz, the
 * finished sweep read node by node. Prints one line per point (grid value,
 * frequency, r, sample count) and exits with 1 after a failed check. */

#define _POSIX_C_SOURCE 199309L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "c_api_checks.h"
#include "qvn/qv_api.h"

int failures = 0;

static void pause10ms(void) {
  struct timespec wait = {0, 10000000};
  nanosleep(&wait, NULL);
}

int main(int argc, char** argv) {
  QVConnectionProxy* c = NULL;
  QVModuleEvent* event = NULL;
  uint64_t m = 0;
  uint64_t chunks = 0;
  int64_t finished = 0;
  double progress = 0;
  char path[256];
  QVValueType_enum type = QV_VALUE_TYPE_NONE;
  int waits = 0;
  int sweeps = 0;
  if (argc != 2) {
    printf("usage: %s PORT\n", argv[0]);
    return 2;
  }
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  CHECK(qvAPIConnectEx(c, "127.0.0.1", (uint16_t)atoi(argv[1]), QV_API_LEVEL_6, NULL) ==
        QV_SUCCESS);
  CHECK(qvAPIModCreate(c, &m, "sweep") == QV_SUCCESS);
  CHECK(qvAPIModSetString(c, m, "device", "dev3456") == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "start", 1000) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "stop", 100000) == QV_SUCCESS);
  CHECK(qvAPIModSetIntegerData(c, m, "samplecount", 5) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "settling/inaccuracy", 1e-6) == QV_SUCCESS);
  CHECK(qvAPIModSubscribe(c, m, "/dev3456/demods/0/sample") == QV_SUCCESS);
  CHECK(qvAPIModExecute(c, m) == QV_SUCCESS);
  while (waits++ < 6000 && qvAPIModFinished(c, m, &finished) == QV_SUCCESS && !finished) {
    pause10ms();
  }
  CHECK(finished == 1);
  CHECK(qvAPIModProgress(c, m, &progress) == QV_SUCCESS && progress == 1.0);
  CHECK(qvAPIModRead(c, m, "") == QV_SUCCESS);
  while (qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_SUCCESS) {
    const QVSweeperWave* wave = NULL;
    uint64_t i;
    if (strcmp(path, "/dev3456/demods/0/sample") != 0) {
      continue;
    }
    ++sweeps;
    CHECK(type == QV_VALUE_TYPE_SWEEPER_WAVE && chunks == 1);
    CHECK(qvAPIModGetChunk(c, m, 0, &event) == QV_SUCCESS);
    CHECK(event->valueType == QV_VALUE_TYPE_SWEEPER_WAVE && event->count == 1);
    wave = (const QVSweeperWave*)event->value;
    CHECK(wave->sampleformat == 1 && wave->samplecount == 5);
    for (i = 0; i < wave->samplecount && i < 5; ++i) {
      QVSweeperDemodWaveSample point;
      memcpy(&point, wave->samples + i * sizeof point, sizeof point);
      CHECK(point.settimestamp < point.nexttimestamp);
      printf("%.17g %.17g %.17g %llu\n", point.grid, point.frequency, point.r,
             (unsigned long long)point.count);
    }
  }
  CHECK(sweeps == 1);
  if (event != NULL) {
    CHECK(qvAPIModEventDeallocate(c, m, event) == QV_SUCCESS);
  }
  CHECK(qvAPIModClear(c, m) == QV_SUCCESS);
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
  return failures == 0 ? 0 : 1;
}
