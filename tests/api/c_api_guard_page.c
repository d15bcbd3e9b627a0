/* Texts without a terminating 0 that end where readable memory ends: the
 * string setters read no byte beyond their limit of 65536. */

/* MAP_ANONYMOUS is no POSIX 2008 name. */
#define _DEFAULT_SOURCE 1

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "c_api_checks.h"

#define TEXT_LIMIT 65536

void unterminatedTexts(void) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t size = TEXT_LIMIT + page;
  QVConnectionProxy* conn = NULL;
  char* text;
  char* mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHECK(mapped != MAP_FAILED);
  if (mapped == MAP_FAILED) {
    return;
  }
  /* The text's last byte is the last readable one. */
  text = mapped + size - page - TEXT_LIMIT;
  memset(text, 'x', TEXT_LIMIT);
  CHECK(mprotect(mapped + size - page, page, PROT_NONE) == 0);
  CHECK(qvAPIInit(&conn) == QV_SUCCESS);
  {
    const Outcome outcomes[] = {
        OUTCOME(qvAPISetValueString(conn, "/dev2345/awgs/0/sequencer/program", text)),
        OUTCOME(qvAPISyncSetValueString(conn, "/dev2345/awgs/0/sequencer/program", text)),
        OUTCOME(qvAPIAsyncSetString(conn, "/dev2345/awgs/0/sequencer/program", text)),
        OUTCOME(qvAPIModSetString(conn, 1, "device", text)),
    };
    checkOutcomes(outcomes, sizeof outcomes / sizeof outcomes[0], QV_ERROR_LENGTH);
  }
  CHECK(qvAPIDestroy(conn) == QV_SUCCESS);
  CHECK(munmap(mapped, size) == 0);
}
