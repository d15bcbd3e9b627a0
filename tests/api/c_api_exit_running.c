/* Starts modules against the data server at 127.0.0.1 and returns from main
 * while they still run, never clearing them nor closing the connection, as
 * a program that simply ends does.
 * Arguments: port, module name, module count (at most 16), and optionally
 * "fork": then a child forked while the modules run returns from main at
 * once, and the parent, once the child ended, waits for every module to
 * deliver data again. Exits with 1 when a call or a wait fails; the process
 * must end by itself with 0. */

#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qvn/qv_api.h"

/* Bounds of the fork mode's waits, in steps of 10 ms: a hang, not a speed. */
#define WAIT_STEPS 2000

static const struct timespec step = {0, 10000000};

static int failed(const char* call) {
  printf("%s failed\n", call);
  return 1;
}

/* Whether the child ended with status 0 within the bound; a late one is
 * killed. */
static int childEndsWell(pid_t child) {
  int status = 0;
  int waits = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (waits++ == WAIT_STEPS) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      printf("the forked child did not end within 20 s\n");
      return 0;
    }
    nanosleep(&step, NULL);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    printf("the forked child ended with status %d\n", status);
    return 0;
  }
  return 1;
}

/* Whether a read of the module hands over data of the path within the bound. */
static int delivers(QVConnectionProxy* c, uint64_t m, const char* path) {
  int waits = 0;
  for (waits = 0; waits < WAIT_STEPS; ++waits) {
    char node[1024] = "";
    QVValueType_enum type = QV_VALUE_TYPE_NONE;
    uint64_t chunks = 0;
    if (qvAPIModRead(c, m, "") != QV_SUCCESS) {
      return 0;
    }
    while (qvAPIModNextNode(c, m, node, sizeof node, &type, &chunks) == QV_SUCCESS) {
      if (strcmp(node, path) == 0 && chunks > 0) {
        return 1;
      }
    }
    nanosleep(&step, NULL);
  }
  printf("module %llu delivered nothing of %s within 20 s\n", (unsigned long long)m, path);
  return 0;
}

int main(int argc, char** argv) {
  QVConnectionProxy* c = NULL;
  const struct timespec settle = {0, 300000000};
  uint64_t modules[16];
  const char* subscribed = NULL;
  int count = 0;
  int daq = 0;
  int i;
  if (argc < 4 || argc > 5 || (argc == 5 && strcmp(argv[4], "fork") != 0)) {
    printf("usage: %s PORT MODULE COUNT [fork]\n", argv[0]);
    return 2;
  }
  count = atoi(argv[3]);
  if (count < 0 || count > 16) {
    printf("at most 16 modules\n");
    return 2;
  }
  /* The data acquisition module records signals of a sample. */
  daq = strcmp(argv[2], "dataAcquisitionModule") == 0;
  subscribed = daq ? "/dev2345/demods/0/sample.x" : "/dev2345/demods/0/sample";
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
    if (qvAPIModSubscribe(c, m, subscribed) != QV_SUCCESS) {
      return failed("qvAPIModSubscribe");
    }
    if (qvAPIModExecute(c, m) != QV_SUCCESS) {
      return failed("qvAPIModExecute");
    }
    modules[i] = m;
  }
  /* The workers record and match paths meanwhile. */
  nanosleep(&settle, NULL);
  if (argc == 5) {
    const pid_t child = fork();
    if (child < 0) {
      return failed("fork");
    }
    if (child == 0) {
      return 0;
    }
    if (!childEndsWell(child)) {
      return 1;
    }
    for (i = 0; i < count; ++i) {
      if (!delivers(c, modules[i], subscribed)) {
        return 1;
      }
    }
  }
  return 0;
}
