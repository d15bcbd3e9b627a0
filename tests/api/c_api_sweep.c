/* A C99 caller of libqvn.so sweeping the resonance of the simulated device
 * dev3456: the sweeper made by name, five points from 1 kHz to 100 kHz, the
 * finished sweep read node by node. Prints one line per point (grid value,
 * frequency, r, sample count) and exits with 1 after a failed check. */

#include <stdio.h>
#include <string.h>

#include "c_api_checks.h"
#include "c_api_sweep_run.h"
#include "qvn/qv_api.h"

int failures = 0;

int main(int argc, char** argv) {
  QVConnectionProxy* c = NULL;
  QVModuleEvent* event = NULL;
  uint64_t m = 0;
  uint64_t chunks = 0;
  char path[256];
  QVValueType_enum type = QV_VALUE_TYPE_NONE;
  int sweeps = 0;
  if (argc != 2) {
    printf("usage: %s PORT\n", argv[0]);
    return 2;
  }
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  m = runFivePointSweep(c, argv[1], "dev3456", 1000, 100000);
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
