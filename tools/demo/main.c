/* qvn-demo: one session through the C API of libqvn.so against a data
 * server: list a device's first demodulator, read and set its rate, stream
 * its samples for a second and report what arrived, measured in the device's
 * own time. Every step says what it does; a failing call prints the export,
 * its result code, the code's text and the connection's last error. */

#define _POSIX_C_SOURCE 199309L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qvn/qv_api.h"

/* Whether the export succeeded; if not, says why on stderr. */
static int succeeded(QVConnectionProxy* conn, const char* export, QVResult_enum result) {
  const char* text = "";
  char lastError[1024] = "";
  if (result == QV_SUCCESS) {
    return 1;
  }
  qvAPIGetError(result, &text, NULL);
  if (conn != NULL) {
    qvAPIGetLastError(conn, lastError, sizeof lastError);
  }
  fprintf(stderr, "qvn-demo: %s failed with 0x%04X (%s)%s%s\n", export, (unsigned)result, text,
          lastError[0] != '\0' ? ": " : "", lastError);
  return 0;
}

#define CALL(conn, export, ...) succeeded(conn, #export, export(__VA_ARGS__))

static double secondsSince(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) * 1e-9;
}

typedef struct {
  uint64_t samples;
  uint64_t firstTimestamp;
  uint64_t lastTimestamp;
} Stream;

/* Polls the subscribed samples for a second of wall-clock time. */
static int streamForOneSecond(QVConnectionProxy* conn, const char* path, Stream* stream) {
  QVEvent* event = qvAPIAllocateEventEx();
  struct timespec start;
  int ok = event != NULL;
  if (!ok) {
    fprintf(stderr, "qvn-demo: qvAPIAllocateEventEx found no memory for an event\n");
    return 0;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (ok && secondsSince(&start) < 1.0) {
    const QVDemodSample* samples;
    ok = CALL(conn, qvAPIPollDataEx, conn, event, 50);
    if (!ok || event->valueType != QV_VALUE_TYPE_DEMOD_SAMPLE || event->count == 0 ||
        strcmp(event->path, path) != 0) {
      continue;
    }
    samples = (const QVDemodSample*)event->value;
    if (stream->samples == 0) {
      stream->firstTimestamp = samples[0].timestamp;
    }
    stream->lastTimestamp = samples[event->count - 1].timestamp;
    stream->samples += event->count;
  }
  qvAPIDeallocateEventEx(event);
  return ok;
}

static void upperCase(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z') {
      *text = (char)(*text - 'a' + 'A');
    }
  }
}

static int session(QVConnectionProxy* conn, const char* host, uint16_t port,
                   const char* device) {
  char demod[128];
  char path[192];
  char polledPath[192];
  char nodes[8192];
  char* name;
  double rate = 0;
  double timebase = 0;
  Stream stream = {0, 0, 0};

  if (!CALL(conn, qvAPIConnectEx, conn, host, port, QV_API_LEVEL_6, NULL)) {
    return 0;
  }
  printf("connected to %s:%u at API level 6\n", host, (unsigned)port);

  snprintf(demod, sizeof demod, "/%s/demods/0/", device);
  if (!CALL(conn, qvAPIListNodes, conn, demod, nodes, sizeof nodes, QV_LIST_NODES_ALL)) {
    return 0;
  }
  printf("nodes of %s:\n", demod);
  for (name = strtok(nodes, "\n"); name != NULL; name = strtok(NULL, "\n")) {
    printf("  %s\n", name);
  }

  snprintf(path, sizeof path, "%srate", demod);
  if (!CALL(conn, qvAPIGetValueD, conn, path, &rate)) {
    return 0;
  }
  printf("rate %g Sa/s\n", rate);
  rate = 2000;
  /* The synchronous set returns the rate the device took. */
  if (!CALL(conn, qvAPISyncSetValueD, conn, path, &rate)) {
    return 0;
  }
  printf("rate set to %g Sa/s\n", rate);

  /* Time stamps count ticks of the device's own clock. */
  snprintf(path, sizeof path, "/%s/system/properties/timebase", device);
  if (!CALL(conn, qvAPIGetValueD, conn, path, &timebase)) {
    return 0;
  }
  printf("device time base %g s per tick\n", timebase);

  snprintf(path, sizeof path, "%ssample", demod);
  if (!CALL(conn, qvAPISubscribe, conn, path)) {
    return 0;
  }
  printf("subscribed to %s, polling for one second\n", path);
  /* Polled events name their path in upper case. */
  snprintf(polledPath, sizeof polledPath, "%s", path);
  upperCase(polledPath);
  if (!streamForOneSecond(conn, polledPath, &stream)) {
    return 0;
  }
  printf("streamed %llu samples", (unsigned long long)stream.samples);
  if (stream.samples > 1) {
    const double span = (double)(stream.lastTimestamp - stream.firstTimestamp) * timebase;
    printf(" over %g s of device time (%.10g Sa/s)", span,
           (double)(stream.samples - 1) / span);
  }
  printf("\n");
  if (!CALL(conn, qvAPIUnSubscribe, conn, path)) {
    return 0;
  }
  printf("unsubscribed\n");
  if (!CALL(conn, qvAPIDisconnect, conn)) {
    return 0;
  }
  printf("disconnected\n");
  if (stream.samples == 0) {
    fprintf(stderr, "qvn-demo: no samples arrived\n");
    return 0;
  }
  return 1;
}

/* The whole text as a TCP port, or -1. */
static long parsePort(const char* text) {
  char* end = NULL;
  long port;
  if (text[0] < '0' || text[0] > '9' || strlen(text) > 5) {
    return -1;
  }
  port = strtol(text, &end, 10);
  return *end == '\0' && port <= 65535 ? port : -1;
}

int main(int argc, char** argv) {
  QVConnectionProxy* conn = NULL;
  long port;
  int ok;
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: qvn-demo HOST PORT [DEVICE]\n");
    return 2;
  }
  port = parsePort(argv[2]);
  if (port < 0) {
    fprintf(stderr, "qvn-demo: port '%s' is not a number from 0 to 65535\n", argv[2]);
    return 2;
  }
  if (!CALL(NULL, qvAPIInit, &conn)) {
    return 1;
  }
  ok = session(conn, argv[1], (uint16_t)port, argc == 4 ? argv[3] : "dev2345");
  if (!CALL(NULL, qvAPIDestroy, conn)) {
    ok = 0;
  }
  return ok ? 0 : 1;
}
