/* Measurement modules through the C library: refused arguments, sessions
 * without a connection, and (with the test copy of the library) a
 * "testModule" whose parameters are set and read back and whose three
 * result nodes "/abcd", "/b/x" and "/c/y" are read as module events. */

#include <stdlib.h>
#include <string.h>

#include "c_api_checks.h"

/* Drives the module exports from two entry points, each taking the data server's port. moduleFrame
   covers sessions that hold no module, through the states before, during and after a connection;
   modules creates two modules and runs the helpers iteration, moduleEvents, parameters, listing
   and lifeCycle on the first. The helpers share that module, so their order matters: iteration
   expects that nothing was read yet, and lifeCycle that nothing was executed. Failures are
   recorded by CHECK and the run goes on, so later checks may fail as a consequence of an earlier
   one. */
#define NO_MODULE "No module found for the handle specified."
#define UNTRACKED "Attempt to free untracked memory."
/* One more than the setters' limit of 65536; buffers get LONG_TEXT + 1 elements to leave room for
   the terminator. */
#define LONG_TEXT 65537

/* Searches for a part of the message only, so its other wording may change. Ask right after the
   call in question: the text belongs to the connection's last error. */
static int lastErrorHas(QVConnectionProxy* conn, const char* part) {
  char text[1024];
  lastError(conn, text, sizeof text);
  return strstr(text, part) != NULL;
}

/* Every module export with the handle's module m; those needing a
 * connection fail alike when the session has none. */
static void everyExport(QVConnectionProxy* c, uint64_t m, QVResult_enum expected) {
  /* Stays 0 unless a create wrongly succeeds; the last line of the function relies on this. */
  uint64_t handle = 0;
  int64_t i = 0;
  double d = 0;
  char text[64];
  uint16_t wide[8] = {'a', 0};
  uint8_t bytes[2] = {1, 2};
  /* Serves as the buffer size going in and as the length or count coming out, even twice in one
     call. That does no harm while every call is refused. */
  uint32_t n = sizeof text;
  QVVectorElementType_enum type;
  QVValueType_enum valueType;
  uint64_t chunks = 0;
  QVModuleEvent* event = NULL;
  /* The calls run while the array is initialised, and C does not fix the order of those side
     effects. No entry may therefore depend on the effect of another. */
  const Outcome outcomes[] = {
      OUTCOME(qvAPIModCreate(c, &handle, "sweep")),
      OUTCOME(qvAPIModClear(c, m)),
      OUTCOME(qvAPIModExecute(c, m)),
      OUTCOME(qvAPIModTrigger(c, m)),
      OUTCOME(qvAPIModFinish(c, m)),
      OUTCOME(qvAPIModFinished(c, m, &i)),
      OUTCOME(qvAPIModProgress(c, m, &d)),
      OUTCOME(qvAPIModSubscribe(c, m, "duration")),
      OUTCOME(qvAPIModUnSubscribe(c, m, "duration")),
      OUTCOME(qvAPIModSave(c, m, "file")),
      OUTCOME(qvAPIModSetDoubleData(c, m, "duration", 1)),
      OUTCOME(qvAPIModSetIntegerData(c, m, "type", 1)),
      OUTCOME(qvAPIModSetString(c, m, "device", "dev1")),
      OUTCOME(qvAPIModSetStringUnicode(c, m, "device", wide)),
      OUTCOME(qvAPIModSetByteArray(c, m, "device", bytes, 2)),
      OUTCOME(qvAPIModSetVector(c, m, "vector", &d, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 1)),
      OUTCOME(qvAPIModGetDouble(c, m, "duration", &d)),
      OUTCOME(qvAPIModGetInteger(c, m, "type", &i)),
      OUTCOME(qvAPIModGetString(c, m, "device", text, &n, sizeof text)),
      OUTCOME(qvAPIModGetStringUnicode(c, m, "device", wide, &n, 8)),
      OUTCOME(qvAPIModGetVector(c, m, "vector", text, &n, &type, &n)),
      OUTCOME(qvAPIModListNodes(c, m, "", text, sizeof text, 0)),
      OUTCOME(qvAPIModListNodesJSON(c, m, "", text, sizeof text, 0)),
      OUTCOME(qvAPIModRead(c, m, "")),
      OUTCOME(qvAPIModNextNode(c, m, text, sizeof text, &valueType, &chunks)),
      OUTCOME(qvAPIModGetChunk(c, m, 0, &event)),
      OUTCOME(qvAPIModEventDeallocate(c, m, event)),
  };
  checkOutcomes(outcomes, sizeof outcomes / sizeof outcomes[0], expected);
  /* A refused call must not write its output: neither a module handle nor an event may appear. */
  CHECK(handle == 0 && event == NULL);
}

/* Uses a handle that was initialised but never connected. Getting the argument error instead of
   the connection error shows that arguments are checked before the session is looked at. */
static void refusedArguments(void) {
  QVConnectionProxy* c = NULL;
  const uint64_t m = 1;
  uint64_t handle = 0;
  int64_t i = 0;
  double d = 0;
  char text[64];
  uint16_t wide[8] = {0};
  uint8_t bytes[2] = {0};
  uint32_t n = 0;
  QVVectorElementType_enum type;
  QVValueType_enum valueType;
  uint64_t chunks = 0;
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  {
    /* Each entry spoils exactly one argument, by a null pointer or, for one qvAPIModNextNode call,
       by a buffer size of 0. The others stay valid, so that a refusal can be put down to that one. */
    const Outcome outcomes[] = {
        OUTCOME(qvAPIModCreate(c, NULL, "sweep")),
        OUTCOME(qvAPIModCreate(c, &handle, NULL)),
        OUTCOME(qvAPIModFinished(c, m, NULL)),
        OUTCOME(qvAPIModProgress(c, m, NULL)),
        OUTCOME(qvAPIModSubscribe(c, m, NULL)),
        OUTCOME(qvAPIModUnSubscribe(c, m, NULL)),
        OUTCOME(qvAPIModSave(c, m, NULL)),
        OUTCOME(qvAPIModSetDoubleData(c, m, NULL, 1)),
        OUTCOME(qvAPIModSetIntegerData(c, m, NULL, 1)),
        OUTCOME(qvAPIModSetString(c, m, NULL, "a")),
        OUTCOME(qvAPIModSetString(c, m, "device", NULL)),
        OUTCOME(qvAPIModSetStringUnicode(c, m, NULL, wide)),
        OUTCOME(qvAPIModSetStringUnicode(c, m, "device", NULL)),
        OUTCOME(qvAPIModSetByteArray(c, m, NULL, bytes, 1)),
        OUTCOME(qvAPIModSetByteArray(c, m, "device", NULL, 1)),
        OUTCOME(qvAPIModSetVector(c, m, NULL, &d, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 1)),
        OUTCOME(qvAPIModSetVector(c, m, "vector", NULL, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 1)),
        OUTCOME(qvAPIModGetDouble(c, m, NULL, &d)),
        OUTCOME(qvAPIModGetDouble(c, m, "duration", NULL)),
        OUTCOME(qvAPIModGetInteger(c, m, NULL, &i)),
        OUTCOME(qvAPIModGetInteger(c, m, "type", NULL)),
        OUTCOME(qvAPIModGetString(c, m, NULL, text, &n, sizeof text)),
        OUTCOME(qvAPIModGetString(c, m, "device", NULL, &n, sizeof text)),
        OUTCOME(qvAPIModGetString(c, m, "device", text, NULL, sizeof text)),
        OUTCOME(qvAPIModGetStringUnicode(c, m, NULL, wide, &n, 8)),
        OUTCOME(qvAPIModGetStringUnicode(c, m, "device", NULL, &n, 8)),
        OUTCOME(qvAPIModGetStringUnicode(c, m, "device", wide, NULL, 8)),
        OUTCOME(qvAPIModGetVector(c, m, NULL, text, &n, &type, &n)),
        OUTCOME(qvAPIModGetVector(c, m, "vector", NULL, &n, &type, &n)),
        OUTCOME(qvAPIModGetVector(c, m, "vector", text, NULL, &type, &n)),
        OUTCOME(qvAPIModGetVector(c, m, "vector", text, &n, NULL, &n)),
        OUTCOME(qvAPIModGetVector(c, m, "vector", text, &n, &type, NULL)),
        OUTCOME(qvAPIModListNodes(c, m, NULL, text, sizeof text, 0)),
        OUTCOME(qvAPIModListNodes(c, m, "", NULL, sizeof text, 0)),
        OUTCOME(qvAPIModListNodesJSON(c, m, NULL, text, sizeof text, 0)),
        OUTCOME(qvAPIModListNodesJSON(c, m, "", NULL, sizeof text, 0)),
        OUTCOME(qvAPIModRead(c, m, NULL)),
        OUTCOME(qvAPIModNextNode(c, m, NULL, sizeof text, &valueType, &chunks)),
        OUTCOME(qvAPIModNextNode(c, m, text, sizeof text, NULL, &chunks)),
        OUTCOME(qvAPIModNextNode(c, m, text, sizeof text, &valueType, NULL)),
        OUTCOME(qvAPIModNextNode(c, m, text, 0, &valueType, &chunks)),
        OUTCOME(qvAPIModGetChunk(c, m, 0, NULL)),
    };
    checkOutcomes(outcomes, sizeof outcomes / sizeof outcomes[0], QV_ERROR_INVALID_ARGUMENT);
  }
  /* Refused before a session was made: the last error is still empty. */
  lastError(c, text, sizeof text);
  /* An empty text also shows that the refusals above left no message behind. */
  CHECK(text[0] == '\0');
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
  /* Passes an address that qvAPIInit never returned. The exports are expected to answer it with
     the same code as a session without a connection. */
  everyExport((QVConnectionProxy*)bytes, m, QV_ERROR_CONNECTION);
}

/* Takes one handle through never connected, connected and disconnected, and checks which error
   each state gives for a module that does not exist. */
void moduleFrame(uint16_t port) {
  QVConnectionProxy* c = NULL;
  /* A value no call here hands out: it shows that a failed create leaves the handle alone, and
     then serves as the number of an unknown module. */
  uint64_t handle = 77;
  double progress = -1;
  refusedArguments();

  /* Never connected: the session has no module registry. */
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  everyExport(c, 1, QV_ERROR_CONNECTION);
  /* The message checked is that of whichever export in everyExport failed last. */
  CHECK(lastErrorHas(c, "The session is not connected."));
  CHECK(qvAPIConnectEx(c, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);

  /* An unknown module name is a warning, not an error, yet the last error still names it. */
  CHECK(qvAPIModCreate(c, &handle, "noSuchModule") == QV_WARNING_NOTFOUND);
  CHECK(handle == 77);
  CHECK(lastErrorHas(c, "noSuchModule"));
  /* Once connected, the same kind of call fails with the general error instead of the connection
     error: the session is there, only the module is not. */
  CHECK(qvAPIModProgress(c, 77, &progress) == QV_ERROR_GENERAL);
  CHECK(progress == -1 && lastErrorHas(c, NO_MODULE));
  /* The setter has a message of its own that names the parameter, unlike the NO_MODULE text of
     qvAPIModProgress. */
  CHECK(qvAPIModSetDoubleData(c, 77, "save/directory", 1) == QV_ERROR_GENERAL);
  CHECK(lastErrorHas(c, "Illegal module handle encountered in attempt to set parameter "
                        "'save/directory'."));

  /* Modules are gone after a disconnect, and the exports say so again. */
  CHECK(qvAPIDisconnect(c) == QV_SUCCESS);
  /* The code is that of an unknown module, not the QV_ERROR_CONNECTION that the session gave
     before its first connect. */
  CHECK(qvAPIModProgress(c, 77, &progress) == QV_ERROR_GENERAL);
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}

/* A full read: the three result nodes, then the module's eight parameters,
 * in ascending path order; the first path is cut by a 5-byte buffer. */
static void iteration(QVConnectionProxy* c, uint64_t m) {
  /* paths, chunkCounts and types are parallel: index k describes the k-th result node. The last
     one has no chunks and must be listed all the same. */
  static const char* const paths[] = {"/abcd", "/b/x", "/c/y"};
  static const uint64_t chunkCounts[] = {2, 1, 0};
  static const QVValueType_enum types[] = {QV_VALUE_TYPE_DOUBLE_DATA_TS,
                                           QV_VALUE_TYPE_DOUBLE_DATA_TS,
                                           QV_VALUE_TYPE_DOUBLE_DATA};
  char path[64];
  char previous[64];
  QVValueType_enum type = QV_VALUE_TYPE_NONE;
  uint64_t chunks = 99;
  int k;

  /* Before the first read there is nothing to step through, and the outputs keep their start
     values. This holds only while no earlier step has read from the module. */
  CHECK(qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_WARNING_NOTFOUND);
  CHECK(type == QV_VALUE_TYPE_NONE && chunks == 99);
  CHECK(qvAPIModRead(c, m, "") == QV_SUCCESS);
  /* A refused call does not move the iteration. */
  CHECK(qvAPIModNextNode(c, m, path, 0, &type, &chunks) == QV_ERROR_INVALID_ARGUMENT);
  memset(path, 'z', sizeof path);
  /* Five bytes hold "/abc" and the terminator. The call reports the length error but still
     delivers type and chunk count, and it moves on to the next node. */
  CHECK(qvAPIModNextNode(c, m, path, 5, &type, &chunks) == QV_ERROR_LENGTH);
  /* The two 'z' after the terminator show that nothing was written beyond the five bytes. */
  CHECK(memcmp(path, "/abc\0zz", 7) == 0);
  CHECK(type == types[0] && chunks == chunkCounts[0]);
  /* path holds the cut text, so the ordering check below starts from the full one. */
  strcpy(previous, paths[0]);
  /* Starts at 1 because the cut call has already used up "/abcd". */
  for (k = 1; qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_SUCCESS; ++k) {
    if (k < 3) {
      CHECK(strcmp(path, paths[k]) == 0);
      CHECK(type == types[k] && chunks == chunkCounts[k]);
    }
    /* Strictly ascending, so a path listed twice fails as well. */
    CHECK(strcmp(previous, path) < 0);
    strcpy(previous, path);
  }
  /* Three results and eight parameters make 11 nodes: one was taken by the cut call, and ten
     successes bring k from 1 to 11. */
  CHECK(k == 11);
  CHECK(strcmp(previous, "/wave") == 0);
  CHECK(qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_WARNING_NOTFOUND);

  /* A read restarts; a path takes the parameters under it. */
  CHECK(qvAPIModRead(c, m, "") == QV_SUCCESS);
  CHECK(qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_SUCCESS);
  CHECK(strcmp(path, "/abcd") == 0);
  /* The pattern has no leading slash, while the paths handed out do. Just the two parameters under
     it follow, without the result nodes. */
  CHECK(qvAPIModRead(c, m, "save/*") == QV_SUCCESS);
  CHECK(qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_SUCCESS);
  CHECK(strcmp(path, "/save/directory") == 0 && chunks == 1);
  CHECK(type == QV_VALUE_TYPE_BYTE_ARRAY);
  CHECK(qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_SUCCESS);
  CHECK(strcmp(path, "/save/filename") == 0);
  CHECK(qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_WARNING_NOTFOUND);
  CHECK(qvAPIModSubscribe(c, m, "duration") == QV_SUCCESS);
  CHECK(qvAPIModUnSubscribe(c, m, "duration") == QV_SUCCESS);
}

/* Checks events against the known samples of "/abcd": chunk 0 holds one, chunk 1 holds two. */
static void moduleEvents(QVConnectionProxy* c, uint64_t m) {
  char path[64];
  QVValueType_enum type;
  uint64_t chunks = 0;
  QVModuleEvent* event = NULL;
  QVModuleEvent* kept = NULL;
  const QVDoubleDataTS* values;

  CHECK(qvAPIModRead(c, m, "") == QV_SUCCESS);
  /* A read alone selects no node; chunks belong to the node that qvAPIModNextNode returned last. */
  CHECK(qvAPIModGetChunk(c, m, 0, &event) == QV_WARNING_NOTFOUND);
  CHECK(event == NULL);
  CHECK(qvAPIModNextNode(c, m, path, sizeof path, &type, &chunks) == QV_SUCCESS);
  /* Chunks are picked by index, so the second can be fetched before the first. */
  CHECK(qvAPIModGetChunk(c, m, 1, &event) == QV_SUCCESS);
  CHECK(event != NULL);
  if (event != NULL) {
    CHECK(strcmp(event->path, "/abcd") == 0);
    CHECK(event->valueType == QV_VALUE_TYPE_DOUBLE_DATA_TS && event->count == 2);
    values = (const QVDoubleDataTS*)event->value;
    CHECK(values[0].timestamp == 11 && values[0].value == 2.5);
    CHECK(values[1].timestamp == 12 && values[1].value == 3.5);
  }
  CHECK(qvAPIModGetChunk(c, m, 0, &event) == QV_SUCCESS);
  if (event != NULL) {
    CHECK(event->count == 1 && ((const QVDoubleDataTS*)event->value)->value == 1.5);
  }
  /* With two chunks the valid indices are 0 and 1. event must come through this failure unchanged,
     as it is deallocated below. */
  CHECK(qvAPIModGetChunk(c, m, 2, &event) == QV_ERROR_COMMAND);
  /* Asking again for a chunk whose event is still held must yield a separate event. */
  CHECK(qvAPIModGetChunk(c, m, 0, &kept) == QV_SUCCESS);
  CHECK(kept != NULL && kept != event);

  CHECK(qvAPIModEventDeallocate(c, m, event) == QV_SUCCESS);
  /* The library knows which events it has handed out and refuses one already given back. Fetch no
     event between the two calls, as a new one might get the same address. */
  CHECK(qvAPIModEventDeallocate(c, m, event) == QV_ERROR_GENERAL);
  CHECK(lastErrorHas(c, UNTRACKED));
  /* Unlike free, the deallocation treats a null pointer as an error. */
  CHECK(qvAPIModEventDeallocate(c, m, NULL) == QV_ERROR_GENERAL);
  CHECK(lastErrorHas(c, UNTRACKED));
  /* kept is never given back: the clear frees it and logs the leak. */
}

/* Sets each kind of parameter and reads it back, with buffers just too small and just large
   enough. Several checks build on the value that the step before left in "device". */
static void parameters(QVConnectionProxy* c, uint64_t m) {
  static const uint8_t withZero[] = {0x61, 0x00, 0x62};
  static const uint16_t wideHello[] = {'h', 0xE9, 'l', 'l', 'o', 0};
  const double four[] = {1.5, 2.5, 3.5, 4.5};
  double got[4] = {0};
  char text[16];
  uint16_t wide[8];
  uint32_t length = 0;
  uint32_t size;
  uint32_t count = 77;
  QVVectorElementType_enum type = QV_VECTOR_ELEMENT_TYPE_UINT8;
  double d = 0;
  int64_t i = 0;
  char* longText = malloc(LONG_TEXT + 1);
  uint16_t* longWide = malloc((LONG_TEXT + 1) * sizeof *longWide);
  char* back = malloc(LONG_TEXT + 1);
  size_t k;

  CHECK(qvAPIModSetDoubleData(c, m, "duration", 2.5) == QV_SUCCESS);
  CHECK(qvAPIModGetDouble(c, m, "duration", &d) == QV_SUCCESS && d == 2.5);
  CHECK(qvAPIModSetIntegerData(c, m, "type", 3) == QV_SUCCESS);
  CHECK(qvAPIModGetInteger(c, m, "type", &i) == QV_SUCCESS && i == 3);

  CHECK(qvAPIModSetString(c, m, "device", "hello") == QV_SUCCESS);
  /* "hello" needs six bytes with its terminator. The refusal of five reports that size, so a
     caller can retry with it. */
  CHECK(qvAPIModGetString(c, m, "device", text, &length, 5) == QV_ERROR_LENGTH);
  CHECK(length == 6);
  CHECK(qvAPIModGetString(c, m, "device", text, &length, 6) == QV_SUCCESS);
  CHECK(length == 6 && strcmp(text, "hello") == 0);
  CHECK(qvAPIModSetStringUnicode(c, m, "device", wideHello) == QV_SUCCESS);
  CHECK(qvAPIModGetString(c, m, "device", text, &length, sizeof text) == QV_SUCCESS);
  /* The 16-bit unit 0xE9 comes back as the two UTF-8 bytes C3 A9. */
  CHECK(strcmp(text, "h\xC3\xA9llo") == 0);
  /* Sizes count 16-bit units here, not bytes: five characters and the terminator make 6, although
     the UTF-8 form takes 7 bytes. */
  CHECK(qvAPIModGetStringUnicode(c, m, "device", wide, &length, 5) == QV_ERROR_LENGTH);
  CHECK(length == 6);
  CHECK(qvAPIModGetStringUnicode(c, m, "device", wide, &length, 6) == QV_SUCCESS);
  CHECK(memcmp(wide, wideHello, sizeof wideHello) == 0);

  CHECK(qvAPIModSetByteArray(c, m, "device", withZero, 3) == QV_SUCCESS);
  CHECK(qvAPIModGetString(c, m, "device", text, &length, sizeof text) == QV_SUCCESS);
  /* The embedded 0 survives, and a terminator is added to the three bytes, hence 4. strcmp would
     stop at the first 0, so memcmp is used. */
  CHECK(length == 4 && memcmp(text, "a\0b\0", 4) == 0);

  /* Texts within the limit of 65536 bytes are set whole; longer ones are
   * refused. */
  if (longText != NULL && longWide != NULL && back != NULL) {
    for (k = 0; k < LONG_TEXT; ++k) {
      longText[k] = 'x';
      longWide[k] = 'y';
    }
    longText[LONG_TEXT] = '\0';
    longWide[LONG_TEXT] = 0;
    CHECK(qvAPIModSetString(c, m, "device", longText) == QV_ERROR_LENGTH);
    CHECK(lastErrorHas(c, "65536"));
    CHECK(qvAPIModSetStringUnicode(c, m, "device", longWide) == QV_ERROR_LENGTH);
    CHECK(qvAPIModGetString(c, m, "device", back, &length, LONG_TEXT + 1) == QV_SUCCESS);
    /* Still the three bytes and terminator set above: a refused text leaves the old value in
       place. */
    CHECK(length == 4);
    /* A narrow text's terminating 0 counts against the limit. */
    longText[LONG_TEXT - 1] = '\0';
    /* The text now has 65536 characters, 65537 bytes with its terminator. */
    CHECK(qvAPIModSetString(c, m, "device", longText) == QV_ERROR_LENGTH);
    longText[LONG_TEXT - 2] = '\0';
    /* 65535 characters and the terminator make exactly 65536 bytes, the longest narrow text
       accepted. */
    CHECK(qvAPIModSetString(c, m, "device", longText) == QV_SUCCESS);
    CHECK(qvAPIModGetString(c, m, "device", back, &length, LONG_TEXT + 1) == QV_SUCCESS);
    CHECK(length == LONG_TEXT - 1 && strcmp(back, longText) == 0);
    longWide[LONG_TEXT - 1] = 0;
    /* A wide text may have 65536 units before its terminator, one more than a narrow one. Each 'y'
       becomes one byte, so the length read back is 65537. */
    CHECK(qvAPIModSetStringUnicode(c, m, "device", longWide) == QV_SUCCESS);
    CHECK(qvAPIModGetString(c, m, "device", back, &length, LONG_TEXT + 1) == QV_SUCCESS);
    CHECK(length == LONG_TEXT && back[0] == 'y');
  } else {
    /* A string literal is never null, so its negation is 0 and the check fails, with the literal
       as its explanation. */
    CHECK(!"memory for the long texts");
  }
  /* Freed outside the branch because some allocations may have succeeded when another failed; free
     ignores a null pointer. */
  free(longText);
  free(longWide);
  free(back);

  CHECK(qvAPIModSetVector(c, m, "vector", four, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 4) == QV_SUCCESS);
  /* The size is in bytes and has room for one double of four. The refusal sets it to the 32 bytes
     needed, sets count to 0, reports the type and copies nothing. */
  size = 8;
  CHECK(qvAPIModGetVector(c, m, "vector", got, &size, &type, &count) == QV_ERROR_LENGTH);
  CHECK(size == 32 && count == 0 && type == QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  CHECK(got[0] == 0);
  size = 40;
  /* Reset to a wrong type, so that the check below proves the second call writes it too. */
  type = QV_VECTOR_ELEMENT_TYPE_UINT8;
  CHECK(qvAPIModGetVector(c, m, "vector", got, &size, &type, &count) == QV_SUCCESS);
  /* Success leaves size as it was passed in; count tells how many elements arrived. */
  CHECK(size == 40 && count == 4 && type == QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  CHECK(memcmp(got, four, sizeof four) == 0);
  CHECK(qvAPIModSetVector(c, m, "vector", four, (QVVectorElementType_enum)99, 4) != QV_SUCCESS);
}

static void listing(QVConnectionProxy* c, uint64_t m) {
  char text[4096];
  char json[8192];
  size_t length;
  CHECK(qvAPIModListNodes(c, m, "*", text, sizeof text, 1) == QV_SUCCESS);
  /* One path per line in ascending order; 18 is the length of the two lines compared. */
  CHECK(strncmp(text, "/device\n/duration\n", 18) == 0);
  /* Newlines separate the paths and do not end the last one. */
  CHECK(text[strlen(text) - 1] != '\n');
  length = strlen(text);
  memset(text, 'z', sizeof text);
  /* The buffer lacks just the byte for the terminator. Unlike qvAPIModNextNode, the listing then
     writes nothing, not even a cut text. */
  CHECK(qvAPIModListNodes(c, m, "*", text, (uint32_t)length, 1) == QV_ERROR_LENGTH);
  CHECK(text[0] == 'z');
  CHECK(qvAPIModListNodes(c, m, "*", text, (uint32_t)length + 1, 1) == QV_SUCCESS);
  CHECK(strlen(text) == length);
  CHECK(qvAPIModListNodesJSON(c, m, "device", json, sizeof json, 0) == QV_SUCCESS);
  CHECK(json[0] == '{' && strstr(json, "\"Type\": \"String\"") != NULL);
  CHECK(qvAPIModListNodesJSON(c, m, "device", json, (uint32_t)strlen(json), 0) ==
        QV_ERROR_LENGTH);
}

/* Follows one run from idle through executing to finished. The 7 put into finished before each
   query is neither possible answer, so a call that writes nothing is noticed. */
static void lifeCycle(QVConnectionProxy* c, uint64_t m) {
  int64_t finished = 7;
  double progress = -1;
  /* A module that was never executed counts as finished. */
  CHECK(qvAPIModFinished(c, m, &finished) == QV_SUCCESS && finished == 1);
  CHECK(qvAPIModExecute(c, m) == QV_SUCCESS);
  finished = 7;
  CHECK(qvAPIModFinished(c, m, &finished) == QV_SUCCESS && finished == 0);
  CHECK(qvAPIModTrigger(c, m) == QV_SUCCESS);
  CHECK(qvAPIModProgress(c, m, &progress) == QV_SUCCESS && progress == 0);
  CHECK(qvAPIModFinish(c, m) == QV_SUCCESS);
  finished = 7;
  CHECK(qvAPIModFinished(c, m, &finished) == QV_SUCCESS && finished == 1);
  CHECK(qvAPIModSave(c, m, "results") == QV_SUCCESS);
}

/* Creates two modules of the same name on one session, works on the first, and then shows that
   clearing it leaves the second usable. */
void modules(uint16_t port) {
  QVConnectionProxy* c = NULL;
  uint64_t m = 0;
  uint64_t other = 0;
  double progress = -1;
  /* Info records reach standard error, where the leak record is looked for. */
  qvAPISetDebugLevel(2);
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  CHECK(qvAPIConnectEx(c, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);
  CHECK(qvAPIModCreate(c, &m, "testModule") == QV_SUCCESS);
  CHECK(m != 0);
  CHECK(qvAPIModCreate(c, &other, "testModule") == QV_SUCCESS);
  CHECK(other != 0 && other != m);
  iteration(c, m);
  moduleEvents(c, m);
  parameters(c, m);
  listing(c, m);
  lifeCycle(c, m);
  /* Each module keeps its own values and results. */
  CHECK(qvAPIModRead(c, other, "") == QV_SUCCESS);
  /* Also ends the life of the event that moduleEvents kept, so nothing may use that pointer
     afterwards. */
  CHECK(qvAPIModClear(c, m) == QV_SUCCESS);
  /* A cleared handle is treated like one that never existed. */
  CHECK(qvAPIModClear(c, m) == QV_ERROR_GENERAL);
  CHECK(lastErrorHas(c, NO_MODULE));
  CHECK(qvAPIModProgress(c, m, &progress) == QV_ERROR_GENERAL && progress == -1);
  CHECK(qvAPIModProgress(c, other, &progress) == QV_SUCCESS && progress == 0);
  /* Destroyed while still connected and with the second module not cleared; this must succeed too. */
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}
