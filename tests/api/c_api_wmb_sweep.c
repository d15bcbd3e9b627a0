/* A C99 caller of libqvn.so sweeping a WMB lock-in (dev12000) of the
 * simulated server through its Cap'n Proto orchestrator: the sweeper made by
 * name, five points from 10 kHz to 100 kHz, the finished sweep read node by
 * node. The C events have no layout for WMB demodulator sweeps, so the chunk
 * is refused with its own message, which the program prints; it exits with 1
 * after a failed check. */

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
  m = runFivePointSweep(c, argv[1], "dev12000", 10000, 100000);
  while (qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_SUCCESS) {
    if (strcmp(path, "/dev12000/demods/0/sample") != 0) {
      continue;
    }
    ++sweeps;
    CHECK(type == QV_VALUE_TYPE_SWEEPER_WAVE && chunks == 1);
    if (qvAPIModGetChunk(c, m, 0, &event) != QV_SUCCESS) {
      char text[512];
      qvAPIGetLastError(c, text, sizeof text);
      printf("%s\n", text);
    } else {
      printf("converted\n");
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
