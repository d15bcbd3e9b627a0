/*
 * Gives the library's exceptions their message and result code. The constructors pass both down to
 * the one Exception constructor that stores them. ClientException composes its text before that,
 * and the Api classes below it supply only a prefix, a code and, for some, extended information.
 */
#include "foundation/exception.hpp"

#include <utility>

namespace qvn {

// Without arguments the class name serves as message, and the next constructor adds result::error.
Exception::Exception() : Exception("QVException") {}

Exception::Exception(std::string message) : Exception(std::move(message), result::error) {}

Exception::Exception(std::string message, QVResult_enum code)
    : message_(std::move(message)), code_(code) {}

// The pointer refers to message_ and is valid only as long as the exception object lives and is
// not assigned to.
const char* Exception::what() const noexcept { return message_.c_str(); }

// Without a code, errorCode() is result::error, as the Exception constructor sets it.
QVAPIException::QVAPIException(std::string message) : Exception(std::move(message)) {}

QVAPIException::QVAPIException(std::string message, QVResult_enum code)
    : Exception(std::move(message), code) {}

namespace {

// The code appears as a number: prefix "P", code 7 and text "T" give "P with status code: 7. T."
std::string composeMessage(const std::string& prefix, QVResult_enum code) {
  return prefix + " with status code: " + std::to_string(code) + ". " + getErrorText(code) + ".";
}

// Unlike the short form, this puts " - " between code and text and adds no full stop after
// extendedInfo, so callers end that text themselves, as quotedPath does.
std::string composeMessage(const std::string& prefix, QVResult_enum code,
                           const std::string& extendedInfo) {
  return prefix + " with status code: " + std::to_string(code) + " - " + getErrorText(code) +
         "." + " Extended information: " + extendedInfo;
}

std::string quotedPath(const std::string& path) { return "Path '" + path + "'."; }

}  // namespace

// The code goes both into the text and to the base, so the message and errorCode() agree.
ClientException::ClientException(const std::string& prefix, QVResult_enum code)
    : QVAPIException(composeMessage(prefix, code), code) {}

ClientException::ClientException(const std::string& prefix, QVResult_enum code,
                                 const std::string& extendedInfo)
    : QVAPIException(composeMessage(prefix, code, extendedInfo), code) {}

ApiCommandException::ApiCommandException()
    : ClientException("QVAPICommandException", result::commandFailed) {}

ApiConnectionException::ApiConnectionException()
    : ClientException("QVAPIConnectionException", result::connectionInvalid) {}
ApiConnectionException::ApiConnectionException(const std::string& extendedInfo)
    : ClientException("QVAPIConnectionException", result::connectionInvalid, extendedInfo) {}

ApiInternalException::ApiInternalException()
    : ClientException("QVAPIInternalException", result::serverFailed) {}
ApiInternalException::ApiInternalException(const std::string& extendedInfo)
    : ClientException("QVAPIInternalException", result::serverFailed, extendedInfo) {}

// For the keyword abc the message ends in "Extended information: Keyword 'abc'."
ApiInvalidKeywordException::ApiInvalidKeywordException(const std::string& keyword)
    : ClientException("QVAPIInvalidKeywordException", result::invalidKeyword,
                      "Keyword '" + keyword + "'.") {}

ApiLengthException::ApiLengthException()
    : ClientException("QVAPILengthException", result::bufferTooSmall) {}
ApiLengthException::ApiLengthException(const std::string& extendedInfo)
    : ClientException("QVAPILengthException", result::bufferTooSmall, extendedInfo) {}

// Shares its code with ApiConnectionException: a handler that must tell the two apart needs the
// type or the message prefix, not errorCode().
ApiLevelException::ApiLevelException()
    : ClientException("QVAPILevelException", result::connectionInvalid) {}

ApiNotFoundException::ApiNotFoundException(const std::string& path)
    : ClientException("QVAPINotFoundException", result::notFound, quotedPath(path)) {}

ApiSampleLossException::ApiSampleLossException(const std::string& extendedInfo)
    : ClientException("QVAPISampleLossException", result::sampleLoss, extendedInfo) {}

// Here the caller chooses the code, whereas the other Api classes fix theirs; errorCode() returns
// serverCode unchanged.
ApiServerException::ApiServerException(QVResult_enum serverCode)
    : ClientException("QVAPIServerException", serverCode) {}
ApiServerException::ApiServerException(QVResult_enum serverCode, const std::string& extendedInfo)
    : ClientException("QVAPIServerException", serverCode, extendedInfo) {}

ApiTimeoutException::ApiTimeoutException()
    : ClientException("QVAPITimeoutException", result::timeout) {}

// The code is result::notSupported; the mismatch itself shows only in the type and the prefix.
ApiTypeMismatchException::ApiTypeMismatchException(const std::string& path)
    : ClientException("QVAPITypeMismatchException", result::notSupported, quotedPath(path)) {}

}  // namespace qvn
