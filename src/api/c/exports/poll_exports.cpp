// Subscriptions, values as poll data, polling into events and time stamps.
#include <new>

#include "api/c/export_support.hpp"

using qvn::ApiSession;
using qvn::capi::onSession;

QV_EXPORT QVResult_enum qvAPISubscribe(QVConnectionProxy* conn, const char* path) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.subscribe(path); });
}

QV_EXPORT QVResult_enum qvAPIUnSubscribe(QVConnectionProxy* conn, const char* path) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.unsubscribe(path); });
}

QV_EXPORT QVResult_enum qvAPIAsyncSubscribe(QVConnectionProxy* conn, const char* path,
                                            uint32_t tag) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // tag is handed on unchanged and not stored here; choosing values that tell requests apart is up
  // to the caller.
  return onSession(conn, [&](ApiSession& s) { s.asyncSubscribe(path, tag); });
}

QV_EXPORT QVResult_enum qvAPIAsyncUnSubscribe(QVConnectionProxy* conn, const char* path,
                                              uint32_t tag) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.asyncUnsubscribe(path, tag); });
}

// There is no output parameter: the value is meant to be collected as an event through
// qvAPIPollDataEx.
QV_EXPORT QVResult_enum qvAPIGetValueAsPollData(QVConnectionProxy* conn, const char* path) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.getAsEvent(path); });
}

QV_EXPORT QVResult_enum qvAPIAsyncGetValueAsPollData(QVConnectionProxy* conn, const char* path,
                                                     uint32_t tag) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.asyncGetAsEvent(path, tag); });
}

QV_EXPORT QVResult_enum qvAPIPollDataEx(QVConnectionProxy* conn, QVEvent* event,
                                        uint32_t timeout) {
  if (event == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The event is filled in place and stays the caller's. timeout is passed on without conversion.
  return onSession(conn, [&](ApiSession& s) { s.pollEvent(*event, timeout); });
}

// With nothrow, running out of memory gives null instead of an exception leaving a C function. The
// event is not zeroed, so poll into it before reading it.
QV_EXPORT QVEvent* qvAPIAllocateEventEx() { return new (std::nothrow) QVEvent; }

// Pairs with the new in qvAPIAllocateEventEx, so memory from malloc must not be passed. Null is
// allowed and does nothing.
QV_EXPORT void qvAPIDeallocateEventEx(QVEvent* event) { delete event; }

QV_EXPORT double qvAPISecondsTimeStamp(uint64_t timestamp) {
  // A fixed clock: callers that know their device's timebase use it instead.
  constexpr double kSecondsPerTick = 1.0 / 210e6;
  // 105000000 ticks give 0.5 seconds. Above 2^53 ticks a double can no longer tell neighbouring
  // time stamps apart.
  return static_cast<double>(timestamp) * kSecondsPerTick;
}
