/* The data acquisition module made by name through libqvn.so: a few
 * parameters set and read back, one of them by keyword, and its listing. */

#include <string.h>

#include "c_api_checks.h"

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
  CHECK(qvAPIModSetIntegerData(c, m, "dataAcquisitionModule/grid/cols", 1000) == QV_SUCCESS);
  CHECK(qvAPIModGetInteger(c, m, "grid/cols", &value) == QV_SUCCESS && value == 1000);
  CHECK(qvAPIModSetString(c, m, "edge", "falling") == QV_SUCCESS);
  CHECK(qvAPIModGetInteger(c, m, "edge", &value) == QV_SUCCESS && value == 2);
  CHECK(qvAPIModSetDoubleData(c, m, "duration", 5.0) == QV_SUCCESS);
  CHECK(qvAPIModGetInteger(c, m, "buffercount", &value) == QV_SUCCESS && value == 27);
  CHECK(qvAPIModGetDouble(c, m, "duration", &duration) == QV_SUCCESS && duration == 5.0);
  CHECK(qvAPIModSetString(c, m, "device", "dev2345") == QV_SUCCESS);
  CHECK(qvAPIModGetString(c, m, "device", text, &length, sizeof text) == QV_SUCCESS);
  CHECK(strcmp(text, "dev2345") == 0);
  CHECK(qvAPIModSetIntegerData(c, m, "buffercount", 3) != QV_SUCCESS);
  CHECK(qvAPIModListNodesJSON(c, m, "grid/cols", json, sizeof json, 0) == QV_SUCCESS);
  CHECK(json[0] == '{' && strstr(json, "grid\\/cols") != NULL);
  CHECK(qvAPIModClear(c, m) == QV_SUCCESS);
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}
