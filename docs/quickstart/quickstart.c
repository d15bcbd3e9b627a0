/*
 * Connects to the server given by host and port arguments, then reads and prints one device's
 * demodulator rate.
 */
#include <stdio.h>
#include <stdlib.h>
#include <qvn/qv_api.h>

int main(int argc, char** argv) {
  QVConnectionProxy* conn = NULL;
  double rate = 0.0;
  char path[128];
  if (argc < 4) return 2;
  snprintf(path, sizeof path, "/%s/demods/0/rate", argv[3]);
  qvAPIInit(&conn);
  /* The read runs only after a successful connect, so the error text below belongs to whichever
     call failed. */
  if (qvAPIConnectEx(conn, argv[1], (unsigned short)atoi(argv[2]), QV_API_LEVEL_6, NULL) != QV_SUCCESS ||
      qvAPIGetValueD(conn, path, &rate) != QV_SUCCESS) {
    char text[256] = "";
    qvAPIGetLastError(conn, text, sizeof text);
    fprintf(stderr, "failed: %s\n", text);
    return 1;
  }
  printf("%s: %g Sa/s\n", path, rate);
  qvAPIDisconnect(conn);
  qvAPIDestroy(conn);
  return 0;
}
