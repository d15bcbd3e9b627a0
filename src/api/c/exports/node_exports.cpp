// Devices, listing, reads, the four kinds of writes and transactions.
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "api/c/c_text.hpp"
#include "api/c/export_support.hpp"
#include "foundation/exception.hpp"
#include "paths/vector_element_type.hpp"

using qvn::ApiSession;
using qvn::capi::anyNull;
using qvn::capi::onSession;
using qvn::capi::toC;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies length bytes out of the caller's memory into a vector the call owns; a length of 0 gives
// an empty vector. Callers test the pointer for null first and call this inside the session
// lambda, so a failed allocation is raised within onSession and not in the exported function's own
// body.
Bytes callerBytes(const std::uint8_t* bytes, std::uint32_t length) {
  return Bytes(bytes, bytes + length);
}

// Refused before the data are touched: a count whose bytes cannot be
// addressed would make the upload read past the buffer. An unknown element
// type is the session's to refuse (it reads nothing either).
QVVectorElementType_enum checkedVector(const char* path, std::uint8_t elementType,
                                       std::uint64_t count) {
  // A size of 0 marks an element type that is not known. Testing for it first also keeps the
  // division on the next line from dividing by zero.
  const std::size_t size = qvn::elementTypeSize(elementType);
  // The limit is divided instead of multiplying count by size, because the product could wrap and
  // look small. With a 64-bit size_t and 8-byte elements the largest accepted count is
  // 2305843009213693951; one more would need 2^64 bytes, which wraps to 0.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
    // Building the message turns path into a std::string, so path must not be null here. Both
    // vector writes test it before they open the session lambda.
    BOOST_THROW_EXCEPTION(qvn::ClientException(
        "QVAPIInvalidArgumentException", qvn::result::invalidArgument,
        "Vector for '" + std::string(path) + "': element count " + std::to_string(count) +
            " times " + std::to_string(size) + " bytes overflows."));
  }
  return static_cast<QVVectorElementType_enum>(elementType);
}

}  // namespace

// Devices and the server.

QV_EXPORT QVResult_enum qvAPIConnectDevice(QVConnectionProxy* conn, const char* serial,
                                           const char* interface, const char* parameters) {
  // parameters is left out of the test because null is allowed there. conn is not tested here
  // either; it goes to onSession as it came.
  if (anyNull({serial, interface})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // A null parameters is replaced by an empty string, since a null pointer must not reach a
    // string conversion.
    s.connectDevice(serial, interface, parameters != nullptr ? parameters : "");
  });
}

// Unlike connecting and echoing, a null serial is not refused: the session receives an empty
// string and decides what that means.
QV_EXPORT QVResult_enum qvAPIDisconnectDevice(QVConnectionProxy* conn, const char* serial) {
  return onSession(
      conn, [&](ApiSession& s) { s.disconnectDevice(serial != nullptr ? serial : ""); });
}

QV_EXPORT QVResult_enum qvAPIEchoDevice(QVConnectionProxy* conn, const char* serial) {
  if (serial == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.echoDevice(serial); });
}

QV_EXPORT QVResult_enum qvAPIUpdateDevices(QVConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& s) { s.updateDevices(); });
}

QV_EXPORT QVResult_enum qvAPISync(QVConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& s) { s.sync(); });
}

// Listing.

QV_EXPORT QVResult_enum qvAPIListNodes(QVConnectionProxy* conn, const char* path, char* buffer,
                                       uint32_t bufferSize, uint32_t flags) {
  // The pointers are tested before the session is entered, so a refused call has no effect on it.
  // bufferSize is not judged here; it goes to the copying helper together with the text.
  if (anyNull({path, buffer})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Declared outside the lambda because the copy happens after onSession has returned. If the
  // listing throws, the assignment never happens and text stays empty.
  std::string text;
  // The separator stands only between entries: the two nodes "a" and "b" give "a\nb" with no
  // newline at the end, and an empty list gives an empty text.
  const QVResult_enum result = onSession(
      conn, [&](ApiSession& s) { text = boost::algorithm::join(s.listNodes(path, flags), "\n"); });
  // The session's result travels into the helper with the text, so one returned code covers both
  // the listing and the copy into the caller's buffer.
  return toC(qvn::capi::copyStringToBuffer(result, text, buffer, bufferSize));
}

QV_EXPORT QVResult_enum qvAPIListNodesJSON(QVConnectionProxy* conn, const char* path,
                                           char* buffer, uint32_t bufferSize, uint32_t flags) {
  if (anyNull({path, buffer})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::string text;
  // Same two steps as the plain listing, but the session already delivers one finished text, so
  // nothing is joined here.
  const QVResult_enum result =
      onSession(conn, [&](ApiSession& s) { text = s.listNodesJson(path, flags); });
  return toC(qvn::capi::copyStringToBuffer(result, text, buffer, bufferSize));
}

// Reads: outputs are written only after the session operation returned.

QV_EXPORT QVResult_enum qvAPIGetValueD(QVConnectionProxy* conn, const char* path,
                                       double* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // When getDouble throws, the assignment is skipped and the caller's variable keeps its former
  // content, so the result code must be looked at before the value.
  return onSession(conn, [&](ApiSession& s) { *value = s.getDouble(path); });
}

QV_EXPORT QVResult_enum qvAPIGetValueI(QVConnectionProxy* conn, const char* path,
                                       int64_t* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { *value = s.getInt(path); });
}

QV_EXPORT QVResult_enum qvAPIGetComplexData(QVConnectionProxy* conn, const char* path,
                                            double* real, double* imag) {
  if (anyNull({path, real, imag})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // Both parts come from a single read. Fetching them separately could pair the real part of one
    // value with the imaginary part of another. For 3-2i the caller gets 3 in real and -2 in imag.
    const std::complex<double> value = s.getComplex(path);
    *real = value.real();
    *imag = value.imag();
  });
}

QV_EXPORT QVResult_enum qvAPIGetValueB(QVConnectionProxy* conn, const char* path,
                                       uint8_t* buffer, uint32_t* length, uint32_t bufferSize) {
  // length is required although bufferSize gives the capacity: it is the place where the number of
  // bytes is reported.
  if (anyNull({path, buffer, length})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  Bytes bytes;
  // The bytes land in a local vector first, because their number is unknown until the read is done
  // and may not match the caller's buffer.
  const QVResult_enum result = onSession(conn, [&](ApiSession& s) { bytes = s.getByte(path); });
  return toC(qvn::capi::copyByteResult(result, bytes, buffer, length, bufferSize));
}

QV_EXPORT QVResult_enum qvAPIGetValueString(QVConnectionProxy* conn, const char* path,
                                            char* buffer, uint32_t* length,
                                            uint32_t bufferSize) {
  if (anyNull({path, buffer, length})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::string text;
  // The caller's buffer is not touched inside the lambda; the text is fetched whole and then
  // fitted to bufferSize by the helper.
  const QVResult_enum result = onSession(conn, [&](ApiSession& s) { text = s.getString(path); });
  return toC(qvn::capi::copyStringResult(result, text, buffer, bufferSize, length));
}

QV_EXPORT QVResult_enum qvAPIGetValueStringUnicode(QVConnectionProxy* conn, const char* path,
                                                   uint16_t* buffer, uint32_t* length,
                                                   uint32_t bufferSize) {
  if (anyNull({path, buffer, length})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  std::u16string text;
  // The conversion to 16-bit units runs inside the lambda too, so an exception from it takes the
  // same way as one from the read. Moved below onSession, it could leave through the C function.
  const QVResult_enum result =
      onSession(conn, [&](ApiSession& s) { text = qvn::capi::utf8ToWide(s.getString(path)); });
  return toC(qvn::capi::copyWideStringResult(result, text, buffer, bufferSize, length));
}

QV_EXPORT QVResult_enum qvAPIGetDemodSample(QVConnectionProxy* conn, const char* path,
                                            QVDemodSample* sample) {
  if (anyNull({path, sample})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  qvn::CoreDemodSample got;
  const QVResult_enum result = onSession(conn, [&](ApiSession& s) { got = s.getSample(path); });
  // Any result other than QV_SUCCESS leaves the caller's sample as it was. The initialiser is
  // positional: its order must follow the member order of QVDemodSample, and swapping two members
  // of the same type would compile without notice.
  if (result == QV_SUCCESS) {
    *sample = QVDemodSample{got.timestamp, got.x,   got.y,      got.frequency, got.phase,
                            got.dio,       got.trigger, got.auxin0, got.auxin1};
  }
  return result;
}

QV_EXPORT QVResult_enum qvAPIGetDIOSample(QVConnectionProxy* conn, const char* path,
                                          QVDIOSample* sample) {
  if (anyNull({path, sample})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  qvn::CoreDioSample got;
  const QVResult_enum result =
      onSession(conn, [&](ApiSession& s) { got = s.getDioSample(path); });
  // Only the time stamp and the dio bits are taken from the session's sample. The third member is
  // set to a fixed 0, so the caller never sees stale memory there.
  if (result == QV_SUCCESS) {
    *sample = QVDIOSample{got.timestamp, got.dio, 0};
  }
  return result;
}

QV_EXPORT QVResult_enum qvAPIGetAuxInSample(QVConnectionProxy* conn, const char* path,
                                            QVAuxInSample* sample) {
  if (anyNull({path, sample})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  qvn::CoreAuxInSample got;
  const QVResult_enum result =
      onSession(conn, [&](ApiSession& s) { got = s.getAuxInSample(path); });
  // As with the other samples, the values are matched to the members by position, so a change of
  // the struct's order has to be repeated here.
  if (result == QV_SUCCESS) {
    *sample = QVAuxInSample{got.timestamp, got.ch0, got.ch1};
  }
  return result;
}

// Writes, acknowledged before the return.

QV_EXPORT QVResult_enum qvAPISetValueD(QVConnectionProxy* conn, const char* path, double value) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The number is passed on as it is; NaN, infinities and range are not examined at this level.
  return onSession(conn, [&](ApiSession& s) { s.setDouble(path, value); });
}

QV_EXPORT QVResult_enum qvAPISetValueI(QVConnectionProxy* conn, const char* path,
                                       int64_t value) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.setInt(path, value); });
}

QV_EXPORT QVResult_enum qvAPISetComplexData(QVConnectionProxy* conn, const char* path,
                                            double real, double imag) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The braces build the complex value from real first and imag second; both have the same type,
  // so a swap would go unnoticed by the compiler.
  return onSession(conn, [&](ApiSession& s) { s.setComplex(path, {real, imag}); });
}

QV_EXPORT QVResult_enum qvAPISetValueB(QVConnectionProxy* conn, const char* path,
                                       const uint8_t* bytes, uint32_t length) {
  // bytes must be non-null even when length is 0, so an empty array is written by passing any
  // valid pointer with a length of 0.
  if (anyNull({path, bytes})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.setByteArray(path, callerBytes(bytes, length)); });
}

QV_EXPORT QVResult_enum qvAPISetValueString(QVConnectionProxy* conn, const char* path,
                                            const char* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // value comes without a length, so its end has to be marked in the text itself. The text is
  // prepared inside the lambda, which keeps any exception from callerText within onSession.
  return onSession(conn,
                   [&](ApiSession& s) { s.setString(path, qvn::capi::callerText(value, path)); });
}

QV_EXPORT QVResult_enum qvAPISetValueStringUnicode(QVConnectionProxy* conn, const char* path,
                                                   const uint16_t* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The 16-bit text is turned into what setString takes before the session's setter is entered, so
  // both string forms end in the same write.
  return onSession(
      conn, [&](ApiSession& s) { s.setString(path, qvn::capi::callerWideText(value, path)); });
}

// count is a number of elements and not of bytes: 1000 elements of 4 bytes need 4000 readable
// bytes behind data.
QV_EXPORT QVResult_enum qvAPISetVector(QVConnectionProxy* conn, const char* path,
                                       const void* data, uint8_t elementType, uint64_t count) {
  if (anyNull({path, data})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // checkedVector is evaluated as an argument, so its refusal comes before setVector is entered.
    // data is passed as the caller's own pointer with no copy made here, unlike the byte writes.
    s.setVector(path, data, checkedVector(path, elementType, count), count);
  });
}

// Writes that return the acknowledged value.

QV_EXPORT QVResult_enum qvAPISyncSetValueD(QVConnectionProxy* conn, const char* path,
                                           double* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // value is both input and output. The requested number is read for the call, and the answer
  // replaces it once the call has returned: a request of 0.3 answered with 0.25 leaves 0.25. If
  // the call throws, the requested number stays.
  return onSession(conn, [&](ApiSession& s) { *value = s.syncSetDouble(path, *value); });
}

QV_EXPORT QVResult_enum qvAPISyncSetValueI(QVConnectionProxy* conn, const char* path,
                                           int64_t* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { *value = s.syncSetInt(path, *value); });
}

// length has two roles: on entry it says how many bytes to write, on return it reports the answer.
// bufferSize is the capacity for that answer, so with *length 4 and bufferSize 16 the call sends 4
// bytes and offers room for 16.
QV_EXPORT QVResult_enum qvAPISyncSetValueB(QVConnectionProxy* conn, const char* path,
                                           uint8_t* bytes, uint32_t* length,
                                           uint32_t bufferSize) {
  if (anyNull({path, bytes, length})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  Bytes value;
  const QVResult_enum result = onSession(conn, [&](ApiSession& s) {
    // *length is read here, before the copy at the end can overwrite it, and the request is moved
    // out of the buffer that later receives the answer.
    value = callerBytes(bytes, *length);
    // The same vector is given to the session and copied back afterwards, so what the session
    // leaves in it is what the caller receives.
    s.syncSetByteArray(path, value);
  });
  return toC(qvn::capi::copyByteResult(result, value, bytes, length, bufferSize));
}

QV_EXPORT QVResult_enum qvAPISyncSetValueString(QVConnectionProxy* conn, const char* path,
                                                const char* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // value is const and there is no output buffer, so unlike the numeric and byte forms the caller
  // gets only the result code back.
  return onSession(
      conn, [&](ApiSession& s) { s.syncSetString(path, qvn::capi::callerText(value, path)); });
}

QV_EXPORT QVResult_enum qvAPISyncSetValueStringUnicode(QVConnectionProxy* conn,
                                                       const char* path, const uint16_t* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    s.syncSetString(path, qvn::capi::callerWideText(value, path));
  });
}

// Writes that are not awaited.

QV_EXPORT QVResult_enum qvAPIAsyncSetDoubleData(QVConnectionProxy* conn, const char* path,
                                                double value) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The returned code covers only what happened until asyncSetDouble returned; there is no tag by
  // which a later outcome could be matched to this call.
  return onSession(conn, [&](ApiSession& s) { s.asyncSetDouble(path, value); });
}

QV_EXPORT QVResult_enum qvAPIAsyncSetIntegerData(QVConnectionProxy* conn, const char* path,
                                                 int64_t value) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.asyncSetInt(path, value); });
}

QV_EXPORT QVResult_enum qvAPIAsyncSetByteArray(QVConnectionProxy* conn, const char* path,
                                               const uint8_t* bytes, uint32_t length) {
  if (anyNull({path, bytes})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // The session works on a copy, so the caller may change or free its buffer as soon as this
  // function returns, even if the write is still on its way.
  return onSession(
      conn, [&](ApiSession& s) { s.asyncSetByteArray(path, callerBytes(bytes, length)); });
}

QV_EXPORT QVResult_enum qvAPIAsyncSetString(QVConnectionProxy* conn, const char* path,
                                            const char* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(
      conn, [&](ApiSession& s) { s.asyncSetString(path, qvn::capi::callerText(value, path)); });
}

QV_EXPORT QVResult_enum qvAPIAsyncSetStringUnicode(QVConnectionProxy* conn, const char* path,
                                                   const uint16_t* value) {
  if (anyNull({path, value})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    s.asyncSetString(path, qvn::capi::callerWideText(value, path));
  });
}

// Transactions.

QV_EXPORT QVResult_enum qvAPIBeginTransaction(QVConnectionProxy* conn) {
  // No transaction handle is given out. The transaction is reached through conn alone, so the
  // begin, the transactional writes and the end must all use the same connection.
  return onSession(conn, [](ApiSession& s) { s.beginTransaction(); });
}

QV_EXPORT QVResult_enum qvAPIEndTransaction(QVConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& s) { s.endTransaction(); });
}

QV_EXPORT QVResult_enum qvAPITransactionalSetDouble(QVConnectionProxy* conn, const char* path,
                                                    double value) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  // Whether a transaction is open is not tested here; that is left to the session, as for the
  // other transactional writes.
  return onSession(conn, [&](ApiSession& s) { s.transactionalSetDouble(path, value); });
}

QV_EXPORT QVResult_enum qvAPITransactionalSetInt(QVConnectionProxy* conn, const char* path,
                                                 int64_t value) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.transactionalSetInt(path, value); });
}

QV_EXPORT QVResult_enum qvAPITransactionalSetComplex(QVConnectionProxy* conn, const char* path,
                                                     double real, double imag) {
  if (path == nullptr) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) { s.transactionalSetComplex(path, {real, imag}); });
}

QV_EXPORT QVResult_enum qvAPITransactionalSetBytes(QVConnectionProxy* conn, const char* path,
                                                   const uint8_t* bytes, uint32_t length) {
  if (anyNull({path, bytes})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // The bytes are copied at the time of this call, so later changes to the caller's buffer do
    // not alter the value that was queued.
    s.transactionalSetBytes(path, callerBytes(bytes, length));
  });
}

QV_EXPORT QVResult_enum qvAPITransactionalSetVector(QVConnectionProxy* conn, const char* path,
                                                    const void* data, uint8_t elementType,
                                                    uint64_t count) {
  if (anyNull({path, data})) {
    return QV_ERROR_INVALID_ARGUMENT;
  }
  return onSession(conn, [&](ApiSession& s) {
    // The size check is the one used by qvAPISetVector, so both refuse the same counts. The
    // session gets the caller's pointer itself, not a copy as in the bytes form.
    s.transactionalSetVector(path, data, checkedVector(path, elementType, count), count);
  });
}
