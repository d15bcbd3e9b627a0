/* Starts modules against the data server at 127.0.0.1 and returns from main
 * while they still run, never clearing them nor closing the connection, as
 * a program that simply ends does.
 * Arguments: port, module name, module count. Exits with 1 when a call
 * fails; the process must end by itself with 0. */

#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qvn/qv_api.h"

static int failed(const char* call) {
  printf("%s failed\n", call);
  return 1;
}

int main(int argc, char** argv) {
  QVConnectionProxy* c = NULL;
  const struct timespec settle = {0, 300000000};
  int count = 0;
  int daq = 0;
  int i;
  if (argc != 4) {
    printf("usage: %s PORT MODULE COUNT\n", argv[0]);
    return 2;
  }
  count = atoi(argv[3]);
  /* The data acquisition module records signals of a sample. */
  daq = strcmp(argv[2], "dataAcquisitionModule") == 0;
  if (qvAPIInit(&c) != QV_SUCCESS) {
    return failed("qvAPIInit");
  }
  if (qvAPIConnectEx(c, "127.0.0.1", (uint16_t)atoi(argv[1]), QV_API_LEVEL_6, NULL) != QV_SUCCESS) {
    return failed("qvAPIConnectEx");
  }
  for (i = 0; i < count; ++i) {
    uint64_t m = 0;
    if (qvAPIModCreate(c, &m, argv[2]) != QV_SUCCESS) {
      return failed("qvAPIModCreate");
    }
    if (qvAPIModSetString(c, m, "device", "dev2345") != QV_SUCCESS) {
      return failed("qvAPIModSetString");
    }
    if (qvAPIModSetString(c, m, daq ? "triggernode" : "0/triggernode", "/dev2345/demods/0/sample.x") !=
        QV_SUCCESS) {
      return failed("qvAPIModSetString");
    }
    if (qvAPIModSubscribe(c, m, daq ? "/dev2345/demods/0/sample.x" : "/dev2345/demods/0/sample") !=
        QV_SUCCESS) {
      return failed("qvAPIModSubscribe");
    }
    if (qvAPIModExecute(c, m) != QV_SUCCESS) {
      return failed("qvAPIModExecute");
    }
  }
  /* The workers record and match paths meanwhile. */
  nanosleep(&settle, NULL);
  return 0;
}
