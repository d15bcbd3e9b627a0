/* A C99 caller of libqvn.so: handles, connecting, error texts, build
 * information, node access, transactions, subscriptions and polling against
 * data servers at 127.0.0.1: the first port's server has transactions, the
 * second's has none. Prints every failed check and exits with 1 when there
 * was one. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_api_checks.h"
#include "qvn/qv_api.h"

/* Shared by all the test files, which add to it; main turns it into the exit code. */
int failures = 0;

/* Copies the handle's error text. Reading does not clear it, so tests can fetch it again to see
   whether a later call changed it. */
void lastError(QVConnectionProxy* conn, char* buffer, uint32_t size) {
  CHECK(qvAPIGetLastError(conn, buffer, size) == QV_SUCCESS);
}

/* Checks that handles which are null, destroyed or never made are answered with an error code. */
static void handles(void) {
  QVConnectionProxy* conn = NULL;
  /* Zeroed memory that never came from qvAPIInit, standing in for a stray pointer. */
  double foreign[8] = {0};
  char text[64];
  CHECK(qvAPIInit(NULL) == QV_ERROR_INVALID_ARGUMENT);
  CHECK(qvAPIDestroy(NULL) == QV_ERROR_INVALID_ARGUMENT);
  CHECK(qvAPIInit(&conn) == QV_SUCCESS);
  CHECK(qvAPIDestroy(conn) == QV_SUCCESS);
  /* conn still holds the old address, which the library must recognise as no longer valid. */
  CHECK(qvAPIDestroy(conn) == QV_ERROR_INVALID_ARGUMENT);
  /* Disconnect reports a bad handle as a connection error, where destroy and the error text call
     it an invalid argument. */
  CHECK(qvAPIDisconnect(conn) == QV_ERROR_CONNECTION);
  CHECK(qvAPIDisconnect((QVConnectionProxy*)foreign) == QV_ERROR_CONNECTION);
  CHECK(qvAPIGetLastError((QVConnectionProxy*)foreign, text, sizeof text) ==
        QV_ERROR_INVALID_ARGUMENT);
}

static void connecting(uint16_t port) {
  /* One name differs only in case and the other only by a trailing space, so the name must match
     exactly. */
  static const char* const refused[] = {"qvapi_core", "qvAPI_Core "};
  QVConnectionProxy* conn = NULL;
  QVAPIVersion_enum level = QV_API_LEVEL_0;
  char failure[1024];
  char text[1024];
  size_t i;
  CHECK(qvAPIInit(&conn) == QV_SUCCESS);
  /* A refused port is a general failure of the connect, as every other is. */
  CHECK(qvAPIConnect(conn, "127.0.0.1", 1) == QV_ERROR_GENERAL);
  lastError(conn, failure, sizeof failure);
  CHECK(strstr(failure, "Could not connect") != NULL);
  /* Refused before any work: the last error keeps the failed connect's text. */
  for (i = 0; i < 2; ++i) {
    CHECK(qvAPIConnectEx(conn, "127.0.0.1", port, QV_API_LEVEL_6, refused[i]) ==
          QV_ERROR_CONNECTION);
    lastError(conn, text, sizeof text);
    CHECK(strcmp(text, failure) == 0);
  }
  /* A null host is an invalid argument, unlike the wrong names above, and it leaves the last error
     alone too. */
  CHECK(qvAPIConnectEx(conn, NULL, port, QV_API_LEVEL_6, NULL) == QV_ERROR_INVALID_ARGUMENT);
  lastError(conn, text, sizeof text);
  CHECK(strcmp(text, failure) == 0);
  CHECK(qvAPIConnectEx(conn, "127.0.0.1", port, QV_API_LEVEL_6, "qvAPI_Core") == QV_SUCCESS);
  lastError(conn, text, sizeof text);
  /* The successful connect clears the text of the failed one. */
  CHECK(text[0] == '\0');
  CHECK(qvAPIGetConnectionAPILevel(conn, &level) == QV_SUCCESS);
  CHECK(level == QV_API_LEVEL_6);
  /* Connects again on a handle that is already connected. The plain call takes no level and gives
     level 1, so the level drops from 6. */
  CHECK(qvAPIConnect(conn, "127.0.0.1", port) == QV_SUCCESS);
  CHECK(qvAPIGetConnectionAPILevel(conn, &level) == QV_SUCCESS);
  CHECK(level == QV_API_LEVEL_1);
  CHECK(qvAPIConnectEx(conn, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);
  CHECK(qvAPIDisconnect(conn) == QV_SUCCESS);
  CHECK(qvAPIDestroy(conn) == QV_SUCCESS);
}

static void texts(void) {
  QVConnectionProxy* conn = NULL;
  QVAPIVersion_enum level;
  char text[1024];
  char exact[12];
  const char* message = NULL;
  int base = -1;
  size_t length;
  CHECK(qvAPIInit(&conn) == QV_SUCCESS);
  /* Fails without a session, which supplies an error text of unknown length for the checks below. */
  CHECK(qvAPIGetConnectionAPILevel(conn, &level) == QV_ERROR_CONNECTION);
  lastError(conn, text, sizeof text);
  length = strlen(text);
  CHECK(length > 0 && length < sizeof text);
  /* The size must include the terminator: length bytes are too few, and one more is enough. */
  CHECK(qvAPIGetLastError(conn, text, (uint32_t)length) == QV_ERROR_LENGTH);
  CHECK(qvAPIGetLastError(conn, text, (uint32_t)length + 1) == QV_SUCCESS);
  CHECK(strlen(text) == length);
  CHECK(qvAPIDestroy(conn) == QV_SUCCESS);

  /* The name has 10 characters, so it needs 11 bytes. */
  CHECK(qvAPIListImplementations(exact, 10) == QV_ERROR_LENGTH);
  CHECK(qvAPIListImplementations(exact, 11) == QV_SUCCESS);
  CHECK(strcmp(exact, "qvAPI_Core") == 0);
  CHECK(qvAPIListImplementations(exact, 12) == QV_SUCCESS);

  CHECK(qvAPIGetError(QV_ERROR_INVALID_ARGUMENT, &message, &base) == QV_SUCCESS);
  CHECK(strcmp(message, "Invalid argument received") == 0 && base == 0x8000);
  base = -1;
  /* The base pointer may be null; the message is still given. */
  CHECK(qvAPIGetError(QV_WARNING_NOTFOUND, &message, NULL) == QV_SUCCESS);
  CHECK(strcmp(message, "Value or node not found") == 0 && base == -1);
  /* An unknown code is no failure of the lookup: it gets a general message and the error base. */
  CHECK(qvAPIGetError((QVResult_enum)0x7777, &message, &base) == QV_SUCCESS);
  CHECK(strcmp(message, "Unknown error code") == 0 && base == 0x8000);
  CHECK(qvAPIGetError(QV_SUCCESS, &message, &base) == QV_SUCCESS && base == 0);
}

static void build(void) {
  const char* version = NULL;
  const char* hash = NULL;
  unsigned int revision = 0;
  unsigned int major = 0;
  unsigned int minor = 0;
  char rest = 0;
  CHECK(qvAPIGetVersion(&version) == QV_SUCCESS);
  /* Two conversions mean that the %c found nothing, so the version ends right after its second
     number. */
  CHECK(sscanf(version, "%u.%u%c", &major, &minor, &rest) == 2);
  CHECK(qvAPIGetRevision(&revision) == QV_SUCCESS);
  /* The revision starts with the version: 3.7 would give 307, so revisions from 30700000 to
     30799999 match. */
  CHECK(revision / 100000 == major * 100 + minor);
  CHECK(qvAPIGetCommitHash(&hash) == QV_SUCCESS);
  /* Exactly 40 lower-case hexadecimal digits. */
  CHECK(strlen(hash) == 40 && strspn(hash, "0123456789abcdef") == 40);
}

/* Runs the tests in turn against the same servers, so values set by one are still there for the
   next. */
int main(int argc, char** argv) {
  uint16_t port;
  if (argc != 3) {
    printf("usage: %s PORT PORT_WITHOUT_TRANSACTIONS\n", argv[0]);
    return 2;
  }
  port = (uint16_t)atoi(argv[1]);
  handles();
  connecting(port);
  texts();
  build();
  unterminatedTexts();
  nullPointers();
  scalars(port);
  bytesAndTexts(port);
  vectors(port);
  transactions(port);
  /* The same test against the second server, which must end with the same values without
     transactions. */
  transactions((uint16_t)atoi(argv[2]));
  failedReads(port);
  polling(port);
  events();
  moduleFrame(port);
  dataAcquisition(port);
  dataAcquisitionRecording(port);
  pllAdvisor(port);
  pidAdvisor(port);
  if (failures == 0) {
    printf("ok\n");
  }
  return failures == 0 ? 0 : 1;
}
