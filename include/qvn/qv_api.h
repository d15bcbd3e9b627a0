#ifndef QVN_QV_API_H
#define QVN_QV_API_H

/* The C API of the library. Every call that takes a handle checks it first;
 * a handle is used by one thread at a time. Texts are UTF-8 unless a
 * function says UTF-16 (16-bit code units). */

#include <stdint.h>

#include "qv_result.h"
#include "qv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handle of one connection; made by qvAPIInit, ended by qvAPIDestroy. */
typedef struct QVConnectionProxy QVConnectionProxy;

QVResult_enum qvAPIInit(QVConnectionProxy** conn);
QVResult_enum qvAPIDestroy(QVConnectionProxy* conn);
/* Connects at API level 1. An empty hostname means "localhost"; port 0 means the
 * binary protocol's default port 8005. */
QVResult_enum qvAPIConnect(QVConnectionProxy* conn, const char* hostname, uint16_t port);
/* implementation: NULL or "qvAPI_Core". */
QVResult_enum qvAPIConnectEx(QVConnectionProxy* conn, const char* hostname, uint16_t port,
                             QVAPIVersion_enum apiLevel, const char* implementation);
QVResult_enum qvAPIDisconnect(QVConnectionProxy* conn);
QVResult_enum qvAPIGetConnectionAPILevel(QVConnectionProxy* conn, QVAPIVersion_enum* apiLevel);
/* The names of the implementations, "qvAPI_Core"; bufferSize must be at least 11. */
QVResult_enum qvAPIListImplementations(char* implementations, uint32_t bufferSize);
/* The text of a result code, valid while the library is loaded; base (may be
 * NULL) receives 0, 0x4000 or 0x8000. */
QVResult_enum qvAPIGetError(QVResult_enum result, const char** text, int* base);
/* The text of the handle's last failure; empty after a success. */
QVResult_enum qvAPIGetLastError(QVConnectionProxy* conn, char* buffer, uint32_t bufferSize);
QVResult_enum qvAPIGetVersion(const char** version);
QVResult_enum qvAPIGetRevision(unsigned int* revision);
/* 40 hexadecimal digits naming the source revision of the build. */
QVResult_enum qvAPIGetCommitHash(const char** commitHash);
/* Starts logging and sets its threshold (0 trace ... 6 fatal). */
void qvAPISetDebugLevel(int32_t severity);
void qvAPIWriteDebugLog(int32_t severity, const char* message);

/* Flags of the list exports, passed to the server unchanged. */
typedef enum QVListNodes_enum {
  QV_LIST_NODES_ALL = 0x00,
  QV_LIST_NODES_RECURSIVE = 0x01,
  QV_LIST_NODES_ABSOLUTE = 0x02,
  QV_LIST_NODES_LEAVES_ONLY = 0x04,
  QV_LIST_NODES_SETTINGS_ONLY = 0x08,
  QV_LIST_NODES_STREAMING_ONLY = 0x10,
  QV_LIST_NODES_SUBSCRIBED_ONLY = 0x20,
  QV_LIST_NODES_BASE_CHANNEL = 0x40,
  QV_LIST_NODES_GET_ONLY = 0x80,
  QV_LIST_NODES_EXCLUDE_STREAMING = 0x100000,
  QV_LIST_NODES_EXCLUDE_VECTORS = 0x1000000
} QVListNodes_enum;

/* Devices and the server. A NULL parameters string of qvAPIConnectDevice and
 * a NULL serial of qvAPIDisconnectDevice stand for empty texts. */
QVResult_enum qvAPIConnectDevice(QVConnectionProxy* conn, const char* serial,
                                 const char* interface, const char* parameters);
QVResult_enum qvAPIDisconnectDevice(QVConnectionProxy* conn, const char* serial);
QVResult_enum qvAPIEchoDevice(QVConnectionProxy* conn, const char* serial);
QVResult_enum qvAPIUpdateDevices(QVConnectionProxy* conn);
QVResult_enum qvAPISync(QVConnectionProxy* conn);

/* The listed paths joined by "\n" (or a JSON text), 0-terminated; bufferSize
 * must exceed the text's length. flags: QVListNodes_enum bits. */
QVResult_enum qvAPIListNodes(QVConnectionProxy* conn, const char* path, char* buffer,
                             uint32_t bufferSize, uint32_t flags);
QVResult_enum qvAPIListNodesJSON(QVConnectionProxy* conn, const char* path, char* buffer,
                                 uint32_t bufferSize, uint32_t flags);

/* Reads. Outputs are written only on success, except that length receives
 * the needed size when only the buffer is too small (QV_ERROR_LENGTH). Bytes
 * come without a terminator; texts need their length + 1 (in 16-bit units
 * for the UTF-16 form). */
QVResult_enum qvAPIGetValueD(QVConnectionProxy* conn, const char* path, double* value);
QVResult_enum qvAPIGetValueI(QVConnectionProxy* conn, const char* path, int64_t* value);
QVResult_enum qvAPIGetComplexData(QVConnectionProxy* conn, const char* path, double* real,
                                  double* imag);
QVResult_enum qvAPIGetValueB(QVConnectionProxy* conn, const char* path, uint8_t* buffer,
                             uint32_t* length, uint32_t bufferSize);
QVResult_enum qvAPIGetValueString(QVConnectionProxy* conn, const char* path, char* buffer,
                                  uint32_t* length, uint32_t bufferSize);
QVResult_enum qvAPIGetValueStringUnicode(QVConnectionProxy* conn, const char* path,
                                         uint16_t* buffer, uint32_t* length,
                                         uint32_t bufferSize);
QVResult_enum qvAPIGetDemodSample(QVConnectionProxy* conn, const char* path,
                                  QVDemodSample* sample);
QVResult_enum qvAPIGetDIOSample(QVConnectionProxy* conn, const char* path, QVDIOSample* sample);
QVResult_enum qvAPIGetAuxInSample(QVConnectionProxy* conn, const char* path,
                                  QVAuxInSample* sample);

/* Writes, acknowledged before the call returns. Texts longer than 65536
 * bytes (after conversion to UTF-8) are refused with QV_ERROR_LENGTH. */
QVResult_enum qvAPISetValueD(QVConnectionProxy* conn, const char* path, double value);
QVResult_enum qvAPISetValueI(QVConnectionProxy* conn, const char* path, int64_t value);
QVResult_enum qvAPISetComplexData(QVConnectionProxy* conn, const char* path, double real,
                                  double imag);
QVResult_enum qvAPISetValueB(QVConnectionProxy* conn, const char* path, const uint8_t* bytes,
                             uint32_t length);
QVResult_enum qvAPISetValueString(QVConnectionProxy* conn, const char* path, const char* value);
QVResult_enum qvAPISetValueStringUnicode(QVConnectionProxy* conn, const char* path,
                                         const uint16_t* value);
/* elementType: QVVectorElementType_enum; count in elements. */
QVResult_enum qvAPISetVector(QVConnectionProxy* conn, const char* path, const void* data,
                             uint8_t elementType, uint64_t count);

/* Writes that return the value the server acknowledged. */
QVResult_enum qvAPISyncSetValueD(QVConnectionProxy* conn, const char* path, double* value);
QVResult_enum qvAPISyncSetValueI(QVConnectionProxy* conn, const char* path, int64_t* value);
/* length: in, the bytes to set; out, the acknowledged length. */
QVResult_enum qvAPISyncSetValueB(QVConnectionProxy* conn, const char* path, uint8_t* bytes,
                                 uint32_t* length, uint32_t bufferSize);
QVResult_enum qvAPISyncSetValueString(QVConnectionProxy* conn, const char* path,
                                      const char* value);
QVResult_enum qvAPISyncSetValueStringUnicode(QVConnectionProxy* conn, const char* path,
                                             const uint16_t* value);

/* Writes that are not awaited. */
QVResult_enum qvAPIAsyncSetDoubleData(QVConnectionProxy* conn, const char* path, double value);
QVResult_enum qvAPIAsyncSetIntegerData(QVConnectionProxy* conn, const char* path,
                                       int64_t value);
QVResult_enum qvAPIAsyncSetByteArray(QVConnectionProxy* conn, const char* path,
                                     const uint8_t* bytes, uint32_t length);
QVResult_enum qvAPIAsyncSetString(QVConnectionProxy* conn, const char* path, const char* value);
QVResult_enum qvAPIAsyncSetStringUnicode(QVConnectionProxy* conn, const char* path,
                                         const uint16_t* value);

/* Transactions: the sets between begin and end are sent together at the end
 * (one by one when the server has no transactions). */
QVResult_enum qvAPIBeginTransaction(QVConnectionProxy* conn);
QVResult_enum qvAPIEndTransaction(QVConnectionProxy* conn);
QVResult_enum qvAPITransactionalSetDouble(QVConnectionProxy* conn, const char* path,
                                          double value);
QVResult_enum qvAPITransactionalSetInt(QVConnectionProxy* conn, const char* path,
                                       int64_t value);
QVResult_enum qvAPITransactionalSetComplex(QVConnectionProxy* conn, const char* path,
                                           double real, double imag);
QVResult_enum qvAPITransactionalSetBytes(QVConnectionProxy* conn, const char* path,
                                         const uint8_t* bytes, uint32_t length);
QVResult_enum qvAPITransactionalSetVector(QVConnectionProxy* conn, const char* path,
                                          const void* data, uint8_t elementType,
                                          uint64_t count);

/* Subscriptions: the data of the matching nodes arrive in polls. The tagged
 * forms' answers arrive as QV_VALUE_TYPE_ASYNC_REPLY events with the tag. */
QVResult_enum qvAPISubscribe(QVConnectionProxy* conn, const char* path);
QVResult_enum qvAPIUnSubscribe(QVConnectionProxy* conn, const char* path);
QVResult_enum qvAPIAsyncSubscribe(QVConnectionProxy* conn, const char* path, uint32_t tag);
QVResult_enum qvAPIAsyncUnSubscribe(QVConnectionProxy* conn, const char* path, uint32_t tag);
/* The current value arrives as an event in a following poll. */
QVResult_enum qvAPIGetValueAsPollData(QVConnectionProxy* conn, const char* path);
QVResult_enum qvAPIAsyncGetValueAsPollData(QVConnectionProxy* conn, const char* path,
                                           uint32_t tag);
/* Fills the event with the data of one path (path in upper case, value
 * pointing at data), or leaves valueType and count 0 when nothing arrived
 * within timeout milliseconds. */
QVResult_enum qvAPIPollDataEx(QVConnectionProxy* conn, QVEvent* event, uint32_t timeout);
/* One uninitialised event, or NULL without memory. */
QVEvent* qvAPIAllocateEventEx(void);
/* Accepts NULL. */
void qvAPIDeallocateEventEx(QVEvent* event);
/* Device clock ticks as seconds at a fixed 210 MHz; a device whose timebase
 * node says otherwise needs its own conversion. */
double qvAPISecondsTimeStamp(uint64_t timestamp);

/* Measurement modules. A module handle comes from qvAPIModCreate and stays
 * valid until qvAPIModClear, qvAPIDisconnect or qvAPIDestroy. Paths are
 * relative to the module, such as "save/directory". */
QVResult_enum qvAPIModCreate(QVConnectionProxy* conn, uint64_t* handle, const char* moduleName);
/* Also frees the module's events that were not given back. */
QVResult_enum qvAPIModClear(QVConnectionProxy* conn, uint64_t handle);
QVResult_enum qvAPIModExecute(QVConnectionProxy* conn, uint64_t handle);
QVResult_enum qvAPIModTrigger(QVConnectionProxy* conn, uint64_t handle);
QVResult_enum qvAPIModFinish(QVConnectionProxy* conn, uint64_t handle);
/* finished receives 1 or 0. */
QVResult_enum qvAPIModFinished(QVConnectionProxy* conn, uint64_t handle, int64_t* finished);
/* progress receives 0 to 1. */
QVResult_enum qvAPIModProgress(QVConnectionProxy* conn, uint64_t handle, double* progress);
QVResult_enum qvAPIModSubscribe(QVConnectionProxy* conn, uint64_t handle, const char* path);
QVResult_enum qvAPIModUnSubscribe(QVConnectionProxy* conn, uint64_t handle, const char* path);
QVResult_enum qvAPIModSave(QVConnectionProxy* conn, uint64_t handle, const char* fileName);
QVResult_enum qvAPIModSetDoubleData(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                    double value);
QVResult_enum qvAPIModSetIntegerData(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                     int64_t value);
/* Texts longer than 65536 bytes (UTF-8) are refused. */
QVResult_enum qvAPIModSetString(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                const char* value);
QVResult_enum qvAPIModSetStringUnicode(QVConnectionProxy* conn, uint64_t handle,
                                       const char* path, const uint16_t* value);
/* Exactly length bytes, 0 bytes included. */
QVResult_enum qvAPIModSetByteArray(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                   const uint8_t* bytes, uint32_t length);
QVResult_enum qvAPIModSetVector(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                const void* data, QVVectorElementType_enum elementType,
                                uint32_t elementCount);
QVResult_enum qvAPIModGetDouble(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                double* value);
QVResult_enum qvAPIModGetInteger(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                 int64_t* value);
/* length receives the size needed with the 0, also when it does not fit. */
QVResult_enum qvAPIModGetString(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                char* buffer, uint32_t* length, uint32_t bufferSize);
QVResult_enum qvAPIModGetStringUnicode(QVConnectionProxy* conn, uint64_t handle,
                                       const char* path, uint16_t* buffer, uint32_t* length,
                                       uint32_t bufferSize);
/* bufferSize is in bytes. elementType is always written; when the vector
 * does not fit, bufferSize receives the size needed, elementCount 0 and the
 * result is QV_ERROR_LENGTH. */
QVResult_enum qvAPIModGetVector(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                void* buffer, uint32_t* bufferSize,
                                QVVectorElementType_enum* elementType, uint32_t* elementCount);
/* The paths joined with "\n"; the text and its 0 must fit. */
QVResult_enum qvAPIModListNodes(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                char* buffer, uint32_t bufferSize, uint32_t flags);
QVResult_enum qvAPIModListNodesJSON(QVConnectionProxy* conn, uint64_t handle, const char* path,
                                    char* buffer, uint32_t bufferSize, uint32_t flags);
/* Takes the module's results (path "": all results and parameters) for
 * reading node by node, in ascending path order. */
QVResult_enum qvAPIModRead(QVConnectionProxy* conn, uint64_t handle, const char* path);
/* Selects the next node; QV_WARNING_NOTFOUND once there is none. A path
 * that does not fit is cut (QV_ERROR_LENGTH) and the other outputs are
 * written all the same. bufferSize must be at least 1. */
QVResult_enum qvAPIModNextNode(QVConnectionProxy* conn, uint64_t handle, char* path,
                               uint32_t bufferSize, QVValueType_enum* valueType,
                               uint64_t* chunkCount);
/* Copies chunk chunkIndex (0 is the oldest) of the selected node into
 * *event: a new event when *event is NULL, else the module's event there,
 * reused or replaced; *event always receives the current address. */
QVResult_enum qvAPIModGetChunk(QVConnectionProxy* conn, uint64_t handle, uint64_t chunkIndex,
                               QVModuleEvent** event);
/* Gives an event back to its module; it must not be used afterwards. */
QVResult_enum qvAPIModEventDeallocate(QVConnectionProxy* conn, uint64_t handle,
                                      QVModuleEvent* event);

/* Device discovery; needs no connected session. A discovery blocks the
 * calling thread for its listening window. The texts handed out by pointer
 * belong to the handle and stay valid until the next qvAPIDiscoveryFind on
 * it or its destruction. */
/* The id of the device at an address (serial, host name or IP address with
 * an optional port). */
QVResult_enum qvAPIDiscoveryFind(QVConnectionProxy* conn, const char* deviceAddress,
                                 const char** deviceId);
/* The ids of every device found, joined by line feeds. */
QVResult_enum qvAPIDiscoveryFindAll(QVConnectionProxy* conn, char* deviceIds, uint32_t bufferSize);
/* The properties of a device found earlier, as JSON. */
QVResult_enum qvAPIDiscoveryGet(QVConnectionProxy* conn, const char* deviceId,
                                const char** propsJSON);
QVResult_enum qvAPIDiscoveryGetValueI(QVConnectionProxy* conn, const char* deviceId,
                                      const char* propName, int64_t* value);
/* List properties come as one text with their elements joined by line feeds. */
QVResult_enum qvAPIDiscoveryGetValueS(QVConnectionProxy* conn, const char* deviceId,
                                      const char* propName, const char** value);

/* The outcome of one qvAPICompileKorl; the record owns both arrays. */
typedef struct QVCompileResult {
  uint8_t* elf;      /* the ELF image; NULL after a failure */
  uint32_t elfSize;  /* bytes at elf */
  uint32_t reserved;
  char* json;        /* 0-terminated JSON object: "messages" and "maxelfsize" */
} QVCompileResult;

/* A record with every field zero, or NULL when there is no memory. */
QVCompileResult* qvAPIAllocateCompileResult(void);
/* Frees the record and its arrays; NULL does nothing. */
void qvAPIDeallocateCompileResult(QVCompileResult* result);
/* Compiles a Korl program for AWG core index of a device type (a model name
 * such as "PLXLI"; deviceOptions: the option names separated by line feeds,
 * NULL for none). parameters: a JSON object of keyword options, NULL for
 * "{}". Needs no connection. Replaces both arrays of result; on failure elf
 * is NULL and the "messages" of json read "Error: " and the error text.
 * Calls on several threads, each with a record of its own, share nothing. */
QVResult_enum qvAPICompileKorl(const char* code, const char* deviceType, const char* deviceOptions,
                               uint32_t index, const char* parameters, QVCompileResult* result);

/* Loads a MEM file of hexadecimal bytes into buffer, which is zeroed first;
 * usedSize (may be NULL) receives the end of the furthest byte written. */
QVResult_enum ReadMEMFile(const char* fileName, uint8_t* buffer, int32_t bufferSize,
                          int32_t* usedSize);

#ifdef __cplusplus
}
#endif

#endif
