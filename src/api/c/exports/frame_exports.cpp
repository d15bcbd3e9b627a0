/*
 * Creates and destroys connection handles, connects and disconnects their sessions, and answers
 * questions about errors, versions and logging. A handle comes from qvAPIInit, is looked up among
 * the live holders on each use and ends with qvAPIDestroy. Both connect calls meet in
 * connectSequence, which discards the session when connecting fails. Calls that need no session
 * use exceptionBarrier directly and leave the last error alone.
 */
#include <cstring>
#include <memory>
#include <string>

#include "api/c/c_text.hpp"
#include "api/c/connection_holder.hpp"
#include "api/c/exception_barrier.hpp"
#include "api/c/export_support.hpp"
#include "foundation/filesystem/filesystem_locale.hpp"
#include "foundation/front_end_kind.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/logging/log_setup.hpp"
#include "qvn/qv_api.h"

namespace {

using qvn::capi::apiExceptionBarrier;
using qvn::capi::ConnectionHolder;
using qvn::capi::exceptionBarrier;

// Both the one name qvAPIListImplementations reports and the one name qvAPIConnectEx accepts, so
// the two stay in step.
constexpr char kImplementation[] = "qvAPI_Core";

QVResult_enum code(qvn::QVResult_enum value) { return qvn::capi::toC(value); }

// Connects the handle's session and waits for no second call to prove it: ensureConnected runs in
// the same body, so a failure of either step is reported by the connect call itself.
QVResult_enum connectSequence(QVConnectionProxy* conn, const char* hostname, std::uint16_t port,
                              QVAPIVersion_enum level) {
  const QVResult_enum result = code(apiExceptionBarrier(
      conn,
      [&](qvn::ApiSession& session) {
        qvn::initFilesystemLocale();
        qvn::recordFrontEndKind(qvn::kCFrontEnd);
        session.connect(hostname, port, level, "");
        session.ensureConnected();
      },
      true));
  // A failed session is not kept for reuse: the next call on the handle starts with a fresh one.
  // The error text survives, because it belongs to the holder and not to the session.
  if (result != QV_SUCCESS) {
    // Looked up again because an unknown handle also ends up here, with connectionInvalid and
    // nothing to drop.
    if (ConnectionHolder* holder = ConnectionHolder::fromHandle(conn)) {
      holder->dropSession();
    }
  }
  return result;
}

}  // namespace

QV_EXPORT QVResult_enum qvAPIInit(QVConnectionProxy** conn) {
  if (conn == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Registering the new holder allocates too.
  return code(exceptionBarrier(
      [&] { *conn = reinterpret_cast<QVConnectionProxy*>(new ConnectionHolder); }, nullptr));
}

QV_EXPORT QVResult_enum qvAPIDestroy(QVConnectionProxy* conn) {
  ConnectionHolder* holder = ConnectionHolder::fromHandle(conn);
  if (holder == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The destructor takes the holder out of the live set, so passing the same pointer again is
  // refused while no new holder has that address. No other thread may still be using the handle.
  delete holder;
  return QV_SUCCESS;
}

QV_EXPORT QVResult_enum qvAPIConnect(QVConnectionProxy* conn, const char* hostname,
                                     uint16_t port) {
  if (hostname == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return connectSequence(conn, hostname, port, QV_API_LEVEL_1);
}

QV_EXPORT QVResult_enum qvAPIConnectEx(QVConnectionProxy* conn, const char* hostname,
                                       uint16_t port, QVAPIVersion_enum apiLevel,
                                       const char* implementation) {
  if (hostname == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Null accepts the built-in implementation; any other name must match exactly, case included. A
  // mismatch is refused before the handle is looked at, so no session is made and the last error
  // stays as it was.
  if (implementation != nullptr && std::strcmp(implementation, kImplementation) != 0) {
    return QV_ERROR_CONNECTION;
  }
  return connectSequence(conn, hostname, port, apiLevel);
}

QV_EXPORT QVResult_enum qvAPIDisconnect(QVConnectionProxy* conn) {
  // The holder keeps its session after this; only a failed connect drops it. On a handle not used
  // before, the barrier first makes a session and then disconnects it.
  return code(
      apiExceptionBarrier(conn, [](qvn::ApiSession& session) { session.disconnect(); }, true));
}

QV_EXPORT QVResult_enum qvAPIGetConnectionAPILevel(QVConnectionProxy* conn,
                                                   QVAPIVersion_enum* apiLevel) {
  if (apiLevel == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return code(apiExceptionBarrier(
      conn, [&](qvn::ApiSession& session) { *apiLevel = session.getApiLevel(); }, true));
}

QV_EXPORT QVResult_enum qvAPIListImplementations(char* implementations, uint32_t bufferSize) {
  if (implementations == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The name with its 0 fits 11 bytes.
  qvn::QVResult_enum copied = qvn::result::success;
  const qvn::QVResult_enum caught = exceptionBarrier(
      [&] {
        copied = qvn::capi::copyStringToBuffer(qvn::result::success, kImplementation,
                                               implementations, bufferSize);
      },
      nullptr);
  // A throw leaves copied at success, so caught decides first; otherwise the copy's own code, such
  // as for a short buffer, is returned.
  return code(caught != qvn::result::success ? caught : copied);
}

QV_EXPORT QVResult_enum qvAPIGetError(QVResult_enum result, const char** text, int* base) {
  if (text == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return code(exceptionBarrier(
      [&] {
        *text = qvn::getErrorText(result).c_str();
        // The base is optional: a null pointer skips it and is no error, unlike a null text.
        if (base != nullptr) {
          *base = qvn::resultBase(result);
        }
      },
      nullptr));
}

QV_EXPORT QVResult_enum qvAPIGetLastError(QVConnectionProxy* conn, char* buffer,
                                          uint32_t bufferSize) {
  if (buffer == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  ConnectionHolder* holder = ConnectionHolder::fromHandle(conn);
  if (holder == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Run outside apiExceptionBarrier, so that reading the last error neither makes a session nor
  // overwrites the text being read. A buffer too small for the text and its 0 comes back as a
  // code.
  return code(exceptionBarrier([&] { holder->getLastError(buffer, bufferSize); }, nullptr));
}

QV_EXPORT QVResult_enum qvAPIGetVersion(const char** version) {
  if (version == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return code(exceptionBarrier([&] { *version = qvn::ApiSession::version().c_str(); }, nullptr));
}

QV_EXPORT QVResult_enum qvAPIGetRevision(unsigned int* revision) {
  if (revision == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  *revision = qvn::ApiSession::revision();
  return QV_SUCCESS;
}

QV_EXPORT QVResult_enum qvAPIGetCommitHash(const char** commitHash) {
  if (commitHash == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  *commitHash = QVN_COMMIT_HASH;
  return QV_SUCCESS;
}

QV_EXPORT void qvAPISetDebugLevel(int32_t severity) {
  // There is no result to return, so a failure here reaches the caller in no way; at most an error
  // record is written.
  exceptionBarrier(
      [&] {
        qvn::logging::initLogging("qvAPI");
        qvn::logging::setLogLevel(static_cast<qvn::logging::Severity>(severity));
      },
      nullptr);
}

QV_EXPORT void qvAPIWriteDebugLog(int32_t severity, const char* message) {
  if (message == nullptr) {
    return;
  }
  // Not run through exceptionBarrier, which would answer a failed record by trying to write
  // another one.
  try {
    qvn::logging::LogRecord(static_cast<qvn::logging::Severity>(severity)) << message;
  } catch (...) {
    // A line that cannot be formed for lack of memory is dropped.
  }
}
