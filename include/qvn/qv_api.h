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
/* Connects at API level 1. */
QVResult_enum qvAPIConnect(QVConnectionProxy* conn, const char* hostname, uint16_t port);
/* implementation: NULL or "qvAPI_Core". */
QVResult_enum qvAPIConnectEx(QVConnectionProxy* conn, const char* hostname, uint16_t port,
                             QVAPIVersion_enum apiLevel, const char* implementation);
QVResult_enum qvAPIDisconnect(QVConnectionProxy* conn);
QVResult_enum qvAPIGetConnectionAPILevel(QVConnectionProxy* conn, QVAPIVersion_enum* apiLevel);
/* The names of the implementations, "qvAPI_Core"; bufferSize must exceed 11. */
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

#ifdef __cplusplus
}
#endif

#endif
