/* The PID advisor made by name through libqvn.so: on the simulated PLX it publishes the
 * modelled loop and writes its gain into the device's PID. */

#include "c_api_checks.h"

void pidAdvisor(uint16_t port) {
  QVConnectionProxy* c = NULL;
  uint64_t m = 0;
  double bandwidth = 0;
  double deviceGain = 0;
  int64_t toDevice = 1;
  long polls = 0;
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  CHECK(qvAPIConnectEx(c, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);
  CHECK(qvAPIModCreate(c, &m, "pidAdvisor") == QV_SUCCESS);
  CHECK(qvAPIModSetString(c, m, "device", "dev2345") == QV_SUCCESS);
  CHECK(qvAPIModSetDoubleData(c, m, "pid/p", 3.25) == QV_SUCCESS);
  CHECK(qvAPIModExecute(c, m) == QV_SUCCESS);
  /* Each get is a round of the module's command hand-over: no sleep of its own. */
  while (bandwidth == 0 && polls++ < 100000000L) {
    CHECK(qvAPIModGetDouble(c, m, "bw", &bandwidth) == QV_SUCCESS);
  }
  CHECK(bandwidth > 0);
  CHECK(qvAPIModSetDoubleData(c, m, "bw", 1.0) != QV_SUCCESS);
  CHECK(qvAPIModSetIntegerData(c, m, "todevice", 1) == QV_SUCCESS);
  polls = 0;
  while (toDevice != 0 && polls++ < 100000000L) {
    CHECK(qvAPIModGetInteger(c, m, "todevice", &toDevice) == QV_SUCCESS);
  }
  polls = 0;
  while (deviceGain != 3.25 && polls++ < 1000000L) {
    CHECK(qvAPIGetValueD(c, "/dev2345/pids/0/p", &deviceGain) == QV_SUCCESS);
  }
  CHECK(deviceGain == 3.25);
  CHECK(qvAPIModClear(c, m) == QV_SUCCESS);
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}
