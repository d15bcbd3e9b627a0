/* A C99 caller of the test copy of the C library, in which "testModule"
 * exists: drives modules against the data server at 127.0.0.1 on the port
 * given. Prints every failed check and exits with 1 when there was one. */

#include <stdio.h>
#include <stdlib.h>

#include "c_api_checks.h"

int failures = 0;

void lastError(QVConnectionProxy* conn, char* buffer, uint32_t size) {
  CHECK(qvAPIGetLastError(conn, buffer, size) == QV_SUCCESS);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("usage: %s PORT\n", argv[0]);
    return 2;
  }
  modules((uint16_t)atoi(argv[1]));
  if (failures == 0) {
    printf("ok\n");
  }
  return failures == 0 ? 0 : 1;
}
