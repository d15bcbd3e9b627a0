/* qvn-demo: one session through the C API of libqvn.so against a data
 * server: list a device's first demodulator, read and set its rate, stream
 * its samples for a second and report what arrived, measured in the device's
 * own time. Given a resonance, it then sweeps the oscillator across it with
 * the sweeper module, reports the centre and width it finds, and saves the
 * sweep as MAT and HDF5 files. Every step says what it does; a failing call
 * prints the export, its result code, the code's text and the connection's
 * last error. */

#define _POSIX_C_SOURCE 199309L

#include <math.h>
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

/* What the sweep measures and where its files go. */
typedef struct {
  double centre; /* the resonance the server was given, Hz */
  double quality;
  long points;
  const char* folder;
} SweepPlan;

/* The points of a finished sweep. */
typedef struct {
  size_t count;
  double* frequency;
  double* r;
} Sweep;

/* What the curve says about the resonance; a width of 0 where the sweep
 * does not reach both half-power points. */
typedef struct {
  double centre;
  double peak;
  double width;
} Resonance;

static void pause10ms(void) {
  struct timespec wait = {0, 10000000};
  nanosleep(&wait, NULL);
}

/* A sweep whose progress stands still this long has stalled. */
#define STALL_SECONDS 60.0

/* Waits for the module to finish, printing a line at every 10 % of its
 * progress. */
static int waitForSweep(QVConnectionProxy* conn, uint64_t sweeper, long points) {
  int64_t finished = 0;
  int printed = 0;
  double last = -1;
  struct timespec start, moved;
  clock_gettime(CLOCK_MONOTONIC, &start);
  moved = start;
  while (!finished) {
    double progress = 0;
    if (!CALL(conn, qvAPIModFinished, conn, sweeper, &finished) ||
        !CALL(conn, qvAPIModProgress, conn, sweeper, &progress)) {
      return 0;
    }
    for (; printed < 10 && progress >= (printed + 1) / 10.0; ++printed) {
      printf("  %3d %% swept (%ld of %ld points, %.1f s)\n", (printed + 1) * 10,
             points * (printed + 1) / 10, points, secondsSince(&start));
      fflush(stdout);
    }
    if (progress != last) {
      last = progress;
      clock_gettime(CLOCK_MONOTONIC, &moved);
    } else if (secondsSince(&moved) > STALL_SECONDS) {
      fprintf(stderr, "qvn-demo: the sweep has stood at %.0f %% for %.0f s\n", progress * 100,
              STALL_SECONDS);
      return 0;
    }
    if (!finished) {
      pause10ms();
    }
  }
  return 1;
}

/* Copies the frequencies and amplitudes of the newest sweep of the path. */
static int readSweep(QVConnectionProxy* conn, uint64_t sweeper, const char* path, Sweep* sweep) {
  QVModuleEvent* event = NULL;
  const QVSweeperWave* wave;
  char node[256];
  char wanted[256];
  QVValueType_enum type = QV_VALUE_TYPE_NONE;
  uint64_t chunks = 0;
  size_t i;
  int found = 0;
  if (!CALL(conn, qvAPIModRead, conn, sweeper, "")) {
    return 0;
  }
  /* Paths compare without regard to case. */
  snprintf(wanted, sizeof wanted, "%s", path);
  upperCase(wanted);
  while (!found &&
         qvAPIModNextNode(conn, sweeper, node, sizeof node, &type, &chunks) == QV_SUCCESS) {
    upperCase(node);
    found = strcmp(node, wanted) == 0 && type == QV_VALUE_TYPE_SWEEPER_WAVE && chunks > 0;
  }
  if (!found) {
    fprintf(stderr, "qvn-demo: the sweeper's result holds no sweep of %s\n", path);
    return 0;
  }
  if (!CALL(conn, qvAPIModGetChunk, conn, sweeper, chunks - 1, &event)) {
    return 0;
  }
  wave = (const QVSweeperWave*)event->value;
  if (event->valueType == QV_VALUE_TYPE_SWEEPER_WAVE && event->count > 0 &&
      wave->sampleformat == 1 && wave->samplecount > 1) {
    sweep->frequency = malloc((size_t)wave->samplecount * sizeof(double));
    sweep->r = malloc((size_t)wave->samplecount * sizeof(double));
    if (sweep->frequency != NULL && sweep->r != NULL) {
      sweep->count = (size_t)wave->samplecount;
    }
  }
  for (i = 0; i < sweep->count; ++i) {
    QVSweeperDemodWaveSample point;
    memcpy(&point, wave->samples + i * sizeof point, sizeof point);
    sweep->frequency[i] = point.frequency;
    sweep->r[i] = point.r;
  }
  if (!CALL(conn, qvAPIModEventDeallocate, conn, sweeper, event)) {
    return 0;
  }
  if (sweep->count == 0) {
    fprintf(stderr, "qvn-demo: the sweep of %s holds no demodulator points\n", path);
    return 0;
  }
  return 1;
}

/* The frequency between points i and i + 1 where r^2 passes the level. */
static double crossing(const Sweep* sweep, size_t i, double level) {
  const double a = sweep->r[i] * sweep->r[i];
  const double b = sweep->r[i + 1] * sweep->r[i + 1];
  return sweep->frequency[i] +
         (level - a) / (b - a) * (sweep->frequency[i + 1] - sweep->frequency[i]);
}

/* Near a resonance 1/r^2 is a parabola in the frequency: through the
 * highest point and its neighbours it gives the centre and the peak between
 * two points as well; the half-power points give the width. */
static Resonance findResonance(const Sweep* sweep) {
  Resonance found;
  double level;
  size_t top = 0;
  size_t low, high, i;
  for (i = 1; i < sweep->count; ++i) {
    if (sweep->r[i] > sweep->r[top]) {
      top = i;
    }
  }
  found.centre = sweep->frequency[top];
  found.peak = sweep->r[top];
  found.width = 0;
  if (top > 0 && top + 1 < sweep->count) {
    const double x0 = sweep->frequency[top - 1], x1 = sweep->frequency[top];
    const double x2 = sweep->frequency[top + 1];
    const double y0 = 1 / (sweep->r[top - 1] * sweep->r[top - 1]);
    const double y1 = 1 / (sweep->r[top] * sweep->r[top]);
    const double y2 = 1 / (sweep->r[top + 1] * sweep->r[top + 1]);
    const double slope = (y1 - y0) / (x1 - x0);
    const double curvature = ((y2 - y1) / (x2 - x1) - slope) / (x2 - x0);
    if (curvature > 0) {
      const double x = (x0 + x1) / 2 - slope / (2 * curvature);
      const double y = y0 + slope * (x - x0) + curvature * (x - x0) * (x - x1);
      found.centre = x;
      found.peak = y > 0 ? 1 / sqrt(y) : found.peak;
    }
  }
  level = found.peak * found.peak / 2;
  for (low = top; low > 0 && sweep->r[low - 1] * sweep->r[low - 1] > level; --low) {
  }
  for (high = top; high + 1 < sweep->count && sweep->r[high + 1] * sweep->r[high + 1] > level;
       ++high) {
  }
  if (low > 0 && high + 1 < sweep->count) {
    found.width = crossing(sweep, high, level) - crossing(sweep, low - 1, level);
  }
  return found;
}

/* Saves the module's result in one file format and waits until it is
 * written. */
static int saveSweep(QVConnectionProxy* conn, uint64_t sweeper, int64_t format) {
  int64_t pending = 1;
  int waits;
  if (!CALL(conn, qvAPIModSetIntegerData, conn, sweeper, "save/fileformat", format) ||
      !CALL(conn, qvAPIModSetIntegerData, conn, sweeper, "save/save", 1)) {
    return 0;
  }
  for (waits = 0; pending != 0 && waits < 3000; ++waits) {
    if (!CALL(conn, qvAPIModGetInteger, conn, sweeper, "save/save", &pending)) {
      return 0;
    }
    if (pending != 0) {
      pause10ms();
    }
  }
  if (pending != 0) {
    fprintf(stderr, "qvn-demo: the save did not finish within 30 s\n");
    return 0;
  }
  return 1;
}

static int configureSweep(QVConnectionProxy* conn, uint64_t sweeper, const char* device,
                          const SweepPlan* plan, double start, double stop) {
  return CALL(conn, qvAPIModSetString, conn, sweeper, "device", device) &&
         CALL(conn, qvAPIModSetDoubleData, conn, sweeper, "start", start) &&
         CALL(conn, qvAPIModSetDoubleData, conn, sweeper, "stop", stop) &&
         CALL(conn, qvAPIModSetIntegerData, conn, sweeper, "samplecount", plan->points) &&
         /* Each point settles to a millionth of its step, so no point keeps
          * a trace of the one before and the curve stays symmetric. */
         CALL(conn, qvAPIModSetDoubleData, conn, sweeper, "settling/inaccuracy", 1e-6) &&
         CALL(conn, qvAPIModSetString, conn, sweeper, "save/directory", plan->folder);
}

static int measureResonance(QVConnectionProxy* conn, uint64_t sweeper, const char* device,
                            const SweepPlan* plan) {
  /* Five widths to either side show the whole peak and its tails. */
  const double halfSpan = 5 * plan->centre / plan->quality;
  const double start = plan->centre - halfSpan > 0 ? plan->centre - halfSpan : plan->centre / 10;
  const double stop = plan->centre + halfSpan;
  char path[192];
  Sweep sweep = {0, NULL, NULL};
  Resonance found;
  int ok;
  snprintf(path, sizeof path, "/%s/demods/0/sample", device);
  if (!configureSweep(conn, sweeper, device, plan, start, stop) ||
      !CALL(conn, qvAPIModSubscribe, conn, sweeper, path) ||
      !CALL(conn, qvAPIModExecute, conn, sweeper)) {
    return 0;
  }
  printf("sweeping %s from %g Hz to %g Hz in %ld points\n", path, start, stop, plan->points);
  /* File formats 0 and 4: MAT and HDF5. */
  ok = waitForSweep(conn, sweeper, plan->points) && saveSweep(conn, sweeper, 0) &&
       saveSweep(conn, sweeper, 4);
  if (ok) {
    printf("saved the sweep as MAT and HDF5 files\n");
  }
  /* Reading takes the result out of the module: it is saved first. */
  ok = ok && readSweep(conn, sweeper, path, &sweep);
  if (ok) {
    found = findResonance(&sweep);
    printf("resonance found at %.1f Hz (the server was given %g Hz)\n", found.centre,
           plan->centre);
    printf("peak amplitude %.4g V\n", found.peak);
    if (found.width > 0) {
      printf("width %.1f Hz between the half-power points: Q %.1f (the server was given %g)\n",
             found.width, found.centre / found.width, plan->quality);
    } else {
      printf("width unknown: the sweep does not reach both half-power points\n");
    }
  }
  free(sweep.frequency);
  free(sweep.r);
  return ok;
}

static int sweepResonance(QVConnectionProxy* conn, const char* device, const SweepPlan* plan) {
  uint64_t sweeper = 0;
  int ok;
  if (!CALL(conn, qvAPIModCreate, conn, &sweeper, "sweep")) {
    return 0;
  }
  printf("created a sweeper module\n");
  ok = measureResonance(conn, sweeper, device, plan);
  if (!CALL(conn, qvAPIModClear, conn, sweeper)) {
    return 0;
  }
  return ok;
}

static int session(QVConnectionProxy* conn, const char* host, uint16_t port,
                   const char* device, const SweepPlan* plan) {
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
  if (plan != NULL && !sweepResonance(conn, device, plan)) {
    return 0;
  }
  if (!CALL(conn, qvAPIDisconnect, conn)) {
    return 0;
  }
  printf("disconnected\n");
  if (stream.samples == 0) {
    fprintf(stderr, "qvn-demo: no samples arrived\n");
    return 0;
  }
  if (plan != NULL) {
    printf("the sweep's MAT and HDF5 files are in %s\n", plan->folder);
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

/* The whole text as a positive, finite number, or 0. */
static double parsePositive(const char* text) {
  char* end = NULL;
  const double value = strtod(text, &end);
  return end != text && *end == '\0' && value > 0 && value <= 1e300 ? value : 0;
}

/* The resonance arguments F0 Q POINTS FOLDER; says which one is wrong. */
static int parsePlan(char** arguments, SweepPlan* plan) {
  const double points = parsePositive(arguments[2]);
  plan->centre = parsePositive(arguments[0]);
  plan->quality = parsePositive(arguments[1]);
  plan->points = (long)points;
  plan->folder = arguments[3];
  if (plan->centre == 0) {
    fprintf(stderr, "qvn-demo: centre frequency '%s' is not a positive number of Hz\n",
            arguments[0]);
  } else if (plan->quality == 0) {
    fprintf(stderr, "qvn-demo: quality factor '%s' is not a positive number\n", arguments[1]);
  } else if (points != (double)plan->points || points < 3 || points > 100000) {
    fprintf(stderr, "qvn-demo: point count '%s' is not a whole number from 3 to 100000\n",
            arguments[2]);
  } else if (plan->folder[0] == '\0') {
    fprintf(stderr, "qvn-demo: the folder for the saved sweep is empty\n");
  } else {
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  QVConnectionProxy* conn = NULL;
  SweepPlan plan;
  long port;
  int ok;
  if (argc != 3 && argc != 4 && argc != 8) {
    fprintf(stderr, "usage: qvn-demo HOST PORT [DEVICE [F0 Q POINTS FOLDER]]\n"
                    "  F0 Q    the resonance to sweep across: centre in Hz, quality factor\n"
                    "  POINTS  frequencies swept\n"
                    "  FOLDER  where the sweep is saved as MAT and HDF5 files\n");
    return 2;
  }
  port = parsePort(argv[2]);
  if (port < 0) {
    fprintf(stderr, "qvn-demo: port '%s' is not a number from 0 to 65535\n", argv[2]);
    return 2;
  }
  if (argc == 8 && !parsePlan(argv + 4, &plan)) {
    return 2;
  }
  if (!CALL(NULL, qvAPIInit, &conn)) {
    return 1;
  }
  ok = session(conn, argv[1], (uint16_t)port, argc >= 4 ? argv[3] : "dev2345",
               argc == 8 ? &plan : NULL);
  if (!CALL(NULL, qvAPIDestroy, conn)) {
    ok = 0;
  }
  return ok ? 0 : 1;
}
