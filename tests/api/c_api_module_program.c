/* A C99 caller of the test copy of the C library, in which "testModule"
 * exists: drives modules against the data server at 127.0.0.1 on the port
 * given. Prints every failed check and exits with 1 when there was one. */

#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "c_api_checks.h"

int failures = 0;

typedef struct {
  QVConnectionProxy* conn;
  uint64_t module;
  QVResult_enum result;
} Call;

/* Executes until a call fails, which it must once the module is cleared. */
static void* executeUntilRefused(void* arg) {
  Call* call = (Call*)arg;
  do {
    call->result = qvAPIModExecute(call->conn, call->module);
  } while (call->result == QV_SUCCESS);
  return NULL;
}

static void* clearModule(void* arg) {
  Call* call = (Call*)arg;
  call->result = qvAPIModClear(call->conn, call->module);
  return NULL;
}

static void* readOnMainSession(void* arg) {
  Call* call = (Call*)arg;
  double value = 0;
  int i;
  for (i = 0; i < 20 && call->result == QV_SUCCESS; ++i) {
    call->result = qvAPIGetValueD(call->conn, "/dev2345/oscs/0/freq", &value);
  }
  return NULL;
}

/* Threads of one connection at once: one clears a module while another
 * executes it and a third reads through the main session. */
static void threadsOnOneConnection(uint16_t port) {
  QVConnectionProxy* c = NULL;
  int round;
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  CHECK(qvAPIConnectEx(c, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);
  for (round = 0; round < 20; ++round) {
    uint64_t m = 0;
    pthread_t threads[3];
    Call execute, clear, read;
    CHECK(qvAPIModCreate(c, &m, "testModule") == QV_SUCCESS);
    execute.conn = clear.conn = read.conn = c;
    execute.module = clear.module = read.module = m;
    execute.result = clear.result = read.result = QV_SUCCESS;
    CHECK(pthread_create(&threads[0], NULL, executeUntilRefused, &execute) == 0);
    CHECK(pthread_create(&threads[1], NULL, clearModule, &clear) == 0);
    CHECK(pthread_create(&threads[2], NULL, readOnMainSession, &read) == 0);
    CHECK(pthread_join(threads[0], NULL) == 0);
    CHECK(pthread_join(threads[1], NULL) == 0);
    CHECK(pthread_join(threads[2], NULL) == 0);
    CHECK(clear.result == QV_SUCCESS);
    CHECK(execute.result != QV_SUCCESS);
    CHECK(read.result == QV_SUCCESS);
    CHECK(qvAPIModExecute(c, m) == QV_ERROR_GENERAL);
  }
  CHECK(qvAPIDisconnect(c) == QV_SUCCESS);
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}

void lastError(QVConnectionProxy* conn, char* buffer, uint32_t size) {
  CHECK(qvAPIGetLastError(conn, buffer, size) == QV_SUCCESS);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("usage: %s PORT\n", argv[0]);
    return 2;
  }
  modules((uint16_t)atoi(argv[1]));
  threadsOnOneConnection((uint16_t)atoi(argv[1]));
  if (failures == 0) {
    printf("ok\n");
  }
  return failures == 0 ? 0 : 1;
}
