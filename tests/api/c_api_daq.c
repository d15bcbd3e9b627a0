/* The data acquisition module made by name through libqvn.so: a few
 * parameters set and read back, one of them by keyword, and its listing;
 * then two edge-triggered grids recorded and read back chunk by chunk. */

#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <string.h>
#include <time.h>

#include "c_api_checks.h"

/* Sets parameters in one form and reads some back in another, so the checks cover the conversions
   as well as the storage. */
void dataAcquisition(uint16_t port) {
  QVConnectionProxy* c = NULL;
  uint64_t m = 0;
  int64_t value = 0;
  double duration = 0;
  char text[64];
  char json[4096];
  uint32_t length = 0;
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  CHECK(qvAPIConnectEx(c, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);
  CHECK(qvAPIModCreate(c, &m, "dataAcquisitionModule") == QV_SUCCESS);
  /* The module's name in front of the path is optional: the value set with it is read back without
     it. */
  CHECK(qvAPIModSetIntegerData(c, m, "dataAcquisitionModule/grid/cols", 1000) == QV_SUCCESS);
  CHECK(qvAPIModGetInteger(c, m, "grid/cols", &value) == QV_SUCCESS && value == 1000);
  /* The keyword is readable as a number: the integer getter returns 2 for "falling". */
  CHECK(qvAPIModSetString(c, m, "edge", "falling") == QV_SUCCESS);
  CHECK(qvAPIModGetInteger(c, m, "edge", &value) == QV_SUCCESS && value == 2);
  CHECK(qvAPIModSetDoubleData(c, m, "duration", 5.0) == QV_SUCCESS);
  /* Nothing here sets buffercount successfully: it reads 27 once duration is 5.0, and writing it
     is refused below. */
  CHECK(qvAPIModGetInteger(c, m, "buffercount", &value) == QV_SUCCESS && value == 27);
  CHECK(qvAPIModGetDouble(c, m, "duration", &duration) == QV_SUCCESS && duration == 5.0);
  CHECK(qvAPIModSetString(c, m, "device", "dev2345") == QV_SUCCESS);
  CHECK(qvAPIModGetString(c, m, "device", text, &length, sizeof text) == QV_SUCCESS);
  CHECK(strcmp(text, "dev2345") == 0);
  CHECK(qvAPIModSetIntegerData(c, m, "buffercount", 3) != QV_SUCCESS);
  CHECK(qvAPIModListNodesJSON(c, m, "grid/cols", json, sizeof json, 0) == QV_SUCCESS);
  /* The JSON text escapes the slash, so the search is for a backslash and a slash. */
  CHECK(json[0] == '{' && strstr(json, "grid\\/cols") != NULL);
  CHECK(qvAPIModClear(c, m) == QV_SUCCESS);
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}

static void pause10ms(void) {
  /* 10000000 ns are 10 ms. An interrupted sleep merely ends one wait early, so its result is not
     looked at. */
  struct timespec wait = {0, 10000000};
  nanosleep(&wait, NULL);
}

/* One signal serves as trigger, as subscription and as the node looked for in the result. */
void dataAcquisitionRecording(uint16_t port) {
  const char* signal = "/dev2345/demods/0/sample.x";
  QVConnectionProxy* c = NULL;
  uint64_t m = 0;
  int64_t finished = 0;
  double progress = 0;
  char path[256] = "";
  QVValueType_enum type = 0;
  uint64_t chunks = 0;
  uint64_t chunk = 0;
  int waits = 0;
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  CHECK(qvAPIConnectEx(c, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);
  CHECK(qvAPIModCreate(c, &m, "dataAcquisitionModule") == QV_SUCCESS);
  CHECK(qvAPIModSetString(c, m, "triggernode", signal) == QV_SUCCESS);
  CHECK(qvAPIModSetIntegerData(c, m, "type", 1) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "level", 0.0) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "hysteresis", 1e-4) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "holdoff/time", 0.0) == QV_SUCCESS);
  /* 200 columns over 0.2 s are 1 ms apart, and the delay of -0.1 s starts the grid 100 columns
     before the trigger, which therefore falls on cell 100. */
  CHECK(qvAPIModSetIntegerData(c, m, "grid/cols", 200) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "duration", 0.2) == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "delay", -0.1) == QV_SUCCESS);
  CHECK(qvAPIModSetIntegerData(c, m, "count", 2) == QV_SUCCESS);
  CHECK(qvAPIModSubscribe(c, m, signal) == QV_SUCCESS);
  CHECK(qvAPIModExecute(c, m) == QV_SUCCESS);
  /* The server's tone rises through zero once a second. */
  while (finished == 0 && waits++ < 1000) {
    /* 1000 rounds of 10 ms allow about 10 s for two triggers; a module that never finishes fails
       the check after the loop instead of hanging the program. */
    CHECK(qvAPIModFinished(c, m, &finished) == QV_SUCCESS);
    pause10ms();
  }
  CHECK(finished == 1);
  CHECK(qvAPIModProgress(c, m, &progress) == QV_SUCCESS && progress == 1.0);
  CHECK(qvAPIModRead(c, m, "") == QV_SUCCESS);
  /* The comparison comes before the call, so type and chunks still belong to the signal when the
     loop stops at it. A failing call also ends the loop, and the next check reports that. */
  while (strcmp(path, signal) != 0 &&
         qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_SUCCESS) {
  }
  CHECK(strcmp(path, signal) == 0);
  CHECK(type == QV_VALUE_TYPE_DOUBLE_DATA_TS && chunks == 2);
  /* A wrong chunk count is already reported above; the second condition then skips the reading. */
  for (chunk = 0; chunk < chunks && chunks == 2; ++chunk) {
    QVModuleEvent* event = NULL;
    const QVDoubleDataTS* cells = NULL;
    uint32_t i = 0;
    int nan = 0;
    CHECK(qvAPIModGetChunk(c, m, chunk, &event) == QV_SUCCESS && event != NULL);
    if (event == NULL) {
      continue;
    }
    cells = (const QVDoubleDataTS*)event->value;
    CHECK(event->count == 200 && event->header->gridcols == 200);
    CHECK((event->header->flags & 1) != 0);
    for (i = 0; i < event->count; ++i) {
      /* Counted first and checked once, so a bad grid prints one line rather than up to 200. */
      nan += isnan(cells[i].value) ? 1 : 0;
    }
    CHECK(nan == 0);
    /* The trigger column, 0.1 s after the grid's start, crosses zero upwards. */
    CHECK(cells[99].value < 0 && cells[100].value >= 0);
    /* Each event is given back on its own, before the module is cleared. */
    CHECK(qvAPIModEventDeallocate(c, m, event) == QV_SUCCESS);
  }
  CHECK(qvAPIModClear(c, m) == QV_SUCCESS);
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}
