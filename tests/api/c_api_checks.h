#ifndef QVN_TESTS_C_API_CHECKS_H
#define QVN_TESTS_C_API_CHECKS_H

/* What the parts of the C test program share: the failure count and its
 * check, and the sections of c_api_nodes.c and c_api_modules.c. */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qvn/qv_api.h"

extern int failures;

#define CHECK(condition)                                          \
  do {                                                            \
    if (!(condition)) {                                           \
      printf("%s:%d: %s\n", __FILE__, __LINE__, #condition);       \
      ++failures;                                                 \
    }                                                             \
  } while (0)

void lastError(QVConnectionProxy* conn, char* buffer, uint32_t size);

/* A call's text and its result, for tables of calls with one expected result. */
typedef struct {
  const char* call;
  QVResult_enum result;
} Outcome;

#define OUTCOME(call) \
  { #call, call }

static inline void checkOutcomes(const Outcome* outcomes, size_t count, QVResult_enum expected) {
  size_t i;
  for (i = 0; i < count; ++i) {
    if (outcomes[i].result != expected) {
      printf("%s gave 0x%x, not 0x%x\n", outcomes[i].call, (unsigned)outcomes[i].result,
             (unsigned)expected);
      ++failures;
    }
  }
}

/* The string setters on texts without a terminator that end at a page no
 * one may read; needs no server. */
void unterminatedTexts(void);
void nullPointers(void);
void scalars(uint16_t port);
void bytesAndTexts(uint16_t port);
void vectors(uint16_t port);
void transactions(uint16_t port);
void failedReads(uint16_t port);
void polling(uint16_t port);
void events(void);
/* Module exports without a module type to create; needs libqvn.so only. */
void moduleFrame(uint16_t port);
/* The data acquisition module made by name; needs libqvn.so only. */
void dataAcquisition(uint16_t port);
void dataAcquisitionRecording(uint16_t port);
/* The PLL advisor made by name; needs libqvn.so only. */
void pllAdvisor(uint16_t port);
/* The PID advisor made by name; needs libqvn.so only. */
void pidAdvisor(uint16_t port);
/* A "testModule" driven end to end; needs the test copy of the library. */
void modules(uint16_t port);

#endif
