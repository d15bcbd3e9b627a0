/* Node access, transactions, subscriptions and polling through libqvn.so,
 * each value read back from the simulated server. */

#include <stdlib.h>
#include <string.h>

#include "c_api_checks.h"

/* Paths are written in lower case here, while polled events carry them in upper case, so checks on
   an event's path compare with a separate upper-case literal. */
#define FREQ "/dev2345/oscs/0/freq"
#define ORDER "/dev2345/demods/0/order"
#define ROTATION "/dev2345/qas/0/rotations/0"
#define PROGRAM "/dev2345/awgs/0/sequencer/program"
#define WAVE "/dev2345/awgs/0/waveform/waves/0"

/* Picks the call a test makes for one set. In setDouble and setInt, TRANSACTIONAL is whatever
   falls to the default branch. */
typedef enum { PLAIN, SYNCHRONOUS, ASYNCHRONOUS, TRANSACTIONAL } Mode;

/* Makes a handle and opens a level 6 session on it. The caller owns the handle and gives it back
   through finish. */
static QVConnectionProxy* connected(uint16_t port) {
  QVConnectionProxy* conn = NULL;
  CHECK(qvAPIInit(&conn) == QV_SUCCESS);
  CHECK(qvAPIConnectEx(conn, "127.0.0.1", port, QV_API_LEVEL_6, NULL) == QV_SUCCESS);
  return conn;
}

/* Disconnects first, because the handle is no longer valid once it is destroyed. */
static void finish(QVConnectionProxy* conn) {
  CHECK(qvAPIDisconnect(conn) == QV_SUCCESS);
  CHECK(qvAPIDestroy(conn) == QV_SUCCESS);
}

/* Uses a handle that is initialised but never connected. Each call must still answer
   QV_ERROR_INVALID_ARGUMENT, which shows that pointers are checked before the session: a call that
   looked at the session first would report a connection error instead. */
void nullPointers(void) {
  QVConnectionProxy* c = NULL;
  double d = 0;
  int64_t i = 0;
  uint32_t n = 0;
  char text[512];
  /* A valid, terminated text, so that a refusal can only come from the null path beside it. */
  uint16_t wide[8] = {'a', 0};
  uint8_t bytes[8] = {0};
  QVDemodSample demod;
  QVDIOSample dio;
  QVAuxInSample aux;
  CHECK(qvAPIInit(&c) == QV_SUCCESS);
  /* A missing serial to disconnect is an empty one, which does reach the
   * session. */
  CHECK(qvAPIDisconnectDevice(c, NULL) == QV_ERROR_CONNECTION);
  /* This text also serves as a marker: it must still be there after all the refused calls below. */
  lastError(c, text, sizeof text);
  CHECK(strstr(text, "not connected") != NULL);
  {
    /* Each row passes exactly one null pointer and otherwise usable arguments, so a wrong result
       points at the check of that one parameter. A function with several pointers gets one row for
       each of them. When adding a row, keep to a single null. */
    const Outcome outcomes[] = {
        OUTCOME(qvAPIConnectDevice(c, NULL, "1GbE", "")),
        OUTCOME(qvAPIConnectDevice(c, "dev2345", NULL, "")),
        OUTCOME(qvAPIEchoDevice(c, NULL)),
        OUTCOME(qvAPIListNodes(c, NULL, text, sizeof text, 0)),
        OUTCOME(qvAPIListNodes(c, FREQ, NULL, sizeof text, 0)),
        OUTCOME(qvAPIListNodesJSON(c, NULL, text, sizeof text, 0)),
        OUTCOME(qvAPIListNodesJSON(c, FREQ, NULL, sizeof text, 0)),
        OUTCOME(qvAPIGetValueD(c, NULL, &d)),
        OUTCOME(qvAPIGetValueD(c, FREQ, NULL)),
        OUTCOME(qvAPIGetValueI(c, NULL, &i)),
        OUTCOME(qvAPIGetValueI(c, ORDER, NULL)),
        OUTCOME(qvAPIGetComplexData(c, NULL, &d, &d)),
        OUTCOME(qvAPIGetComplexData(c, ROTATION, NULL, &d)),
        OUTCOME(qvAPIGetComplexData(c, ROTATION, &d, NULL)),
        OUTCOME(qvAPIGetValueB(c, NULL, bytes, &n, sizeof bytes)),
        OUTCOME(qvAPIGetValueB(c, PROGRAM, NULL, &n, sizeof bytes)),
        OUTCOME(qvAPIGetValueB(c, PROGRAM, bytes, NULL, sizeof bytes)),
        OUTCOME(qvAPIGetValueString(c, NULL, text, &n, sizeof text)),
        OUTCOME(qvAPIGetValueString(c, PROGRAM, NULL, &n, sizeof text)),
        OUTCOME(qvAPIGetValueString(c, PROGRAM, text, NULL, sizeof text)),
        OUTCOME(qvAPIGetValueStringUnicode(c, NULL, wide, &n, 8)),
        OUTCOME(qvAPIGetValueStringUnicode(c, PROGRAM, NULL, &n, 8)),
        OUTCOME(qvAPIGetValueStringUnicode(c, PROGRAM, wide, NULL, 8)),
        OUTCOME(qvAPIGetDemodSample(c, NULL, &demod)),
        OUTCOME(qvAPIGetDemodSample(c, FREQ, NULL)),
        OUTCOME(qvAPIGetDIOSample(c, NULL, &dio)),
        OUTCOME(qvAPIGetDIOSample(c, FREQ, NULL)),
        OUTCOME(qvAPIGetAuxInSample(c, NULL, &aux)),
        OUTCOME(qvAPIGetAuxInSample(c, FREQ, NULL)),
        OUTCOME(qvAPISetValueD(c, NULL, 1)),
        OUTCOME(qvAPISetValueI(c, NULL, 1)),
        OUTCOME(qvAPISetComplexData(c, NULL, 1, 1)),
        OUTCOME(qvAPISetValueB(c, NULL, bytes, 1)),
        OUTCOME(qvAPISetValueB(c, PROGRAM, NULL, 1)),
        OUTCOME(qvAPISetValueString(c, NULL, "a")),
        OUTCOME(qvAPISetValueString(c, PROGRAM, NULL)),
        OUTCOME(qvAPISetValueStringUnicode(c, NULL, wide)),
        OUTCOME(qvAPISetValueStringUnicode(c, PROGRAM, NULL)),
        OUTCOME(qvAPISetVector(c, NULL, bytes, QV_VECTOR_ELEMENT_TYPE_UINT8, 1)),
        OUTCOME(qvAPISetVector(c, WAVE, NULL, QV_VECTOR_ELEMENT_TYPE_UINT8, 1)),
        OUTCOME(qvAPISyncSetValueD(c, NULL, &d)),
        OUTCOME(qvAPISyncSetValueD(c, FREQ, NULL)),
        OUTCOME(qvAPISyncSetValueI(c, NULL, &i)),
        OUTCOME(qvAPISyncSetValueI(c, ORDER, NULL)),
        OUTCOME(qvAPISyncSetValueB(c, NULL, bytes, &n, sizeof bytes)),
        OUTCOME(qvAPISyncSetValueB(c, PROGRAM, NULL, &n, sizeof bytes)),
        OUTCOME(qvAPISyncSetValueB(c, PROGRAM, bytes, NULL, sizeof bytes)),
        OUTCOME(qvAPISyncSetValueString(c, NULL, "a")),
        OUTCOME(qvAPISyncSetValueString(c, PROGRAM, NULL)),
        OUTCOME(qvAPISyncSetValueStringUnicode(c, NULL, wide)),
        OUTCOME(qvAPISyncSetValueStringUnicode(c, PROGRAM, NULL)),
        OUTCOME(qvAPIAsyncSetDoubleData(c, NULL, 1)),
        OUTCOME(qvAPIAsyncSetIntegerData(c, NULL, 1)),
        OUTCOME(qvAPIAsyncSetByteArray(c, NULL, bytes, 1)),
        OUTCOME(qvAPIAsyncSetByteArray(c, PROGRAM, NULL, 1)),
        OUTCOME(qvAPIAsyncSetString(c, NULL, "a")),
        OUTCOME(qvAPIAsyncSetString(c, PROGRAM, NULL)),
        OUTCOME(qvAPIAsyncSetStringUnicode(c, NULL, wide)),
        OUTCOME(qvAPIAsyncSetStringUnicode(c, PROGRAM, NULL)),
        OUTCOME(qvAPITransactionalSetDouble(c, NULL, 1)),
        OUTCOME(qvAPITransactionalSetInt(c, NULL, 1)),
        OUTCOME(qvAPITransactionalSetComplex(c, NULL, 1, 1)),
        OUTCOME(qvAPITransactionalSetBytes(c, NULL, bytes, 1)),
        OUTCOME(qvAPITransactionalSetBytes(c, PROGRAM, NULL, 1)),
        OUTCOME(qvAPITransactionalSetVector(c, NULL, bytes, QV_VECTOR_ELEMENT_TYPE_UINT8, 1)),
        OUTCOME(qvAPITransactionalSetVector(c, WAVE, NULL, QV_VECTOR_ELEMENT_TYPE_UINT8, 1)),
        OUTCOME(qvAPISubscribe(c, NULL)),
        OUTCOME(qvAPIUnSubscribe(c, NULL)),
        OUTCOME(qvAPIAsyncSubscribe(c, NULL, 1)),
        OUTCOME(qvAPIAsyncUnSubscribe(c, NULL, 1)),
        OUTCOME(qvAPIGetValueAsPollData(c, NULL)),
        OUTCOME(qvAPIAsyncGetValueAsPollData(c, NULL, 1)),
        OUTCOME(qvAPIPollDataEx(c, NULL, 0)),
    };
    checkOutcomes(outcomes, sizeof outcomes / sizeof outcomes[0], QV_ERROR_INVALID_ARGUMENT);
  }
  /* Refused before any work: the last error is the earlier call's. */
  lastError(c, text, sizeof text);
  CHECK(strstr(text, "not connected") != NULL);
  /* Destroyed directly rather than through finish, since there is no session whose disconnect
     could succeed. */
  CHECK(qvAPIDestroy(c) == QV_SUCCESS);
}

/* Sets a double by the call that belongs to the mode and returns that call's result. The value is
   passed by pointer because the synchronous set writes back what the node took; the other modes
   leave it unchanged. */
static QVResult_enum setDouble(QVConnectionProxy* conn, Mode mode, const char* path,
                               double* value) {
  switch (mode) {
    case PLAIN:
      return qvAPISetValueD(conn, path, *value);
    case SYNCHRONOUS:
      return qvAPISyncSetValueD(conn, path, value);
    case ASYNCHRONOUS:
      /* The set's own result is checked here, and the sync's result is returned. The sync stands
         between the set and the caller's read, which could otherwise come too early. */
      CHECK(qvAPIAsyncSetDoubleData(conn, path, *value) == QV_SUCCESS);
      return qvAPISync(conn);
    default:
      return qvAPITransactionalSetDouble(conn, path, *value);
  }
}

/* The integer counterpart of setDouble, with the same contract: only the synchronous mode changes
   the caller's value. */
static QVResult_enum setInt(QVConnectionProxy* conn, Mode mode, const char* path,
                            int64_t* value) {
  switch (mode) {
    case PLAIN:
      return qvAPISetValueI(conn, path, *value);
    case SYNCHRONOUS:
      return qvAPISyncSetValueI(conn, path, value);
    case ASYNCHRONOUS:
      /* As for doubles, the sync puts the set ahead of the read that follows in scalars. */
      CHECK(qvAPIAsyncSetIntegerData(conn, path, *value) == QV_SUCCESS);
      return qvAPISync(conn);
    default:
      return qvAPITransactionalSetInt(conn, path, *value);
  }
}

/* Runs each table row as a set followed by a separate get, so the value is confirmed by the server
   and not just by the set's result. For example, 9e9 set synchronously on FREQ must come back as
   5e6 both through the set's pointer and through the get. */
void scalars(uint16_t port) {
  /* The synchronous sets return what the node took: clamped to its range. */
  static const struct {
    Mode mode;
    double value;
    /* What a later get must return. It is compared exactly, so rows need values that a double
       holds without rounding, such as 1234.5 or 2500.25. */
    double stored;
  } doubles[] = {
      {PLAIN, 1234.5, 1234.5},     {SYNCHRONOUS, 2500.25, 2500.25},
      {SYNCHRONOUS, 9e9, 5e6},     {ASYNCHRONOUS, 4321.0, 4321.0},
      {PLAIN, -1.0, 0.0},
  };
  static const struct {
    Mode mode;
    int64_t value;
    /* Differs from the value where the node clamps: 20 is stored as 8. */
    int64_t stored;
  } ints[] = {
      {PLAIN, 3, 3}, {SYNCHRONOUS, 5, 5}, {SYNCHRONOUS, 20, 8}, {ASYNCHRONOUS, 2, 2},
  };
  QVConnectionProxy* conn = connected(port);
  double real = 0;
  double imag = 0;
  size_t k;
  for (k = 0; k < sizeof doubles / sizeof doubles[0]; ++k) {
    /* A copy, because the table is constant and a synchronous set writes through the pointer. */
    double value = doubles[k].value;
    /* No row stores -7, so a get that reports success without writing its output shows up as a
       mismatch. */
    double read = -7;
    CHECK(setDouble(conn, doubles[k].mode, FREQ, &value) == QV_SUCCESS);
    /* Only this mode writes the stored value back. A row such as -1.0 set plainly learns of its
       clamping to 0.0 from the get alone. */
    if (doubles[k].mode == SYNCHRONOUS) {
      CHECK(value == doubles[k].stored);
    }
    CHECK(qvAPIGetValueD(conn, FREQ, &read) == QV_SUCCESS);
    /* Reported by hand, with the row's index and both values, because the same line serves every
       row. It has to count in failures itself for the program to exit with 1. */
    if (read != doubles[k].stored) {
      printf("double case %u: read %g, not %g\n", (unsigned)k, read, doubles[k].stored);
      ++failures;
    }
  }
  for (k = 0; k < sizeof ints / sizeof ints[0]; ++k) {
    int64_t value = ints[k].value;
    int64_t read = -7;
    CHECK(setInt(conn, ints[k].mode, ORDER, &value) == QV_SUCCESS);
    if (ints[k].mode == SYNCHRONOUS) {
      CHECK(value == ints[k].stored);
    }
    CHECK(qvAPIGetValueI(conn, ORDER, &read) == QV_SUCCESS);
    if (read != ints[k].stored) {
      /* The casts match %lld on platforms where int64_t is a plain long. */
      printf("integer case %u: read %lld, not %lld\n", (unsigned)k, (long long)read,
             (long long)ints[k].stored);
      ++failures;
    }
  }
  CHECK(qvAPISetComplexData(conn, ROTATION, 0.5, -2.25) == QV_SUCCESS);
  CHECK(qvAPIGetComplexData(conn, ROTATION, &real, &imag) == QV_SUCCESS);
  /* Both parts are exact in binary, so equality is a fair test; their different values and signs
     would reveal swapped parts. */
  CHECK(real == 0.5 && imag == -2.25);
  finish(conn);
}

/* The program node as bytes, exactly. */
static int programIs(QVConnectionProxy* conn, const uint8_t* bytes, uint32_t length) {
  /* Enough for the short values compared here. A longer node value makes the get fail, and the
     answer is then 0. */
  uint8_t read[128];
  uint32_t got = 0;
  if (qvAPIGetValueB(conn, PROGRAM, read, &got, sizeof read) != QV_SUCCESS) {
    return 0;
  }
  /* The length is compared first, so memcmp sees only bytes that the get has written. With a
     length of 0 the answer is true just when the node is empty. */
  return got == length && memcmp(read, bytes, length) == 0;
}

/* Uses the program node as a plain byte store: narrow texts, wide texts and raw bytes go in, and
   programIs checks what arrived. The later parts test the length rules at the exact buffer size
   and one below it. */
void bytesAndTexts(uint16_t port) {
  /* Includes bytes above 0x7f that do not form valid UTF-8, so any text conversion on the way
     would be noticed. */
  static const uint8_t raw[] = {0x01, 0x7f, 0x80, 0xff, 'x'};
  /* U+00E9, U+1F600 (a surrogate pair) and U+20AC. */
  static const uint16_t wide[] = {'a', 0x00E9, 0xD83D, 0xDE00, 0x20AC, 0};
  /* The same text as wide in UTF-8: 1 byte for the letter, 2 for U+00E9, 4 for U+1F600 and 3 for
     U+20AC, 10 in all. The surrogate pair has to become one four-byte sequence, not two of three
     bytes. */
  static const char utf8[] = "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC";
  static const struct {
    Mode mode;
    const char* text;
  } texts[] = {{PLAIN, "plain"}, {SYNCHRONOUS, "synchronous"}, {ASYNCHRONOUS, "asynchronous"}};
  QVConnectionProxy* conn = connected(port);
  uint8_t buffer[16];
  /* The array holds 11 bytes with its terminator, but only the 10 digits are sent. */
  uint8_t ten[] = "0123456789";
  char text[32];
  uint16_t wideRead[8];
  uint32_t length = 0;
  size_t k;

  for (k = 0; k < sizeof texts / sizeof texts[0]; ++k) {
    const char* value = texts[k].text;
    QVResult_enum set = texts[k].mode == PLAIN         ? qvAPISetValueString(conn, PROGRAM, value)
                        : texts[k].mode == SYNCHRONOUS ? qvAPISyncSetValueString(conn, PROGRAM, value)
                                                       : qvAPIAsyncSetString(conn, PROGRAM, value);
    /* The sync is needed for the asynchronous set, whose value must have arrived before programIs
       reads; the other two modes merely pass through it. */
    CHECK(set == QV_SUCCESS && qvAPISync(conn) == QV_SUCCESS);
    CHECK(programIs(conn, (const uint8_t*)value, (uint32_t)strlen(value)));
  }
  /* The rounds 0, 1 and 2 are the plain, synchronous and asynchronous wide sets, all of which must
     store the same UTF-8 bytes. */
  for (k = 0; k < 3; ++k) {
    QVResult_enum set = k == 0   ? qvAPISetValueStringUnicode(conn, PROGRAM, wide)
                        : k == 1 ? qvAPISyncSetValueStringUnicode(conn, PROGRAM, wide)
                                 : qvAPIAsyncSetStringUnicode(conn, PROGRAM, wide);
    CHECK(set == QV_SUCCESS && qvAPISync(conn) == QV_SUCCESS);
    CHECK(programIs(conn, (const uint8_t*)utf8, (uint32_t)strlen(utf8)));
  }
  /* Sizes and lengths count 16-bit units and include the terminator: one letter, U+00E9, two
     surrogates, U+20AC and the 0 make 6. Room for 5 is refused, yet length still tells how much is
     needed. */
  CHECK(qvAPIGetValueStringUnicode(conn, PROGRAM, wideRead, &length, 5) == QV_ERROR_LENGTH);
  CHECK(length == 6);
  CHECK(qvAPIGetValueStringUnicode(conn, PROGRAM, wideRead, &length, 6) == QV_SUCCESS);
  /* Covers all 12 bytes, the terminating 0 included. */
  CHECK(memcmp(wideRead, wide, sizeof wide) == 0);

  CHECK(qvAPISetValueB(conn, PROGRAM, raw, sizeof raw) == QV_SUCCESS);
  CHECK(programIs(conn, raw, sizeof raw));
  /* Sends only the first two bytes, so a node still holding the five from before would fail the
     next check. */
  CHECK(qvAPIAsyncSetByteArray(conn, PROGRAM, raw, 2) == QV_SUCCESS && qvAPISync(conn) == 0);
  CHECK(programIs(conn, raw, 2));
  /* A count of 0 with a valid pointer is accepted and empties the node. */
  CHECK(qvAPISetValueB(conn, PROGRAM, raw, 0) == QV_SUCCESS);
  CHECK(programIs(conn, raw, 0));

  /* Ten bytes need ten bytes of buffer and get no terminator. */
  CHECK(qvAPISetValueB(conn, PROGRAM, ten, 10) == QV_SUCCESS);
  /* The filler makes every write visible: buffer[0] must survive the refused read, and buffer[10]
     the successful one. */
  memset(buffer, '#', sizeof buffer);
  length = 0;
  CHECK(qvAPIGetValueB(conn, PROGRAM, buffer, &length, 9) == QV_ERROR_LENGTH);
  /* The refusal reports the needed length but writes none of the bytes. */
  CHECK(length == 10 && buffer[0] == '#');
  CHECK(qvAPIGetValueB(conn, PROGRAM, buffer, &length, 10) == QV_SUCCESS);
  CHECK(length == 10 && memcmp(buffer, ten, 10) == 0 && buffer[10] == '#');
  /* A ten-character text needs eleven. */
  memset(text, '#', sizeof text);
  CHECK(qvAPIGetValueString(conn, PROGRAM, text, &length, 10) == QV_ERROR_LENGTH);
  /* The 11 includes the terminator, unlike the byte read above, which gives 10 for the same node
     value. */
  CHECK(length == 11 && text[0] == '#');
  /* The read itself succeeded: its empty last error stays. */
  lastError(conn, text, sizeof text);
  CHECK(text[0] == '\0');
  CHECK(qvAPIGetValueString(conn, PROGRAM, text, &length, 11) == QV_SUCCESS);
  CHECK(length == 11 && strcmp(text, "0123456789") == 0);

  /* A synchronous byte set returns the acknowledged bytes; when they do
   * not fit, only their length. */
  memcpy(buffer, "abc", 3);
  /* Goes in as the number of bytes to set and comes out as the number acknowledged; the buffer's
     capacity is a separate argument. */
  length = 3;
  CHECK(qvAPISyncSetValueB(conn, PROGRAM, buffer, &length, sizeof buffer) == QV_SUCCESS);
  CHECK(length == 3 && memcmp(buffer, "abc", 3) == 0 && programIs(conn, buffer, 3));
  length = 3;
  /* The capacity of 2 is too small for the three acknowledged bytes. */
  CHECK(qvAPISyncSetValueB(conn, PROGRAM, buffer, &length, 2) == QV_ERROR_LENGTH);
  CHECK(length == 3 && memcmp(buffer, "abc", 3) == 0);
  finish(conn);
}

/* Texts beyond the limit of 65536 bytes are refused whole, naming the
 * limit and the path, and the node keeps its value. */
static void longTexts(QVConnectionProxy* conn) {
  /* One more than the limit. Both buffers get another element for the terminator. */
  const size_t size = 65537;
  char* narrow = malloc(size + 1);
  uint16_t* wide = malloc((size + 1) * sizeof *wide);
  char text[512];
  size_t k;
  memset(narrow, 'n', size);
  narrow[size] = '\0';
  /* Filled unit by unit, since memset sets bytes and not 16-bit values. */
  for (k = 0; k < size; ++k) {
    wide[k] = 'w';
  }
  wide[size] = 0;
  /* A known short value, so that the check after the refusals can tell whether any of them changed
     the node. */
  CHECK(qvAPISetValueString(conn, PROGRAM, "kept") == QV_SUCCESS);
  {
    /* All six text setters, narrow and wide in each of the three modes, must refuse with the same
       code. The asynchronous ones refuse at the call too, not at a later sync. */
    const Outcome outcomes[] = {
        OUTCOME(qvAPISetValueString(conn, PROGRAM, narrow)),
        OUTCOME(qvAPISyncSetValueString(conn, PROGRAM, narrow)),
        OUTCOME(qvAPIAsyncSetString(conn, PROGRAM, narrow)),
        OUTCOME(qvAPISetValueStringUnicode(conn, PROGRAM, wide)),
        OUTCOME(qvAPISyncSetValueStringUnicode(conn, PROGRAM, wide)),
        OUTCOME(qvAPIAsyncSetStringUnicode(conn, PROGRAM, wide)),
    };
    checkOutcomes(outcomes, sizeof outcomes / sizeof outcomes[0], QV_ERROR_LENGTH);
  }
  lastError(conn, text, sizeof text);
  CHECK(strstr(text, "65536") != NULL && strstr(text, PROGRAM) != NULL);
  /* Comes before the read so that an asynchronous set which had been sent after all would have
     reached the node and be noticed. */
  CHECK(qvAPISync(conn) == QV_SUCCESS);
  CHECK(programIs(conn, (const uint8_t*)"kept", 4));
  /* The terminating 0 counts: the limit's last byte must be it. */
  narrow[65536] = '\0';
  /* 65536 characters and the terminator make 65537 bytes, one too many. */
  CHECK(qvAPISetValueString(conn, PROGRAM, narrow) == QV_ERROR_LENGTH);
  narrow[65535] = '\0';
  /* 65535 characters and the terminator make exactly 65536 bytes. This long text stays in the
     node, so a later test has to set its own value before it calls programIs. */
  CHECK(qvAPISetValueString(conn, PROGRAM, narrow) == QV_SUCCESS);
  free(narrow);
  free(wide);
}

/* One vector value as the server sends it back in a poll. */
static int waveIs(QVConnectionProxy* conn, QVEvent* event, uint8_t elementType,
                  const void* data, uint32_t count, uint32_t elementSize) {
  /* At most 100 polls of 100 ms each, so about ten seconds when nothing arrives. */
  int polls;
  /* Only requests the value; it comes as an event in one of the polls below. */
  CHECK(qvAPIGetValueAsPollData(conn, WAVE) == QV_SUCCESS);
  for (polls = 0; polls < 100; ++polls) {
    const QVVectorData* block;
    CHECK(qvAPIPollDataEx(conn, event, 100) == QV_SUCCESS);
    /* Other kinds of event, and polls that brought nothing, are passed over. */
    if (event->valueType != QV_VALUE_TYPE_VECTOR_DATA) {
      continue;
    }
    block = (const QVVectorData*)event->value;
    /* The first vector event decides, whether it matches or not. The element type and count are
       compared before the data, so memcmp runs only over a block of the expected size. */
    return strcmp(event->path, "/DEV2345/AWGS/0/WAVEFORM/WAVES/0") == 0 &&
           block->vectorElementType == elementType && block->blockElements == count &&
           memcmp(block->data, data, (size_t)count * elementSize) == 0;
  }
  return 0;
}

/* Sets vectors of two element types and reads them back through polls, then checks that refused
   sets leave the last one in place. The order matters: the words set second are what the node must
   still hold after the refusals. */
void vectors(uint16_t port) {
  static const double samples[] = {0.5, -1.0, 0.25, 1e-3};
  static const uint16_t words[] = {1, 2, 65535};
  QVConnectionProxy* conn = connected(port);
  QVEvent* event = qvAPIAllocateEventEx();
  /* A single byte, so that reading any larger element from it would be an overrun. */
  char one = 0;
  char text[512];
  CHECK(event != NULL);
  CHECK(qvAPISetVector(conn, WAVE, samples, QV_VECTOR_ELEMENT_TYPE_DOUBLE, 4) == QV_SUCCESS);
  CHECK(waveIs(conn, event, QV_VECTOR_ELEMENT_TYPE_DOUBLE, samples, 4, sizeof(double)));
  CHECK(qvAPISetVector(conn, WAVE, words, QV_VECTOR_ELEMENT_TYPE_UINT16, 3) == QV_SUCCESS);
  CHECK(waveIs(conn, event, QV_VECTOR_ELEMENT_TYPE_UINT16, words, 3, sizeof(uint16_t)));
  /* Refused before the one byte behind the pointer is read: counts whose
   * bytes overflow here, unknown element types by the session. */
  {
    /* UINT64_MAX / 4 is 2^62 - 1 doubles of 8 bytes, or 2^65 - 8 bytes, which does not fit in 64
       bits. Complex doubles take 16 bytes, so UINT64_MAX / 8 of them come to 2^65 - 16. */
    const Outcome outcomes[] = {
        OUTCOME(qvAPISetVector(conn, WAVE, &one, QV_VECTOR_ELEMENT_TYPE_DOUBLE,
                               UINT64_MAX / 4)),
        OUTCOME(qvAPISetVector(conn, WAVE, &one, QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE,
                               UINT64_MAX / 8)),
        OUTCOME(qvAPITransactionalSetVector(conn, WAVE, &one, QV_VECTOR_ELEMENT_TYPE_UINT64,
                                            UINT64_MAX)),
    };
    checkOutcomes(outcomes, sizeof outcomes / sizeof outcomes[0], QV_ERROR_INVALID_ARGUMENT);
  }
  lastError(conn, text, sizeof text);
  CHECK(strstr(text, WAVE) != NULL && strstr(text, "overflows") != NULL);
  {
    /* Type codes get the general error rather than the invalid-argument one, and the last error
       then names the code. */
    const Outcome outcomes[] = {
        OUTCOME(qvAPISetVector(conn, WAVE, &one, 255, 1)),
        OUTCOME(qvAPITransactionalSetVector(conn, WAVE, &one, 9, 1)),
        OUTCOME(qvAPISetVector(conn, WAVE, &one, 9, 1)),
    };
    checkOutcomes(outcomes, sizeof outcomes / sizeof outcomes[0], QV_ERROR_GENERAL);
  }
  lastError(conn, text, sizeof text);
  CHECK(strcmp(text, "Unknown vector element type 9") == 0);
  /* The words from before the refusals must still be there. */
  CHECK(waveIs(conn, event, QV_VECTOR_ELEMENT_TYPE_UINT16, words, 3, sizeof(uint16_t)));
  longTexts(conn);
  qvAPIDeallocateEventEx(event);
  finish(conn);
}

/* The sets of a transaction, then the values read back; a server without
 * transactions takes them one by one. */
void transactions(uint16_t port) {
  /* The byte 0xfe never occurs in UTF-8, so these bytes only survive if they are not treated as
     text. */
  static const uint8_t bytes[] = {'t', 'x', 0xfe};
  static const float wave[] = {1.5f, -2.5f};
  QVConnectionProxy* conn = connected(port);
  QVEvent* event = qvAPIAllocateEventEx();
  double freq = 0;
  double real = 0;
  double imag = 0;
  int64_t order = 0;
  /* Opens the transaction that the five sets below belong to. They cover one node of each kind,
     and nothing is read until it has ended. */
  CHECK(qvAPIBeginTransaction(conn) == QV_SUCCESS);
  CHECK(qvAPITransactionalSetDouble(conn, FREQ, 777.5) == QV_SUCCESS);
  CHECK(qvAPITransactionalSetInt(conn, ORDER, 6) == QV_SUCCESS);
  CHECK(qvAPITransactionalSetComplex(conn, ROTATION, -1, 0.75) == QV_SUCCESS);
  CHECK(qvAPITransactionalSetBytes(conn, PROGRAM, bytes, sizeof bytes) == QV_SUCCESS);
  CHECK(qvAPITransactionalSetVector(conn, WAVE, wave, QV_VECTOR_ELEMENT_TYPE_FLOAT, 2) ==
        QV_SUCCESS);
  /* Has to come before the reads, which expect all five values in place. */
  CHECK(qvAPIEndTransaction(conn) == QV_SUCCESS);
  CHECK(qvAPIGetValueD(conn, FREQ, &freq) == QV_SUCCESS && freq == 777.5);
  CHECK(qvAPIGetValueI(conn, ORDER, &order) == QV_SUCCESS && order == 6);
  CHECK(qvAPIGetComplexData(conn, ROTATION, &real, &imag) == QV_SUCCESS);
  CHECK(real == -1 && imag == 0.75);
  CHECK(programIs(conn, bytes, sizeof bytes));
  CHECK(waveIs(conn, event, QV_VECTOR_ELEMENT_TYPE_FLOAT, wave, 2, sizeof(float)));
  qvAPIDeallocateEventEx(event);
  finish(conn);
}

/* Gives every output a recognisable value first, and then checks that a failed get leaves it as it
   was. Callers can therefore keep a default in the variable they pass. */
void failedReads(uint16_t port) {
  QVConnectionProxy* conn = connected(port);
  double d = 42.5;
  int64_t i = 42;
  double real = 1.5;
  double imag = 2.5;
  uint8_t bytes[4] = {9, 9, 9, 9};
  char text[512];
  uint32_t length = 77;
  QVDemodSample demod;
  QVAuxInSample aux;
  QVDemodSample demodBefore;
  QVAuxInSample auxBefore;
  /* A pattern rather than zeros, so that a failed get which cleared the record would be noticed. */
  memset(&demod, 0x5a, sizeof demod);
  memset(&aux, 0x5a, sizeof aux);
  /* Taken after the fill, as the reference for the comparisons below. */
  demodBefore = demod;
  auxBefore = aux;
  CHECK(qvAPIGetValueD(conn, "/dev2345/nothing", &d) != QV_SUCCESS && d == 42.5);
  lastError(conn, text, sizeof text);
  CHECK(text[0] != '\0');
  CHECK(qvAPIGetValueI(conn, "/dev2345/nothing", &i) != QV_SUCCESS && i == 42);
  CHECK(qvAPIGetComplexData(conn, "/dev2345/nothing", &real, &imag) != QV_SUCCESS);
  CHECK(real == 1.5 && imag == 2.5);
  CHECK(qvAPIGetValueB(conn, "/dev2345/nothing", bytes, &length, 4) != QV_SUCCESS);
  /* The length must be kept too, unlike for a buffer that is too small, where the needed length is
     reported. */
  CHECK(length == 77 && bytes[0] == 9);
  CHECK(qvAPIGetDemodSample(conn, "/dev2345/nothing", &demod) != QV_SUCCESS);
  CHECK(memcmp(&demod, &demodBefore, sizeof demod) == 0);
  CHECK(qvAPIGetAuxInSample(conn, "/dev2345/nothing", &aux) != QV_SUCCESS);
  CHECK(memcmp(&aux, &auxBefore, sizeof aux) == 0);
  /* A path the library refuses never reaches the server. */
  CHECK(qvAPIGetValueD(conn, "/dev2345/demods/0/rate ", &d) != QV_SUCCESS && d == 42.5);
  lastError(conn, text, sizeof text);
  CHECK(text[0] != '\0');
  /* A success clears the last error. */
  CHECK(qvAPIGetValueD(conn, FREQ, &d) == QV_SUCCESS);
  lastError(conn, text, sizeof text);
  CHECK(text[0] == '\0');
  {
    QVDemodSample sample;
    QVDIOSample dio;
    /* With this fill, the check for a reserved field of 0 passes only if the get wrote it. */
    memset(&dio, 0x5a, sizeof dio);
    /* The device is in upper case here and the rest in lower case: paths may mix the two. */
    CHECK(qvAPIGetDemodSample(conn, "/DEV2345/demods/0/sample", &sample) == QV_SUCCESS);
    CHECK(sample.timestamp > 0 && sample.frequency > 0);
    /* The DIO node may be absent on the server, so a failed get is not counted here. */
    if (qvAPIGetDIOSample(conn, "/dev2345/dios/0/input", &dio) == QV_SUCCESS) {
      CHECK(dio.reserved == 0);
    }
  }
  finish(conn);
}

/* Lists once into a large buffer to learn the true length n, then repeats the call with n and n +
   1 bytes. Only the second has room for the terminator, so n must be refused and n + 1 must give
   the same text. */
static void listings(QVConnectionProxy* conn) {
  char all[4096];
  char exact[4096];
  char failure[64];
  size_t n;
  CHECK(qvAPIListNodes(conn, "/dev2345/demods/0", all, sizeof all,
                       QV_LIST_NODES_RECURSIVE | QV_LIST_NODES_ABSOLUTE) == QV_SUCCESS);
  /* Either spelling of the path is accepted. */
  CHECK(strstr(all, "/dev2345/demods/0/rate") != NULL ||
        strstr(all, "/DEV2345/DEMODS/0/RATE") != NULL);
  /* Newlines separate the entries, and there is none after the last. */
  CHECK(strchr(all, '\n') != NULL && all[strlen(all) - 1] != '\n');
  n = strlen(all);
  memset(exact, '#', sizeof exact);
  CHECK(qvAPIListNodes(conn, "/dev2345/demods/0", exact, (uint32_t)n,
                       QV_LIST_NODES_RECURSIVE | QV_LIST_NODES_ABSOLUTE) == QV_ERROR_LENGTH);
  /* A buffer that is too small is left untouched. */
  CHECK(exact[0] == '#');
  lastError(conn, failure, sizeof failure);
  /* The listing itself worked, so the short buffer leaves no error text behind. */
  CHECK(failure[0] == '\0');
  CHECK(qvAPIListNodes(conn, "/dev2345/demods/0", exact, (uint32_t)n + 1,
                       QV_LIST_NODES_RECURSIVE | QV_LIST_NODES_ABSOLUTE) == QV_SUCCESS);
  CHECK(strcmp(exact, all) == 0);
  CHECK(qvAPIListNodesJSON(conn, "/dev2345/demods/0/rate", all, sizeof all, 0) == QV_SUCCESS);
  n = strlen(all);
  CHECK(strstr(all, "\"Description\"") != NULL);
  CHECK(qvAPIListNodesJSON(conn, "/dev2345/demods/0/rate", exact, (uint32_t)n, 0) ==
        QV_ERROR_LENGTH);
  CHECK(qvAPIListNodesJSON(conn, "/dev2345/demods/0/rate", exact, (uint32_t)n + 1, 0) ==
        QV_SUCCESS);
}

/* Polls until an event of the type arrives, at most ten seconds. */
static int pollFor(QVConnectionProxy* conn, QVEvent* event, uint32_t valueType) {
  /* Each poll waits up to 100 ms, so 100 of them give the ten seconds. */
  int polls;
  for (polls = 0; polls < 100; ++polls) {
    /* A failed poll ends the wait at once, while a poll without an event only uses up its turn. */
    if (qvAPIPollDataEx(conn, event, 100) != QV_SUCCESS) {
      return 0;
    }
    /* Events of other types are dropped, so a caller who needs two types in either order has to
       poll by itself, as polling does for the tagged get. */
    if (event->valueType == valueType) {
      return 1;
    }
  }
  return 0;
}

/* Polls until the reply with the tag arrives; replies to earlier tagged
 * requests may come first. */
static int pollForReply(QVConnectionProxy* conn, QVEvent* event, uint32_t tag) {
  /* Each round waits up to ten seconds anew; the loop ends when a whole wait brings no reply. */
  while (pollFor(conn, event, QV_VALUE_TYPE_ASYNC_REPLY)) {
    const QVAsyncReply* reply = (const QVAsyncReply*)event->value;
    if (event->count == 1 && reply->tag == tag) {
      /* The matching reply settles the answer: a nonzero result code in it gives 0, without
         waiting for another. */
      return reply->resultcode == 0;
    }
  }
  return 0;
}

/* Follows values from subscription, request and tagged request into a single reused event. Each
   poll refills that event, so pointers into it are used before the next poll. */
void polling(uint16_t port) {
  QVConnectionProxy* conn = connected(port);
  QVEvent* event = qvAPIAllocateEventEx();
  const QVDemodSample* samples;
  const QVDoubleDataTS* value;
  int polls;
  int valued = 0;
  int replied = 0;
  CHECK(event != NULL);
  listings(conn);
  CHECK(qvAPIEchoDevice(conn, "dev2345") == QV_SUCCESS);
  CHECK(qvAPIUpdateDevices(conn) == QV_SUCCESS);

  /* Stale values on purpose: a poll that finds nothing must reset both fields, not leave the
     previous event's. Nothing is subscribed yet, so this poll has to come first. */
  event->valueType = 99;
  event->count = 99;
  CHECK(qvAPIPollDataEx(conn, event, 0) == QV_SUCCESS);
  CHECK(event->valueType == 0 && event->count == 0);

  CHECK(qvAPISubscribe(conn, "/dev2345/demods/0/sample") == QV_SUCCESS);
  CHECK(pollFor(conn, event, QV_VALUE_TYPE_DEMOD_SAMPLE));
  CHECK(strcmp(event->path, "/DEV2345/DEMODS/0/SAMPLE") == 0);
  samples = (const QVDemodSample*)event->value;
  /* The value pointer leads into the event's own data, so the samples live no longer than the
     event. */
  CHECK(event->count > 0 && (void*)event->value == (void*)event->data);
  /* Compares two samples only when the event has them. */
  CHECK(event->count < 2 || samples[1].timestamp > samples[0].timestamp);
  CHECK(qvAPIUnSubscribe(conn, "/dev2345/demods/0/sample") == QV_SUCCESS);

  /* Subscribed before the set, so that the change is delivered. */
  CHECK(qvAPISubscribe(conn, FREQ) == QV_SUCCESS);
  CHECK(qvAPISetValueD(conn, FREQ, 31250) == QV_SUCCESS);
  /* Events with an older frequency may come first. Only the last value of each event is looked at,
     as the newest, and the loop goes on until it is 31250 or a wait runs out. */
  while (pollFor(conn, event, QV_VALUE_TYPE_DOUBLE_DATA_TS)) {
    value = (const QVDoubleDataTS*)event->value;
    if (value[event->count - 1].value == 31250) {
      break;
    }
  }
  /* Also catches a loop that ended by timeout, since the last event is then not a double. */
  CHECK(event->valueType == QV_VALUE_TYPE_DOUBLE_DATA_TS && event->count > 0);
  CHECK(strcmp(event->path, "/DEV2345/OSCS/0/FREQ") == 0);
  CHECK(qvAPIUnSubscribe(conn, FREQ) == QV_SUCCESS);

  /* Asks for a single value without any subscription. */
  CHECK(qvAPIGetValueAsPollData(conn, ORDER) == QV_SUCCESS);
  CHECK(pollFor(conn, event, QV_VALUE_TYPE_INTEGER_DATA_TS));
  CHECK(strcmp(event->path, "/DEV2345/DEMODS/0/ORDER") == 0);
  /* The tagged form brings the value and a reply with the tag, in either
   * order. */
  CHECK(qvAPIAsyncGetValueAsPollData(conn, ORDER, 31) == QV_SUCCESS);
  /* Both events are gathered in one loop, because pollFor would drop whichever came first while
     waiting for the other. */
  for (polls = 0; polls < 100 && !(valued && replied); ++polls) {
    CHECK(qvAPIPollDataEx(conn, event, 100) == QV_SUCCESS);
    valued |= event->valueType == QV_VALUE_TYPE_INTEGER_DATA_TS;
    /* The type is tested before the cast, so that other events are not read as a reply. */
    replied |= event->valueType == QV_VALUE_TYPE_ASYNC_REPLY &&
               ((const QVAsyncReply*)event->value)->tag == 31;
  }
  CHECK(valued && replied);

  /* Subscribing and unsubscribing use different tags, so a late reply to the first cannot pass for
     the second. */
  CHECK(qvAPIAsyncSubscribe(conn, "/dev2345/demods/1/sample", 4711) == QV_SUCCESS);
  CHECK(pollForReply(conn, event, 4711));
  CHECK(qvAPIAsyncUnSubscribe(conn, "/dev2345/demods/1/sample", 4712) == QV_SUCCESS);
  CHECK(pollForReply(conn, event, 4712));
  qvAPIDeallocateEventEx(event);
  finish(conn);
}

void events(void) {
  QVEvent* event = qvAPIAllocateEventEx();
  CHECK(event != NULL);
  if (event != NULL) {
    /* The whole record is the caller's (an overrun shows under a sanitizer). */
    memset(event, 0xab, sizeof *event);
    /* 4 MiB plus 272 bytes. Callers compile this layout in, so a change of size would break them. */
    CHECK(sizeof *event == 4194576);
  }
  qvAPIDeallocateEventEx(event);
  /* Freeing a null event is allowed and does nothing visible. */
  qvAPIDeallocateEventEx(NULL);
  /* The clock runs at 210 MHz, so 210000000 ticks are one second. */
  CHECK(qvAPISecondsTimeStamp(210000000u) == 1.0);
  CHECK(qvAPISecondsTimeStamp(0) == 0.0);
  CHECK(qvAPISecondsTimeStamp(420000000u) == 2.0);
  /* Neighbouring doubles near 2^63 lie more than 1 apart, so one extra tick is lost in rounding. */
  CHECK(qvAPISecondsTimeStamp(((uint64_t)1 << 63) + 1) ==
        qvAPISecondsTimeStamp((uint64_t)1 << 63));
  /* 2^63 / 210000000 is about 4.392e10. A conversion that took the ticks as signed would give a
     negative number. */
  CHECK(qvAPISecondsTimeStamp((uint64_t)1 << 63) > 4.39e10);
}
