/* The PLL advisor made by name through libqvn.so: executed, it publishes the response
 * of its default gains; its outputs refuse sets. */

#include "c_api_checks.h"

void pllAdvisor(uint16_t port) {
  QVConnectionProxy* c = NULL;
  uint64_t m = 0;
  double bandwidth = 0;
  double rate = 0;
  long polls = 0;
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  CHECK(qvAPIConnectEx(c, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);
  CHECK(qvAPIModCreate(c, &m, "pllAdvisor") == QV_SUCCESS);
  CHECK(qvAPIModExecute(c, m) == QV_SUCCESS);
  /* The module thread publishes within a few of its steps; each get is a round of the
   * module's command hand-over, so this loop waits without a sleep of its own. */
  while (bandwidth == 0 && polls++ < 100000000L) {
    CHECK(qvAPIModGetDouble(c, m, "pllbw", &bandwidth) == QV_SUCCESS);
  }
  CHECK(bandwidth > 0);
  CHECK(qvAPIModGetDouble(c, m, "rate", &rate) == QV_SUCCESS && rate == 14062500.0);
  CHECK(qvAPIModSetDoubleData(c, m, "pllbw", 1.0) != QV_SUCCESS);
  CHECK(qvAPIModClear(c, m) == QV_SUCCESS);
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}
