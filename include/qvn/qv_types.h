#ifndef QVN_QV_TYPES_H
#define QVN_QV_TYPES_H

/* Records exchanged between the connections, the node data model and C
 * callers: the event that carries one path's values and the element layouts
 * of its data area. Plain C, little-endian, natural alignment; every size and
 * offset is a binary contract with servers and callers and is checked below. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QV_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define QV_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#define QV_CHECK_OFFSET(type, field, offset) \
  QV_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")
#define QV_CHECK_SIZE(type, size) QV_STATIC_ASSERT(sizeof(type) == (size), #type " size")

#define QV_EVENT_PATH_SIZE 256
#define QV_EVENT_DATA_SIZE 4194304

/* API levels a caller asks a connection for; the binary-message connection
 * accepts 0, 1, 4, 5 and 6. */
typedef enum QVAPIVersion_enum {
  QV_API_LEVEL_0 = 0,
  QV_API_LEVEL_1 = 1,
  QV_API_LEVEL_4 = 4,
  QV_API_LEVEL_5 = 5,
  QV_API_LEVEL_6 = 6
} QVAPIVersion_enum;

/* Value-type codes of an event's data area. */
typedef enum QVValueType_enum {
  QV_VALUE_TYPE_NONE = 0,
  QV_VALUE_TYPE_DOUBLE_DATA = 1,
  QV_VALUE_TYPE_INTEGER_DATA = 2,
  QV_VALUE_TYPE_DEMOD_SAMPLE = 3,
  QV_VALUE_TYPE_SCOPE_WAVE_OLD = 4,
  QV_VALUE_TYPE_AUXIN_SAMPLE = 5,
  QV_VALUE_TYPE_DIO_SAMPLE = 6,
  QV_VALUE_TYPE_BYTE_ARRAY = 7,
  QV_VALUE_TYPE_PWA_WAVE = 8,
  QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD = 16,
  QV_VALUE_TYPE_DOUBLE_DATA_TS = 32,
  QV_VALUE_TYPE_INTEGER_DATA_TS = 33,
  QV_VALUE_TYPE_COMPLEX_DATA = 34,
  QV_VALUE_TYPE_SCOPE_WAVE = 35,
  QV_VALUE_TYPE_SCOPE_WAVE_EX = 36,
  QV_VALUE_TYPE_BYTE_ARRAY_TS = 38,
  QV_VALUE_TYPE_CNT_SAMPLE = 46,
  QV_VALUE_TYPE_TRIG_SAMPLE = 47,
  QV_VALUE_TYPE_TREE_CHANGE_DATA = 48,
  QV_VALUE_TYPE_ASYNC_REPLY = 50,
  QV_VALUE_TYPE_SWEEPER_WAVE = 64,
  QV_VALUE_TYPE_SPECTRUM_WAVE = 65,
  QV_VALUE_TYPE_ADVISOR_WAVE = 66,
  QV_VALUE_TYPE_VECTOR_DATA = 67,
  QV_VALUE_TYPE_IMPEDANCE_SAMPLE = 68,
  QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR = 69,
  QV_VALUE_TYPE_WMB_RESULT_LOGGER_VECTOR = 70,
  QV_VALUE_TYPE_WMB_SCOPE_VECTOR = 71,
  QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR = 72
} QVValueType_enum;

/* One path's values. A copy must point `value` at its own `data`. */
typedef struct QVEvent {
  uint32_t valueType; /* a QVValueType_enum code; 0: the event is empty */
  uint32_t count;     /* elements of the value type in `data` */
  char path[QV_EVENT_PATH_SIZE];
  void* value; /* points at `data` of the same record */
  uint8_t data[QV_EVENT_DATA_SIZE];
} QVEvent;
QV_CHECK_OFFSET(QVEvent, count, 4);
QV_CHECK_OFFSET(QVEvent, path, 8);
QV_CHECK_OFFSET(QVEvent, value, 264);
QV_CHECK_OFFSET(QVEvent, data, 272);
QV_CHECK_SIZE(QVEvent, 4194576);

/* Code 32. */
typedef struct QVDoubleDataTS {
  uint64_t timestamp;
  double value;
} QVDoubleDataTS;
QV_CHECK_OFFSET(QVDoubleDataTS, value, 8);
QV_CHECK_SIZE(QVDoubleDataTS, 16);

/* Code 33. */
typedef struct QVIntegerDataTS {
  uint64_t timestamp;
  int64_t value;
} QVIntegerDataTS;
QV_CHECK_OFFSET(QVIntegerDataTS, value, 8);
QV_CHECK_SIZE(QVIntegerDataTS, 16);

/* Code 34. */
typedef struct QVComplexDataTS {
  uint64_t timestamp;
  double real;
  double imag;
} QVComplexDataTS;
QV_CHECK_OFFSET(QVComplexDataTS, real, 8);
QV_CHECK_OFFSET(QVComplexDataTS, imag, 16);
QV_CHECK_SIZE(QVComplexDataTS, 24);

/* Code 3. */
typedef struct QVDemodSample {
  uint64_t timestamp;
  double x;
  double y;
  double frequency;
  double phase;
  uint32_t dio;
  uint32_t trigger;
  double auxin0;
  double auxin1;
} QVDemodSample;
QV_CHECK_OFFSET(QVDemodSample, x, 8);
QV_CHECK_OFFSET(QVDemodSample, y, 16);
QV_CHECK_OFFSET(QVDemodSample, frequency, 24);
QV_CHECK_OFFSET(QVDemodSample, phase, 32);
QV_CHECK_OFFSET(QVDemodSample, dio, 40);
QV_CHECK_OFFSET(QVDemodSample, trigger, 44);
QV_CHECK_OFFSET(QVDemodSample, auxin0, 48);
QV_CHECK_OFFSET(QVDemodSample, auxin1, 56);
QV_CHECK_SIZE(QVDemodSample, 64);

/* Code 5. */
typedef struct QVAuxInSample {
  uint64_t timestamp;
  double ch0;
  double ch1;
} QVAuxInSample;
QV_CHECK_OFFSET(QVAuxInSample, ch0, 8);
QV_CHECK_OFFSET(QVAuxInSample, ch1, 16);
QV_CHECK_SIZE(QVAuxInSample, 24);

/* Code 6. */
typedef struct QVDIOSample {
  uint64_t timestamp;
  uint32_t bits;
  uint32_t reserved;
} QVDIOSample;
QV_CHECK_OFFSET(QVDIOSample, bits, 8);
QV_CHECK_OFFSET(QVDIOSample, reserved, 12);
QV_CHECK_SIZE(QVDIOSample, 16);

/* Code 46. */
typedef struct QVCounterSample {
  uint64_t timestamp;
  uint32_t counter;
  uint32_t trigger;
} QVCounterSample;
QV_CHECK_OFFSET(QVCounterSample, counter, 8);
QV_CHECK_OFFSET(QVCounterSample, trigger, 12);
QV_CHECK_SIZE(QVCounterSample, 16);

/* Code 47. */
typedef struct QVTriggerSample {
  uint64_t timestamp;
  uint64_t sampletick;
  uint32_t trigger;
  uint32_t missedtriggers;
  uint32_t awgtrigger;
  uint32_t dio;
  uint32_t sequenceindex;
  uint32_t reserved;
} QVTriggerSample;
QV_CHECK_OFFSET(QVTriggerSample, sampletick, 8);
QV_CHECK_OFFSET(QVTriggerSample, trigger, 16);
QV_CHECK_OFFSET(QVTriggerSample, missedtriggers, 20);
QV_CHECK_OFFSET(QVTriggerSample, awgtrigger, 24);
QV_CHECK_OFFSET(QVTriggerSample, dio, 28);
QV_CHECK_OFFSET(QVTriggerSample, sequenceindex, 32);
QV_CHECK_SIZE(QVTriggerSample, 40);

#define QV_TREE_CHANGE_NAME_SIZE 32

/* Code 16. */
typedef struct QVTreeChange {
  uint32_t action;
  char name[QV_TREE_CHANGE_NAME_SIZE]; /* NUL-terminated unless it fills all 32 bytes */
} QVTreeChange;
QV_CHECK_OFFSET(QVTreeChange, name, 4);
QV_CHECK_SIZE(QVTreeChange, 36);

/* Code 48. */
typedef struct QVTreeChangeTS {
  uint64_t timestamp;
  uint32_t action;
  char name[QV_TREE_CHANGE_NAME_SIZE];
} QVTreeChangeTS;
QV_CHECK_OFFSET(QVTreeChangeTS, action, 8);
QV_CHECK_OFFSET(QVTreeChangeTS, name, 12);
QV_CHECK_SIZE(QVTreeChangeTS, 48);

/* Code 50. */
typedef struct QVAsyncReply {
  uint64_t timestamp;
  uint64_t sampletimestamp;
  uint16_t command;
  uint16_t resultcode;
  uint32_t tag;
} QVAsyncReply;
QV_CHECK_OFFSET(QVAsyncReply, sampletimestamp, 8);
QV_CHECK_OFFSET(QVAsyncReply, command, 16);
QV_CHECK_OFFSET(QVAsyncReply, resultcode, 18);
QV_CHECK_OFFSET(QVAsyncReply, tag, 20);
QV_CHECK_SIZE(QVAsyncReply, 24);

/* Code 68. */
typedef struct QVImpedanceSample {
  uint64_t timestamp;
  double realz;
  double imagz;
  double frequency;
  double phase;
  uint32_t flags;
  uint32_t trigger;
  double param0;
  double param1;
  double drive;
  double bias;
} QVImpedanceSample;
QV_CHECK_OFFSET(QVImpedanceSample, realz, 8);
QV_CHECK_OFFSET(QVImpedanceSample, imagz, 16);
QV_CHECK_OFFSET(QVImpedanceSample, frequency, 24);
QV_CHECK_OFFSET(QVImpedanceSample, phase, 32);
QV_CHECK_OFFSET(QVImpedanceSample, flags, 40);
QV_CHECK_OFFSET(QVImpedanceSample, trigger, 44);
QV_CHECK_OFFSET(QVImpedanceSample, param0, 48);
QV_CHECK_OFFSET(QVImpedanceSample, param1, 56);
QV_CHECK_OFFSET(QVImpedanceSample, drive, 64);
QV_CHECK_OFFSET(QVImpedanceSample, bias, 72);
QV_CHECK_SIZE(QVImpedanceSample, 80);

/* One phase bin of a PWA wave. */
typedef struct QVPwaBin {
  double binphase;
  double x;
  double y;
  uint32_t countbin;
  uint32_t reserved;
} QVPwaBin;
QV_CHECK_OFFSET(QVPwaBin, x, 8);
QV_CHECK_OFFSET(QVPwaBin, y, 16);
QV_CHECK_OFFSET(QVPwaBin, countbin, 24);
QV_CHECK_SIZE(QVPwaBin, 32);

/* Code 8: the head of one wave; `bincount` bins follow it. */
typedef struct QVPwaWave {
  uint64_t timestamp;
  uint64_t samplecount;
  uint32_t inputselect;
  uint32_t oscselect;
  uint32_t harmonic;
  uint32_t bincount;
  double frequency;
  uint8_t type;
  uint8_t mode;
  uint8_t overflow;
  uint8_t commensurable;
  uint32_t reserved;
  QVPwaBin bins[];
} QVPwaWave;
QV_CHECK_OFFSET(QVPwaWave, samplecount, 8);
QV_CHECK_OFFSET(QVPwaWave, inputselect, 16);
QV_CHECK_OFFSET(QVPwaWave, oscselect, 20);
QV_CHECK_OFFSET(QVPwaWave, harmonic, 24);
QV_CHECK_OFFSET(QVPwaWave, bincount, 28);
QV_CHECK_OFFSET(QVPwaWave, frequency, 32);
QV_CHECK_OFFSET(QVPwaWave, type, 40);
QV_CHECK_OFFSET(QVPwaWave, mode, 41);
QV_CHECK_OFFSET(QVPwaWave, overflow, 42);
QV_CHECK_OFFSET(QVPwaWave, commensurable, 43);
QV_CHECK_OFFSET(QVPwaWave, bins, 48);
QV_CHECK_SIZE(QVPwaWave, 48);

/* Code 7: `length` bytes follow. */
typedef struct QVByteArray {
  uint32_t length;
  uint8_t bytes[];
} QVByteArray;
QV_CHECK_OFFSET(QVByteArray, bytes, 4);

/* Code 38: `length` bytes follow from offset 12. */
typedef struct QVByteArrayTS {
  uint64_t timestamp;
  uint32_t length;
  uint8_t bytes[];
} QVByteArrayTS;
QV_CHECK_OFFSET(QVByteArrayTS, length, 8);
QV_CHECK_OFFSET(QVByteArrayTS, bytes, 12);

#define QV_CHUNK_HEADER_NAME_SIZE 32

/* The header of one chunk of a module result. */
typedef struct QVChunkHeader {
  uint64_t systemtime;
  uint64_t createdtimestamp;
  uint64_t changedtimestamp;
  uint32_t flags;
  uint32_t moduleflags;
  uint32_t status;
  uint32_t reserved0;
  uint64_t chunksizebytes;
  uint64_t triggernumber;
  char name[QV_CHUNK_HEADER_NAME_SIZE]; /* at most 31 bytes and a NUL */
  uint32_t groupindex;
  uint32_t color;
  uint32_t activerow;
  uint32_t gridrows;
  uint32_t gridcols;
  uint32_t gridmode;
  uint32_t gridoperation;
  uint32_t griddirection;
  uint32_t gridrepetitions;
  uint32_t reserved1;
  double gridcoldelta;
  double gridcoloffset;
  double gridrowdelta;
  double gridrowoffset;
  double bandwidth;
  double center;
  double nenbw;
} QVChunkHeader;
QV_CHECK_OFFSET(QVChunkHeader, createdtimestamp, 8);
QV_CHECK_OFFSET(QVChunkHeader, changedtimestamp, 16);
QV_CHECK_OFFSET(QVChunkHeader, flags, 24);
QV_CHECK_OFFSET(QVChunkHeader, moduleflags, 28);
QV_CHECK_OFFSET(QVChunkHeader, status, 32);
QV_CHECK_OFFSET(QVChunkHeader, reserved0, 36);
QV_CHECK_OFFSET(QVChunkHeader, chunksizebytes, 40);
QV_CHECK_OFFSET(QVChunkHeader, triggernumber, 48);
QV_CHECK_OFFSET(QVChunkHeader, name, 56);
QV_CHECK_OFFSET(QVChunkHeader, groupindex, 88);
QV_CHECK_OFFSET(QVChunkHeader, color, 92);
QV_CHECK_OFFSET(QVChunkHeader, activerow, 96);
QV_CHECK_OFFSET(QVChunkHeader, gridrows, 100);
QV_CHECK_OFFSET(QVChunkHeader, gridcols, 104);
QV_CHECK_OFFSET(QVChunkHeader, gridmode, 108);
QV_CHECK_OFFSET(QVChunkHeader, gridoperation, 112);
QV_CHECK_OFFSET(QVChunkHeader, griddirection, 116);
QV_CHECK_OFFSET(QVChunkHeader, gridrepetitions, 120);
QV_CHECK_OFFSET(QVChunkHeader, reserved1, 124);
QV_CHECK_OFFSET(QVChunkHeader, gridcoldelta, 128);
QV_CHECK_OFFSET(QVChunkHeader, gridcoloffset, 136);
QV_CHECK_OFFSET(QVChunkHeader, gridrowdelta, 144);
QV_CHECK_OFFSET(QVChunkHeader, gridrowoffset, 152);
QV_CHECK_OFFSET(QVChunkHeader, bandwidth, 160);
QV_CHECK_OFFSET(QVChunkHeader, center, 168);
QV_CHECK_OFFSET(QVChunkHeader, nenbw, 176);
QV_CHECK_SIZE(QVChunkHeader, 184);

/* Element types of vector data; the element sizes are 1, 2, 4, 8, 4, 8, 1, 8
 * and 16 bytes. Any other code is invalid. */
typedef enum QVVectorElementType_enum {
  QV_VECTOR_ELEMENT_TYPE_UINT8 = 0,
  QV_VECTOR_ELEMENT_TYPE_UINT16 = 1,
  QV_VECTOR_ELEMENT_TYPE_UINT32 = 2,
  QV_VECTOR_ELEMENT_TYPE_UINT64 = 3,
  QV_VECTOR_ELEMENT_TYPE_FLOAT = 4,
  QV_VECTOR_ELEMENT_TYPE_DOUBLE = 5,
  QV_VECTOR_ELEMENT_TYPE_ASCIIZ = 6,
  QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT = 7,
  QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE = 8
} QVVectorElementType_enum;

#define QV_VECTOR_DATA_RESERVED_SIZE 252

/* Codes 67 and 69 to 72: one block of a vector transfer. An event holds
 * `count` blocks 304 bytes apart. The payload, blockElements elements (in
 * the first block led by the extra header), starts at `data` and may run on
 * past the record, up to the end of the event's data area. */
typedef struct QVVectorData {
  uint64_t timestamp;
  uint32_t sequenceNumber;
  uint32_t blockNumber; /* 0 for the first block of a transfer */
  uint64_t totalElements; /* of the whole transfer, extra header included */
  uint64_t blockOffset;   /* element offset of the payload in the transfer */
  uint32_t blockElements;
  uint8_t flags;             /* bit 1: the transfer failed; bit 0: last block */
  uint8_t vectorElementType; /* a QVVectorElementType_enum code */
  uint16_t reserved0;
  /* Bits 0-15: extra-header words; 16-20: its minor and 21-23: its major
   * version; 24-31: a byte passed on unchanged. Read from the first block. */
  uint32_t extraHeaderInfo;
  uint8_t reserved1[QV_VECTOR_DATA_RESERVED_SIZE];
  uint8_t data[8];
} QVVectorData;
QV_CHECK_OFFSET(QVVectorData, sequenceNumber, 8);
QV_CHECK_OFFSET(QVVectorData, blockNumber, 12);
QV_CHECK_OFFSET(QVVectorData, totalElements, 16);
QV_CHECK_OFFSET(QVVectorData, blockOffset, 24);
QV_CHECK_OFFSET(QVVectorData, blockElements, 32);
QV_CHECK_OFFSET(QVVectorData, flags, 36);
QV_CHECK_OFFSET(QVVectorData, vectorElementType, 37);
QV_CHECK_OFFSET(QVVectorData, reserved0, 38);
QV_CHECK_OFFSET(QVVectorData, extraHeaderInfo, 40);
QV_CHECK_OFFSET(QVVectorData, reserved1, 44);
QV_CHECK_OFFSET(QVVectorData, data, 296);
QV_CHECK_SIZE(QVVectorData, 304);

/* Code 4: the head of a single-channel scope shot; `samplecount` 16-bit
 * samples follow. */
typedef struct QVScopeEventV1 {
  double dt;
  uint32_t scopechannel;   /* low byte: the input of channel 0 */
  uint32_t triggerchannel; /* low byte: the trigger input */
  uint32_t bwlimit;        /* low byte: channel 0's bandwidth limit; 0xFFFF: zero-padded shot */
  uint32_t samplecount;
  int16_t samples[];
} QVScopeEventV1;
QV_CHECK_OFFSET(QVScopeEventV1, scopechannel, 8);
QV_CHECK_OFFSET(QVScopeEventV1, triggerchannel, 12);
QV_CHECK_OFFSET(QVScopeEventV1, bwlimit, 16);
QV_CHECK_OFFSET(QVScopeEventV1, samplecount, 20);
QV_CHECK_OFFSET(QVScopeEventV1, samples, 24);
QV_CHECK_SIZE(QVScopeEventV1, 24);

#define QV_SCOPE_WAVE_RESERVED_SIZE 252

/* Code 36: the head of a scope shot or of one block of it; the samples
 * follow at `samples`. Code 35 carries only the fields before `channeloffset`
 * (88 bytes), its samples following at once. `sampleformat` bits 0-1: 0
 * int16, 1 int32, 2 float samples; bit 2: interleaved channels. */
typedef struct QVScopeWave {
  uint64_t timestamp;
  uint64_t triggertimestamp;
  double dt;
  uint8_t channelenable[4];
  uint8_t channelinput[4];
  uint8_t triggerenable;
  uint8_t triggerinput;
  uint16_t reserved0;
  uint8_t channelbwlimit[4];
  uint8_t channelmath[4];
  float channelscaling[4];
  uint32_t sequencenumber;
  uint32_t segmentnumber;
  uint32_t blocknumber;
  uint64_t totalsamples;
  uint8_t datatransfermode;
  uint8_t blockmarker;
  uint8_t flags;
  uint8_t sampleformat;
  uint32_t samplecount; /* samples per channel */
  double channeloffset[4];
  uint32_t totalsegments;
  uint8_t reserved1[QV_SCOPE_WAVE_RESERVED_SIZE];
  uint8_t samples[];
} QVScopeWave;
QV_CHECK_OFFSET(QVScopeWave, triggertimestamp, 8);
QV_CHECK_OFFSET(QVScopeWave, dt, 16);
QV_CHECK_OFFSET(QVScopeWave, channelenable, 24);
QV_CHECK_OFFSET(QVScopeWave, channelinput, 28);
QV_CHECK_OFFSET(QVScopeWave, triggerenable, 32);
QV_CHECK_OFFSET(QVScopeWave, triggerinput, 33);
QV_CHECK_OFFSET(QVScopeWave, reserved0, 34);
QV_CHECK_OFFSET(QVScopeWave, channelbwlimit, 36);
QV_CHECK_OFFSET(QVScopeWave, channelmath, 40);
QV_CHECK_OFFSET(QVScopeWave, channelscaling, 44);
QV_CHECK_OFFSET(QVScopeWave, sequencenumber, 60);
QV_CHECK_OFFSET(QVScopeWave, segmentnumber, 64);
QV_CHECK_OFFSET(QVScopeWave, blocknumber, 68);
QV_CHECK_OFFSET(QVScopeWave, totalsamples, 72);
QV_CHECK_OFFSET(QVScopeWave, datatransfermode, 80);
QV_CHECK_OFFSET(QVScopeWave, blockmarker, 81);
QV_CHECK_OFFSET(QVScopeWave, flags, 82);
QV_CHECK_OFFSET(QVScopeWave, sampleformat, 83);
QV_CHECK_OFFSET(QVScopeWave, samplecount, 84);
QV_CHECK_OFFSET(QVScopeWave, channeloffset, 88);
QV_CHECK_OFFSET(QVScopeWave, totalsegments, 120);
QV_CHECK_OFFSET(QVScopeWave, reserved1, 124);
QV_CHECK_OFFSET(QVScopeWave, samples, 376);
QV_CHECK_SIZE(QVScopeWave, 376);

/* The 32-byte head of the advisor, spectrum and sweeper waves of module
 * results; their samples follow it (the spectrum wave's after seven further
 * doubles). */
#define QV_RESULT_WAVE_RESERVED_SIZE 12

/* One point of an advisor wave. */
typedef struct QVAdvisorWaveSample {
  double grid;
  double x;
  double y;
} QVAdvisorWaveSample;
QV_CHECK_OFFSET(QVAdvisorWaveSample, x, 8);
QV_CHECK_OFFSET(QVAdvisorWaveSample, y, 16);
QV_CHECK_SIZE(QVAdvisorWaveSample, 24);

/* Code 66: `samplecount` points follow. */
typedef struct QVAdvisorWave {
  uint64_t timestamp;
  uint64_t samplecount;
  uint8_t flags;
  uint8_t sampleformat;
  uint8_t reserved0[2];
  uint8_t reserved1[QV_RESULT_WAVE_RESERVED_SIZE];
  QVAdvisorWaveSample samples[];
} QVAdvisorWave;
QV_CHECK_OFFSET(QVAdvisorWave, samplecount, 8);
QV_CHECK_OFFSET(QVAdvisorWave, flags, 16);
QV_CHECK_OFFSET(QVAdvisorWave, sampleformat, 17);
QV_CHECK_OFFSET(QVAdvisorWave, reserved1, 20);
QV_CHECK_OFFSET(QVAdvisorWave, samples, 32);
QV_CHECK_SIZE(QVAdvisorWave, 32);

/* One bin of a spectrum wave. */
typedef struct QVSpectrumWaveSample {
  double grid;
  double filter;
  double x;
  double y;
  double r;
} QVSpectrumWaveSample;
QV_CHECK_OFFSET(QVSpectrumWaveSample, filter, 8);
QV_CHECK_OFFSET(QVSpectrumWaveSample, x, 16);
QV_CHECK_OFFSET(QVSpectrumWaveSample, y, 24);
QV_CHECK_OFFSET(QVSpectrumWaveSample, r, 32);
QV_CHECK_SIZE(QVSpectrumWaveSample, 40);

/* Code 65: `samplecount` bins follow. */
typedef struct QVSpectrumWave {
  uint64_t timestamp;
  uint64_t samplecount;
  uint8_t flags;
  uint8_t sampleformat;
  uint8_t spectrummode;
  uint8_t window;
  uint8_t reserved[QV_RESULT_WAVE_RESERVED_SIZE];
  double bandwidth;
  double rate;
  double center;
  double resolution;
  double aliasingreject;
  double nenbw;
  double overlap;
  QVSpectrumWaveSample samples[];
} QVSpectrumWave;
QV_CHECK_OFFSET(QVSpectrumWave, samplecount, 8);
QV_CHECK_OFFSET(QVSpectrumWave, flags, 16);
QV_CHECK_OFFSET(QVSpectrumWave, sampleformat, 17);
QV_CHECK_OFFSET(QVSpectrumWave, spectrummode, 18);
QV_CHECK_OFFSET(QVSpectrumWave, window, 19);
QV_CHECK_OFFSET(QVSpectrumWave, reserved, 20);
QV_CHECK_OFFSET(QVSpectrumWave, bandwidth, 32);
QV_CHECK_OFFSET(QVSpectrumWave, rate, 40);
QV_CHECK_OFFSET(QVSpectrumWave, center, 48);
QV_CHECK_OFFSET(QVSpectrumWave, resolution, 56);
QV_CHECK_OFFSET(QVSpectrumWave, aliasingreject, 64);
QV_CHECK_OFFSET(QVSpectrumWave, nenbw, 72);
QV_CHECK_OFFSET(QVSpectrumWave, overlap, 80);
QV_CHECK_OFFSET(QVSpectrumWave, samples, 88);
QV_CHECK_SIZE(QVSpectrumWave, 88);

/* One point of a sweeper wave of sampleformat 0. */
typedef struct QVSweeperWaveSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double value;
  double stddev;
  double pwr;
} QVSweeperWaveSample;
QV_CHECK_OFFSET(QVSweeperWaveSample, bandwidth, 8);
QV_CHECK_OFFSET(QVSweeperWaveSample, count, 16);
QV_CHECK_OFFSET(QVSweeperWaveSample, value, 24);
QV_CHECK_OFFSET(QVSweeperWaveSample, stddev, 32);
QV_CHECK_OFFSET(QVSweeperWaveSample, pwr, 40);
QV_CHECK_SIZE(QVSweeperWaveSample, 48);

/* One point of a demodulator sweep, sampleformat 1. */
typedef struct QVSweeperDemodWaveSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double tc;
  double tcmeas;
  double settling;
  uint64_t settimestamp;
  uint64_t nexttimestamp;
  double x, xstddev, xpwr;
  double y, ystddev, ypwr;
  double r, rstddev, rpwr;
  double phase, phasestddev, phasepwr;
  double frequency, frequencystddev, frequencypwr;
  double auxin0, auxin0stddev, auxin0pwr;
  double auxin1, auxin1stddev, auxin1pwr;
} QVSweeperDemodWaveSample;
QV_CHECK_OFFSET(QVSweeperDemodWaveSample, count, 16);
QV_CHECK_OFFSET(QVSweeperDemodWaveSample, settimestamp, 48);
QV_CHECK_OFFSET(QVSweeperDemodWaveSample, nexttimestamp, 56);
QV_CHECK_OFFSET(QVSweeperDemodWaveSample, x, 64);
QV_CHECK_OFFSET(QVSweeperDemodWaveSample, phase, 136);
QV_CHECK_OFFSET(QVSweeperDemodWaveSample, auxin1pwr, 224);
QV_CHECK_SIZE(QVSweeperDemodWaveSample, 232);

/* One point of an impedance sweep, sampleformat 2. */
typedef struct QVSweeperImpedanceWaveSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double tc;
  double tcmeas;
  double settling;
  uint64_t settimestamp;
  uint64_t nexttimestamp;
  double realz, realzstddev, realzpwr;
  double imagz, imagzstddev, imagzpwr;
  double absz, abszstddev, abszpwr;
  double phasez, phasezstddev, phasezpwr;
  double frequency, frequencystddev, frequencypwr;
  double param0, param0stddev, param0pwr;
  double param1, param1stddev, param1pwr;
  double drive, drivestddev, drivepwr;
  double bias, biasstddev, biaspwr;
  uint32_t flags;
  uint32_t reserved;
} QVSweeperImpedanceWaveSample;
QV_CHECK_OFFSET(QVSweeperImpedanceWaveSample, realz, 64);
QV_CHECK_OFFSET(QVSweeperImpedanceWaveSample, frequency, 160);
QV_CHECK_OFFSET(QVSweeperImpedanceWaveSample, biaspwr, 272);
QV_CHECK_OFFSET(QVSweeperImpedanceWaveSample, flags, 280);
QV_CHECK_SIZE(QVSweeperImpedanceWaveSample, 288);

/* Code 64: `samplecount` points follow, laid out by `sampleformat` (0, 1
 * or 2 as above; 5 and above carry no points). */
typedef struct QVSweeperWave {
  uint64_t timestamp;
  uint64_t samplecount;
  uint8_t flags;
  uint8_t sampleformat;
  uint8_t sweepmode;
  uint8_t bandwidthmode;
  uint8_t reserved[QV_RESULT_WAVE_RESERVED_SIZE];
  uint8_t samples[];
} QVSweeperWave;
QV_CHECK_OFFSET(QVSweeperWave, samplecount, 8);
QV_CHECK_OFFSET(QVSweeperWave, flags, 16);
QV_CHECK_OFFSET(QVSweeperWave, sampleformat, 17);
QV_CHECK_OFFSET(QVSweeperWave, sweepmode, 18);
QV_CHECK_OFFSET(QVSweeperWave, bandwidthmode, 19);
QV_CHECK_OFFSET(QVSweeperWave, reserved, 20);
QV_CHECK_OFFSET(QVSweeperWave, samples, 32);
QV_CHECK_SIZE(QVSweeperWave, 32);

#define QV_MODULE_EVENT_MIN_SIZE 1024

/* One chunk of a module result, handed to C callers in a block of
 * `allocatedSize` bytes (a power of two, at least 1024) that the module owns
 * until the caller gives it back. `header` points at `chunkHeader` and
 * `value` at `data` of the same block; `count` elements of `valueType`
 * start there and may run on up to the end of the block. */
typedef struct QVModuleEvent {
  uint64_t allocatedSize;
  QVChunkHeader* header;
  uint32_t valueType; /* a QVValueType_enum code; 0: no data */
  uint32_t count;
  char path[QV_EVENT_PATH_SIZE];
  void* value;
  QVChunkHeader chunkHeader;
  uint8_t data[];
} QVModuleEvent;
QV_CHECK_OFFSET(QVModuleEvent, header, 8);
QV_CHECK_OFFSET(QVModuleEvent, valueType, 16);
QV_CHECK_OFFSET(QVModuleEvent, count, 20);
QV_CHECK_OFFSET(QVModuleEvent, path, 24);
QV_CHECK_OFFSET(QVModuleEvent, value, 280);
QV_CHECK_OFFSET(QVModuleEvent, chunkHeader, 288);
QV_CHECK_OFFSET(QVModuleEvent, data, 472);
QV_CHECK_SIZE(QVModuleEvent, 472);

#undef QV_CHECK_OFFSET
#undef QV_CHECK_SIZE
#undef QV_STATIC_ASSERT

#endif /* QVN_QV_TYPES_H */
