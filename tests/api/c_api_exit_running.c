/* Starts modules on one connection to the server at 127.0.0.1, subscribes
 * the connection itself to their signal without ever polling it, and returns
 * from main while they still run, never clearing them nor closing the
 * connection, as a program that simply ends does. The port may be the data
 * server's or the broker's.
 * Arguments: port, module name, module count (at most 16), and optionally
 * how a child forked while the modules run ends:
 *   fork        it returns from main at once;
 *   disconnect  it disconnects the inherited connection, then returns;
 *   clear       it clears every inherited module and destroys the handle;
 *   own         it starts one module on a connection of its own and returns
 *               from main while that runs.
 * The parent, once the child ended, waits for every module to deliver data
 * again. Exits with 1 when a call or a wait fails; the process must end by
 * itself with 0. */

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

/* Bounds of the fork modes' waits, in steps of 10 ms: a hang, not a speed. */
#define WAIT_STEPS 2000

static const struct timespec step = {0, 10000000};
/* Time for the workers to record and match paths. */
static const struct timespec settle = {0, 300000000};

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

/* The path the modules of that name record. */
static const char* recordedPath(const char* module) {
  /* The data acquisition module records signals of a sample. */
  return strcmp(module, "dataAcquisitionModule") == 0 ? "/dev2345/demods/0/sample.x"
                                                      : "/dev2345/demods/0/sample";
}

/* Connects a new handle to the port, subscribes it to the sample and starts
 * count modules on it; 0 when a call failed (named on stdout). */
static int startModules(const char* port, const char* module, int count, QVConnectionProxy** c,
                        uint64_t* modules) {
  const int daq = strcmp(module, "dataAcquisitionModule") == 0;
  int i;
  if (qvAPIInit(c) != QV_SUCCESS) {
    return !failed("qvAPIInit");
  }
  if (qvAPIConnectEx(*c, "127.0.0.1", (uint16_t)atoi(port), QV_API_LEVEL_6, NULL) != QV_SUCCESS) {
    return !failed("qvAPIConnectEx");
  }
  if (qvAPISubscribe(*c, "/dev2345/demods/0/sample") != QV_SUCCESS) {
    return !failed("qvAPISubscribe");
  }
  for (i = 0; i < count; ++i) {
    uint64_t m = 0;
    if (qvAPIModCreate(*c, &m, module) != QV_SUCCESS) {
      return !failed("qvAPIModCreate");
    }
    if (qvAPIModSetString(*c, m, "device", "dev2345") != QV_SUCCESS) {
      return !failed("qvAPIModSetString");
    }
    if (qvAPIModSetString(*c, m, daq ? "triggernode" : "0/triggernode",
                          "/dev2345/demods/0/sample.x") != QV_SUCCESS) {
      return !failed("qvAPIModSetString");
    }
    if (qvAPIModSubscribe(*c, m, recordedPath(module)) != QV_SUCCESS) {
      return !failed("qvAPIModSubscribe");
    }
    if (qvAPIModExecute(*c, m) != QV_SUCCESS) {
      return !failed("qvAPIModExecute");
    }
    modules[i] = m;
  }
  return 1;
}

/* What the forked child does; its exit status. */
static int child(const char* mode, const char* port, const char* module, QVConnectionProxy* c,
                 const uint64_t* modules, int count) {
  int i;
  if (strcmp(mode, "disconnect") == 0 && qvAPIDisconnect(c) != QV_SUCCESS) {
    return failed("qvAPIDisconnect");
  }
  if (strcmp(mode, "clear") == 0) {
    for (i = 0; i < count; ++i) {
      if (qvAPIModClear(c, modules[i]) != QV_SUCCESS) {
        return failed("qvAPIModClear");
      }
    }
    if (qvAPIDestroy(c) != QV_SUCCESS) {
      return failed("qvAPIDestroy");
    }
  }
  if (strcmp(mode, "own") == 0) {
    QVConnectionProxy* own = NULL;
    uint64_t m = 0;
    if (!startModules(port, module, 1, &own, &m)) {
      return 1;
    }
    nanosleep(&settle, NULL);
  }
  return 0;
}

int main(int argc, char** argv) {
  static const char* const modes[] = {"fork", "disconnect", "clear", "own"};
  QVConnectionProxy* c = NULL;
  uint64_t modules[16];
  int count = 0;
  int known = 0;
  int i;
  for (i = 0; argc == 5 && i < (int)(sizeof modes / sizeof modes[0]); ++i) {
    known = known || strcmp(argv[4], modes[i]) == 0;
  }
  if (argc < 4 || argc > 5 || (argc == 5 && !known)) {
    printf("usage: %s PORT MODULE COUNT [fork|disconnect|clear|own]\n", argv[0]);
    return 2;
  }
  count = atoi(argv[3]);
  if (count < 0 || count > 16) {
    printf("at most 16 modules\n");
    return 2;
  }
  if (!startModules(argv[1], argv[2], count, &c, modules)) {
    return 1;
  }
  nanosleep(&settle, NULL);
  if (argc == 5) {
    const pid_t forked = fork();
    if (forked < 0) {
      return failed("fork");
    }
    if (forked == 0) {
      return child(argv[4], argv[1], argv[2], c, modules, count);
    }
    if (!childEndsWell(forked)) {
      return 1;
    }
    for (i = 0; i < count; ++i) {
      if (!delivers(c, modules[i], recordedPath(argv[2]))) {
        return 1;
      }
    }
  }
  return 0;
}
