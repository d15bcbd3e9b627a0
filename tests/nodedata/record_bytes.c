/* Writes filled records of the public C header as "<name> <hex bytes>"
 * lines; tests/python/test_records.py packs the same values with struct and
 * compares. The records have static storage, so their padding is zero. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qvn/qv_types.h"

/* Prints the bytes in memory order, so the output shows the machine's byte order as well as any
   padding: on a little-endian machine 0x0102030405060708 begins with 08. */
static void emit(const char* name, const void* record, size_t size) {
  const unsigned char* bytes = (const unsigned char*)record;
  printf("%s ", name);
  for (size_t i = 0; i < size; ++i) {
    printf("%02x", bytes[i]);
  }
  printf("\n");
}

/* The variadic part is needed because the preprocessor splits a braced initializer at its commas.
   The do block gives record a scope of its own, so the macro can be used repeatedly in one
   function. Static storage demands constant initializers. */
#define EMIT(type, ...)                                  \
  do {                                                   \
    static const type record = __VA_ARGS__;              \
    emit(#type, &record, sizeof(record));                \
  } while (0)

static int emitEvent(void) {
  /* calloc does for this heap object what static storage does for the others: padding and the
     unused end of path are zero. */
  QVEvent* event = calloc(1, sizeof(QVEvent));
  if (event == NULL) {
    return 1;
  }
  event->valueType = QV_VALUE_TYPE_DEMOD_SAMPLE;
  event->count = 7;
  strcpy(event->path, "/DEV8/DEMODS/0/SAMPLE");
  event->value = event->data;
  emit("QVEvent", event, offsetof(QVEvent, data));
  /* value holds an address that can differ from run to run, so the address is printed for the
     comparison. */
  printf("QVEvent.data_address %llx\n", (unsigned long long)(size_t)event->data);
  printf("QVEvent.size %zu\n", sizeof(QVEvent));
  free(event);
  return 0;
}

static void emitWave(void) {
  /* One zeroed block for the record and its two trailing bins. The head is copied first and the
     bins after it at their offset, so the head copy cannot overwrite them. */
  static unsigned char buffer[sizeof(QVPwaWave) + 2 * sizeof(QVPwaBin)];
  static const QVPwaWave head = {29, 30, 31, 32, 33, 2, 34.5, 35, 36, 37, 38, 0};
  static const QVPwaBin bins[2] = {{39.5, 40.5, 41.5, 42, 0}, {43.5, 44.5, 45.5, 46, 0}};
  memcpy(buffer, &head, sizeof(head));
  memcpy(buffer + offsetof(QVPwaWave, bins), bins, sizeof(bins));
  emit("QVPwaWave", buffer, sizeof(buffer));
}

static void emitByteArrays(void) {
  /* Sized by the offset of bytes and not by sizeof, so that no tail padding is printed after the
     three characters. */
  static unsigned char plain[offsetof(QVByteArray, bytes) + 3];
  static unsigned char stamped[offsetof(QVByteArrayTS, bytes) + 3];
  QVByteArray head = {3};
  QVByteArrayTS stampedHead = {47, 3};
  memcpy(plain, &head, offsetof(QVByteArray, bytes));
  memcpy(plain + offsetof(QVByteArray, bytes), "abc", 3);
  /* The copy stops where the text starts. stampedHead is a local variable, so any padding at its
     end has no defined value and must not reach the output. */
  memcpy(stamped, &stampedHead, offsetof(QVByteArrayTS, bytes));
  memcpy(stamped + offsetof(QVByteArrayTS, bytes), "xyz", 3);
  emit("QVByteArray", plain, sizeof(plain));
  emit("QVByteArrayTS", stamped, sizeof(stamped));
}

int main(void) {
  /* The running numbers differ from field to field, so swapped fields change the output. The
     fractions are exact in binary, which lets another language pack identical bits. */
  EMIT(QVDoubleDataTS, {0x0102030405060708ULL, 1.5});
  EMIT(QVIntegerDataTS, {9, -2});
  EMIT(QVComplexDataTS, {10, 0.25, -0.75});
  EMIT(QVDemodSample, {11, 1.0, 2.0, 3.0, 4.0, 0xDEADBEEF, 0x01020304, 5.0, 6.0});
  EMIT(QVAuxInSample, {12, 7.5, -8.5});
  EMIT(QVDIOSample, {13, 0xA5A5, 0});
  EMIT(QVCounterSample, {14, 0xFFFFFFFE, 3});
  EMIT(QVTriggerSample, {15, 16, 17, 18, 19, 20, 21, 0});
  EMIT(QVImpedanceSample, {22, 1.25, 2.25, 3.25, 4.25, 23, 24, 5.25, 6.25, 7.25, 8.25});
  EMIT(QVAsyncReply, {25, 26, 27, 0xFFFF, 28});
  EMIT(QVTreeChange, {48, "/dev1/added"});
  EMIT(QVTreeChangeTS, {49, 50, "/dev1/removed"});
  EMIT(QVChunkHeader, {51, 52, 53, 54, 55, 56, 0, 57, 58, "chunk name", 59, 60, 61, 62, 63, 64,
                       65, 66, 67, 0, 68.5, 69.5, 70.5, 71.5, 72.5, 73.5, 74.5});
  EMIT(QVVectorData, {75, 76, 77, 78, 79, 80, 3, 2, 0, 0x12345678, {0}, {1, 2, 3, 4, 5, 6, 7, 8}});
  EMIT(QVScopeEventV1, {81.5, 82, 83, 0xFFFF, 85});
  EMIT(QVScopeWave, {86, 87, 88.5, {1, 0, 1, 0}, {2, 3, 4, 5}, 6, 7, 0, {8, 9, 10, 11},
                     {0, 0, 0, 0}, {0.5f, 1.5f, 2.5f, 3.5f}, 89, 90, 91, 92, 12, 13, 14, 15, 93,
                     {94.5, 95.5, 96.5, 97.5}, 98, {0}});
  EMIT(QVAdvisorWave, {99, 100, 1, 2, {0}, {0}});
  EMIT(QVAdvisorWaveSample, {0.5, 1.5, 2.5});
  EMIT(QVSpectrumWave, {101, 102, 3, 1, 4, 5, {0}, 0.25, 1.25, 2.25, 3.25, 4.25, 5.25, 6.25});
  EMIT(QVSpectrumWaveSample, {7.5, 8.5, 9.5, 10.5, 11.5});
  EMIT(QVSweeperWave, {103, 104, 6, 2, 7, 8, {0}});
  EMIT(QVSweeperWaveSample, {12.5, 13.5, 105, 14.5, 15.5, 16.5});
  EMIT(QVSweeperImpedanceWaveSample,
       {1, 2, 106, 4, 5, 6, 107, 108, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
        24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 0xCAFEF00D, 0});
  emitWave();
  emitByteArrays();
  /* The exit status is 1 if the event could not be allocated, even though the lines before it have
     been written. */
  return emitEvent();
}
