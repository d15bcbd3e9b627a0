// Measurement modules: life cycle, parameters, and their results read node
// by node as module events.
#include <cstdint>
#include <string>

#include <boost/algorithm/string/join.hpp>

#include "api/c/c_text.hpp"
#include "api/c/export_support.hpp"

using qvn::ApiSession;
using qvn::capi::anyNull;
using qvn::capi::onSession;
using qvn::capi::toC;

// Life cycle.

QV_EXPORT QVResult_enum qvAPIModCreate(QVConnectionProxy* conn, uint64_t* handle,
                                       const char* moduleName) {
  // A refusal here returns before onSession, so the last error keeps the text of an earlier call.
  // Callers must go by the returned code first.
  if (anyNull({handle, moduleName})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Assigned only once createModule has returned; after a failure the caller's variable keeps its
  // old value. The body captures by reference, which holds because onSession runs it before
  // returning.
  return onSession(conn, [&](ApiSession& s) { *handle = s.createModule(moduleName); });
}

QV_EXPORT QVResult_enum qvAPIModClear(QVConnectionProxy* conn, uint64_t handle) {
  // Two handles are at work: conn is checked against the live holders, while the module handle is
  // a plain number passed on unchecked, left for the session to judge.
  return onSession(conn, [&](ApiSession& s) { s.moduleClear(handle); });
}

QV_EXPORT QVResult_enum qvAPIModExecute(QVConnectionProxy* conn, uint64_t handle) {
  // With no output to fill, the code and the handle's last error are all a caller learns.
  return onSession(conn, [&](ApiSession& s) { s.moduleExecute(handle); });
}

QV_EXPORT QVResult_enum qvAPIModTrigger(QVConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [&](ApiSession& s) { s.moduleTrigger(handle); });
}

QV_EXPORT QVResult_enum qvAPIModFinish(QVConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [&](ApiSession& s) { s.moduleFinish(handle); });
}

QV_EXPORT QVResult_enum qvAPIModFinished(QVConnectionProxy* conn, uint64_t handle,
                                         int64_t* finished) {
  if (finished == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // C callers get exactly 1 or 0. After a failure the variable is not written, so an old 1 in it
  // says nothing.
  return onSession(conn,
                   [&](ApiSession& s) { *finished = s.moduleFinished(handle) ? 1 : 0; });
}

QV_EXPORT QVResult_enum qvAPIModProgress(QVConnectionProxy* conn, uint64_t handle,
                                         double* progress) {
  if (progress == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { *progress = s.moduleProgress(handle); });
}

QV_EXPORT QVResult_enum qvAPIModSubscribe(QVConnectionProxy* conn, uint64_t handle,
                                          const char* path) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The path reaches the session as the caller wrote it; only null is refused here.
  return onSession(conn, [&](ApiSession& s) { s.moduleSubscribe(handle, path); });
}

QV_EXPORT QVResult_enum qvAPIModUnSubscribe(QVConnectionProxy* conn, uint64_t handle,
                                            const char* path) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.moduleUnsubscribe(handle, path); });
}

QV_EXPORT QVResult_enum qvAPIModSave(QVConnectionProxy* conn, uint64_t handle,
                                     const char* fileName) {
  if (fileName == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.moduleSave(handle, fileName); });
}

// Parameters.

QV_EXPORT QVResult_enum qvAPIModSetDoubleData(QVConnectionProxy* conn, uint64_t handle,
                                              const char* path, double value) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The type of the value picks the setModuleParameter overload, so the double must go in as it
  // is: the integer, text and vector exports call the same name with other types.
  return onSession(conn, [&](ApiSession& s) { s.setModuleParameter(handle, path, value); });
}

QV_EXPORT QVResult_enum qvAPIModSetIntegerData(QVConnectionProxy* conn, uint64_t handle,
                                               const char* path, int64_t value) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // Names the overload's type outright; the value itself does not change. A 3 given here is set
    // as an integer, whereas qvAPIModSetDoubleData would set 3.0.
    s.setModuleParameter(handle, path, static_cast<std::int64_t>(value));
  });
}

QV_EXPORT QVResult_enum qvAPIModSetString(QVConnectionProxy* conn, uint64_t handle,
                                          const char* path, const char* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // The text is converted inside the body, so a failure of the conversion becomes a result code
    // and a last error instead of escaping into C.
    s.setModuleParameter(handle, path, qvn::capi::callerText(value, path));
  });
}

QV_EXPORT QVResult_enum qvAPIModSetStringUnicode(QVConnectionProxy* conn, uint64_t handle,
                                                 const char* path, const uint16_t* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // Takes 16-bit units and converts them inside the body too, with the same effect on failures.
    s.setModuleParameter(handle, path, qvn::capi::callerWideText(value, path));
  });
}

QV_EXPORT QVResult_enum qvAPIModSetByteArray(QVConnectionProxy* conn, uint64_t handle,
                                             const char* path, const uint8_t* bytes,
                                             uint32_t length) {
  // The bytes pointer must be set even for a length of 0, so an empty array still needs some
  // non-null address.
  if (anyNull({path, bytes})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // Built from pointer and length, so zero bytes count as data: 01 00 02 with length 3 stays
    // three bytes, where a 0-terminated reading would stop after one. The copy is made inside the
    // barrier, so running out of memory gives a code.
    s.setModuleParameter(handle, path,
                         std::string(reinterpret_cast<const char*>(bytes), length));
  });
}

QV_EXPORT QVResult_enum qvAPIModSetVector(QVConnectionProxy* conn, uint64_t handle,
                                          const char* path, const void* data,
                                          QVVectorElementType_enum elementType,
                                          uint32_t elementCount) {
  if (anyNull({path, data})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Read as an integer before the enum is used in any other way. A code the enum does not name,
  // say 999, thus reaches the session as 999.
  const int type = qvn::capi::passedCode(elementType);
  return onSession(conn, [&](ApiSession& s) {
    // The count is in elements, not bytes: three elements are passed as 3 whatever their width.
    // The data is handed on by pointer, so the caller's array must really hold that many elements
    // of the given type.
    s.setModuleParameter(handle, path, data, type, elementCount);
  });
}

QV_EXPORT QVResult_enum qvAPIModGetDouble(QVConnectionProxy* conn, uint64_t handle,
                                          const char* path, double* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { *value = s.moduleGetDouble(handle, path); });
}

QV_EXPORT QVResult_enum qvAPIModGetInteger(QVConnectionProxy* conn, uint64_t handle,
                                           const char* path, int64_t* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { *value = s.moduleGetInt(handle, path); });
}

QV_EXPORT QVResult_enum qvAPIModGetString(QVConnectionProxy* conn, uint64_t handle,
                                          const char* path, char* buffer, uint32_t* length,
                                          uint32_t bufferSize) {
  if (anyNull({path, buffer, length})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::string text;
  // The text is fetched whole into a local first, so the session call does not depend on the
  // buffer's size. The last error is settled in this step; what the copy below reports is found
  // only in the returned code.
  const QVResult_enum result =
      onSession(conn, [&](ApiSession& s) { text = s.moduleGetString(handle, path); });
  // Called after a failure too: the copy function receives the earlier result along with the still
  // empty text.
  return toC(qvn::capi::copyStringResult(result, text, buffer, bufferSize, length));
}

QV_EXPORT QVResult_enum qvAPIModGetStringUnicode(QVConnectionProxy* conn, uint64_t handle,
                                                 const char* path, uint16_t* buffer,
                                                 uint32_t* length, uint32_t bufferSize) {
  if (anyNull({path, buffer, length})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::u16string text;
  const QVResult_enum result = onSession(conn, [&](ApiSession& s) {
    // Widening belongs inside the body: if it throws, the call fails with a code and a last error,
    // and the local text stays empty.
    text = qvn::capi::utf8ToWide(s.moduleGetString(handle, path));
  });
  return toC(qvn::capi::copyWideStringResult(result, text, buffer, bufferSize, length));
}

QV_EXPORT QVResult_enum qvAPIModGetVector(QVConnectionProxy* conn, uint64_t handle,
                                          const char* path, void* buffer, uint32_t* bufferSize,
                                          QVVectorElementType_enum* elementType,
                                          uint32_t* elementCount) {
  // All the outputs are required, even by a caller who wants only the data.
  if (anyNull({path, buffer, bufferSize, elementType, elementCount})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // The session works on the caller's buffer directly, without the local copy the text getters
    // make. Nothing here undoes what it wrote before a failure, so the contents count only after a
    // success.
    s.getVector(handle, path, buffer, *bufferSize, *elementType, *elementCount);
  });
}

QV_EXPORT QVResult_enum qvAPIModListNodes(QVConnectionProxy* conn, uint64_t handle,
                                          const char* path, char* buffer, uint32_t bufferSize,
                                          uint32_t flags) {
  if (anyNull({path, buffer})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::string text;
  const QVResult_enum result = onSession(conn, [&](ApiSession& s) {
    // Nodes "a" and "b" become "a\nb"; an empty list gives an empty text, which is a success and
    // not an error.
    text = boost::algorithm::join(s.moduleListNodes(handle, path, flags), "\n");
  });
  return toC(qvn::capi::copyStringToBuffer(result, text, buffer, bufferSize));
}

QV_EXPORT QVResult_enum qvAPIModListNodesJSON(QVConnectionProxy* conn, uint64_t handle,
                                              const char* path, char* buffer,
                                              uint32_t bufferSize, uint32_t flags) {
  if (anyNull({path, buffer})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::string text;
  const QVResult_enum result = onSession(
      conn, [&](ApiSession& s) { text = s.moduleListNodesJSON(handle, path, flags); });
  return toC(qvn::capi::copyStringToBuffer(result, text, buffer, bufferSize));
}

// Results.

QV_EXPORT QVResult_enum qvAPIModRead(QVConnectionProxy* conn, uint64_t handle,
                                     const char* path) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Returns no data itself: the nodes are then taken one at a time with qvAPIModNextNode.
  return onSession(conn, [&](ApiSession& s) { s.moduleReadForIteration(handle, path); });
}

QV_EXPORT QVResult_enum qvAPIModNextNode(QVConnectionProxy* conn, uint64_t handle, char* path,
                                         uint32_t bufferSize, QVValueType_enum* valueType,
                                         uint64_t* chunkCount) {
  // Refused before the iteration moves, as a missing pointer is: a buffer
  // of size 0 has no room even for the 0.
  if (anyNull({path, valueType, chunkCount}) || bufferSize == 0) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The session fills locals, so a failed step leaves the caller's path, type and count untouched.
  // The type travels as an int and becomes the C enum only after success.
  std::string selected;
  int type = 0;
  std::uint64_t count = 0;
  const QVResult_enum result = onSession(
      conn, [&](ApiSession& s) { s.moduleSelectNextNode(handle, selected, type, count); });
  // onSession has already recorded the error text, so the code can go straight back.
  if (result != QV_SUCCESS) {
    return result;
  }
  *valueType = static_cast<QVValueType_enum>(type);
  *chunkCount = count;
  qvn::capi::copyTerminated(selected, path, bufferSize);
  // The terminating 0 needs a byte of its own: a path of 8 characters fits a buffer of 9, while 8
  // gives bufferTooSmall. By then the iteration has moved on and the type and count are set, so
  // another call selects the following node instead of repeating this one.
  return toC(selected.size() >= bufferSize ? qvn::result::bufferTooSmall : qvn::result::success);
}

QV_EXPORT QVResult_enum qvAPIModGetChunk(QVConnectionProxy* conn, uint64_t handle,
                                         uint64_t chunkIndex, QVModuleEvent** event) {
  if (event == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The caller's pointer variable itself is passed on, and the index goes to the session
  // unchecked. An event obtained here is given back with qvAPIModEventDeallocate.
  return onSession(conn, [&](ApiSession& s) { s.moduleGetChunk(handle, chunkIndex, event); });
}

QV_EXPORT QVResult_enum qvAPIModEventDeallocate(QVConnectionProxy* conn, uint64_t handle,
                                                QVModuleEvent* event) {
  // The event is not checked here, null included; the session decides. It goes to the session that
  // conn holds now, so pass the same connection that delivered the event.
  return onSession(conn, [&](ApiSession& s) { s.moduleEventDeallocate(handle, event); });
}
