/* A C99 caller of the discovery exports of libqvn.so, in a network of its
 * own where a simulated data server at 127.0.0.1 answers discovery for the
 * devices dev1 and dev2. Prints every failed check and
 * exits with 1 when there was one. */

#include <stdio.h>
#include <string.h>

#include "c_api_checks.h"
#include "qvn/qv_api.h"

/* The shared header only declares this counter. The checks add to it and main turns it into the
   exit code. */
int failures = 0;

void lastError(QVConnectionProxy* conn, char* buffer, uint32_t size) {
  CHECK(qvAPIGetLastError(conn, buffer, size) == QV_SUCCESS);
}

/* Compares the whole text and prints both on a mismatch, which a plain CHECK would not show. */
static void lastErrorIs(QVConnectionProxy* conn, const char* expected) {
  char text[1024];
  lastError(conn, text, sizeof text);
  if (strcmp(text, expected) != 0) {
    printf("last error '%s', not '%s'\n", text, expected);
    ++failures;
  }
}

/* Passes three kinds of bad handle: null, one already destroyed and one that qvAPIInit never made.
   Each must come back as an error code. */
static void invalidHandles(void) {
  QVConnectionProxy* conn = NULL;
  double foreign[8] = {0};
  QVConnectionProxy* stranger = (QVConnectionProxy*)foreign;
  const char* text = NULL;
  char ids[16];
  int64_t value = 0;
  CHECK(qvAPIInit(&conn) == QV_SUCCESS);
  CHECK(qvAPIDestroy(conn) == QV_SUCCESS);
  {
    /* The calls run while the table is being filled, in an order C does not fix, so none may
       depend on another. The text-returning calls reject the handle itself as an argument; in the
       last two a null argument outranks the bad handle. */
    const Outcome refusedAsArgument[] = {
        OUTCOME(qvAPIDiscoveryFind(NULL, "dev1", &text)),
        OUTCOME(qvAPIDiscoveryFind(conn, "dev1", &text)),
        OUTCOME(qvAPIDiscoveryGet(stranger, "DEV1", &text)),
        OUTCOME(qvAPIDiscoveryGetValueS(conn, "DEV1", "owner", &text)),
        OUTCOME(qvAPIDiscoveryFindAll(conn, NULL, sizeof ids)),
        OUTCOME(qvAPIDiscoveryGetValueI(conn, "DEV1", NULL, &value)),
    };
    /* With their other arguments valid, these two functions report a bad handle as a connection
       error instead. */
    const Outcome refusedAsHandle[] = {
        OUTCOME(qvAPIDiscoveryFindAll(NULL, ids, sizeof ids)),
        OUTCOME(qvAPIDiscoveryFindAll(conn, ids, sizeof ids)),
        OUTCOME(qvAPIDiscoveryGetValueI(stranger, "DEV1", "serverport", &value)),
    };
    checkOutcomes(refusedAsArgument, sizeof refusedAsArgument / sizeof *refusedAsArgument,
                  QV_ERROR_INVALID_ARGUMENT);
    checkOutcomes(refusedAsHandle, sizeof refusedAsHandle / sizeof *refusedAsHandle,
                  QV_ERROR_CONNECTION);
  }
}

/* Each call has one null pointer and is otherwise valid, so a refusal can be traced to that
   pointer. */
static void nullArguments(QVConnectionProxy* conn) {
  const char* text = NULL;
  int64_t value = 0;
  const Outcome outcomes[] = {
      OUTCOME(qvAPIDiscoveryFind(conn, NULL, &text)),
      OUTCOME(qvAPIDiscoveryFind(conn, "dev1", NULL)),
      OUTCOME(qvAPIDiscoveryGet(conn, NULL, &text)),
      OUTCOME(qvAPIDiscoveryGet(conn, "DEV1", NULL)),
      OUTCOME(qvAPIDiscoveryGetValueI(conn, NULL, "serverport", &value)),
      OUTCOME(qvAPIDiscoveryGetValueI(conn, "DEV1", "serverport", NULL)),
      OUTCOME(qvAPIDiscoveryGetValueS(conn, "DEV1", NULL, &text)),
      OUTCOME(qvAPIDiscoveryGetValueS(conn, "DEV1", "owner", NULL)),
  };
  checkOutcomes(outcomes, sizeof outcomes / sizeof *outcomes, QV_ERROR_INVALID_ARGUMENT);
  /* Refused before any work: the fresh handle's last error stays empty. */
  lastErrorIs(conn, "");
}

static void findAll(QVConnectionProxy* conn) {
  char ids[12];
  /* The filler reveals writes: byte 0 must keep it when the buffer is too small, and byte 10 when
     the list fits. */
  memset(ids, 'z', sizeof ids);
  /* The list takes 4 + 1 + 4 + 1 = 10 bytes, with the newline between the ids and the terminator,
     so 9 is one short. */
  CHECK(qvAPIDiscoveryFindAll(conn, ids, 9) == QV_ERROR_LENGTH);
  CHECK(ids[0] == 'z');
  /* The discovery itself succeeded. */
  lastErrorIs(conn, "");
  CHECK(qvAPIDiscoveryFindAll(conn, ids, 10) == QV_SUCCESS);
  CHECK(memcmp(ids, "DEV1\nDEV2\0", 10) == 0);
  CHECK(ids[10] == 'z');
  lastErrorIs(conn, "");
}

/* Both devices are known after findAll: each id gets its own texts, and a
 * text handed out earlier stays where it was. */
static void propertiesOfTwoDevices(QVConnectionProxy* conn) {
  const char* first = NULL;
  const char* second = NULL;
  const char* again = NULL;
  const char* text = NULL;
  int64_t value = -1;
  CHECK(qvAPIDiscoveryGet(conn, "DEV1", &first) == QV_SUCCESS);
  CHECK(first != NULL && strstr(first, "\"deviceid\": \"DEV1\"") != NULL);
  /* Lower case finds the device as well, while its JSON text has the id DEV2. */
  CHECK(qvAPIDiscoveryGet(conn, "dev2", &second) == QV_SUCCESS);
  CHECK(second != NULL && strstr(second, "\"deviceid\": \"DEV2\"") != NULL);
  CHECK(first != NULL && strstr(first, "\"deviceid\": \"DEV1\"") != NULL);
  CHECK(qvAPIDiscoveryGet(conn, "DEV1", &again) == QV_SUCCESS);
  /* Compares addresses, not contents: a repeated request must hand out the very text that was
     stored. */
  CHECK(again == first);
  CHECK(qvAPIDiscoveryGetValueS(conn, "DEV1", "deviceid", &text) == QV_SUCCESS);
  CHECK(text != NULL && strcmp(text, "DEV1") == 0);
  CHECK(qvAPIDiscoveryGetValueS(conn, "DEV2", "deviceid", &text) == QV_SUCCESS);
  CHECK(text != NULL && strcmp(text, "DEV2") == 0);
  CHECK(qvAPIDiscoveryGetValueS(conn, "DEV2", "serveraddress", &text) == QV_SUCCESS);
  CHECK(text != NULL && strcmp(text, "127.0.0.1") == 0);
  CHECK(qvAPIDiscoveryGetValueS(conn, "DEV2", "interfaces", &text) == QV_SUCCESS);
  CHECK(text != NULL && strcmp(text, "1GbE") == 0);
  CHECK(qvAPIDiscoveryGetValueI(conn, "DEV2", "serverport", &value) == QV_SUCCESS);
  CHECK(value == 8004);
  CHECK(qvAPIDiscoveryGetValueI(conn, "DEV1", "discoverable", &value) == QV_SUCCESS);
  CHECK(value == 1);
  lastErrorIs(conn, "");
}

/* text and value start with marker values, so the later checks show that failed lookups leave the
   caller's output alone. */
static void lookupFailures(QVConnectionProxy* conn) {
  const char* text = "untouched";
  int64_t value = -1;
  int attempt;
  /* A failed text is not kept: asking again fails again. */
  for (attempt = 0; attempt < 2; ++attempt) {
    CHECK(qvAPIDiscoveryGet(conn, "DEV9", &text) == QV_ERROR_DEVICE_NOT_FOUND);
    lastErrorIs(conn, "Device not found.");
    CHECK(qvAPIDiscoveryGetValueS(conn, "DEV1", "timestamp", &text) == QV_ERROR_COMMAND);
    /* The message names the requested type, as each getter looks for a property of its own type. */
    lastErrorIs(conn, "Property 'timestamp' of type String not found.");
  }
  CHECK(strcmp(text, "untouched") == 0);
  CHECK(qvAPIDiscoveryGetValueS(conn, "DEV1", "reserved/json", &text) == QV_ERROR_COMMAND);
  CHECK(qvAPIDiscoveryGetValueI(conn, "DEV1", "owner", &value) == QV_ERROR_COMMAND);
  lastErrorIs(conn, "Property 'owner' of type Integer not found.");
  CHECK(value == -1);
  /* The error code is the same as for an unknown device; only the last error tells the two apart. */
  CHECK(qvAPIDiscoveryFind(conn, "lab-pc:abc", &text) == QV_ERROR_DEVICE_NOT_FOUND);
  lastErrorIs(conn, "No valid device serial string.");
}

/* A find empties the store and names the device the later texts are for. */
static void findThenGet(QVConnectionProxy* conn) {
  const char* id = NULL;
  const char* json = NULL;
  CHECK(qvAPIDiscoveryFind(conn, "dev2", &id) == QV_SUCCESS);
  CHECK(id != NULL && strcmp(id, "DEV2") == 0);
  /* id still points to the text handed out by the find, so that text must survive into this call. */
  CHECK(qvAPIDiscoveryGet(conn, id, &json) == QV_SUCCESS);
  CHECK(json != NULL && strstr(json, "\"serveraddress\": \"127.0.0.1\"") != NULL);
  CHECK(qvAPIDiscoveryFind(conn, "192.168.7.9:8123", &id) == QV_SUCCESS);
  /* For an address with a port, the id is the address alone. */
  CHECK(id != NULL && strcmp(id, "192.168.7.9") == 0);
  /* lookupFailures left an error on this handle, so this also shows that successful calls reset
     it. */
  lastErrorIs(conn, "");
}

/* The order matters: nullArguments needs the fresh handle, propertiesOfTwoDevices needs the
   devices found by findAll, and findThenGet comes last because its find empties the store. */
int main(void) {
  QVConnectionProxy* conn = NULL;
  invalidHandles();
  CHECK(qvAPIInit(&conn) == QV_SUCCESS);
  nullArguments(conn);
  findAll(conn);
  propertiesOfTwoDevices(conn);
  lookupFailures(conn);
  findThenGet(conn);
  CHECK(qvAPIDestroy(conn) == QV_SUCCESS);
  if (failures == 0) {
    printf("ok\n");
  }
  return failures == 0 ? 0 : 1;
}
