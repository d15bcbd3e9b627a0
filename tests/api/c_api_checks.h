#ifndef QVN_TESTS_C_API_CHECKS_H
#define QVN_TESTS_C_API_CHECKS_H

/* What the parts of the C test program share: the failure count and its
 * check, and the sections of c_api_nodes.c. */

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

void nullPointers(void);
void scalars(uint16_t port);
void bytesAndTexts(uint16_t port);
void vectors(uint16_t port);
void transactions(uint16_t port);
void failedReads(uint16_t port);
void polling(uint16_t port);
void events(void);

#endif
