#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>

#include "foundation/result_code.hpp"

// Every failure inside the library is an exception of the tree below. Throw
// sites use BOOST_THROW_EXCEPTION so that the file, line and function land in
// the boost::exception part, where describeException finds them.

namespace qvn {

// Root of the library's exceptions: a complete message and a result code.
// what() always returns the stored message; no subclass overrides it.
class Exception : public std::exception, public boost::exception {
 public:
  Exception();
  explicit Exception(std::string message);
  Exception(std::string message, QVResult_enum code);

  const char* what() const noexcept override;
  QVResult_enum errorCode() const noexcept { return code_; }

 private:
  std::string message_;
  QVResult_enum code_;
};

// Failed requests of the client library.
class QVAPIException : public Exception {
 public:
  explicit QVAPIException(std::string message);
  QVAPIException(std::string message, QVResult_enum code);
};

// Client-side API errors; the message is composed from a prefix, the code and
// the code's text:
//   "<prefix> with status code: <code>. <text>."
//   "<prefix> with status code: <code> - <text>. Extended information: <info>"
class ClientException : public QVAPIException {
 public:
  ClientException(const std::string& prefix, QVResult_enum code);
  ClientException(const std::string& prefix, QVResult_enum code, const std::string& extendedInfo);
};

#define QVN_MESSAGE_EXCEPTION(Name, Base, code)                         \
  class Name : public Base {                                            \
   public:                                                              \
    explicit Name(std::string message) : Base(std::move(message), code) {} \
  }

#define QVN_DEFAULTED_EXCEPTION(Name, Base)                             \
  class Name : public Base {                                            \
   public:                                                              \
    Name() : Base(#Name) {}                                             \
    explicit Name(std::string message) : Base(std::move(message)) {}   \
  }

QVN_MESSAGE_EXCEPTION(QVAWGCompilerException, Exception, result::error);
QVN_MESSAGE_EXCEPTION(QVDeviceException, Exception, result::error);
QVN_MESSAGE_EXCEPTION(QVIOException, Exception, result::error);
QVN_MESSAGE_EXCEPTION(QVIllegalPathException, Exception, result::error);
QVN_MESSAGE_EXCEPTION(QVInternalException, Exception, result::serverFailed);
QVN_MESSAGE_EXCEPTION(QVTimeoutException, Exception, result::error);
QVN_MESSAGE_EXCEPTION(QVTypeMismatchException, Exception, result::error);
QVN_MESSAGE_EXCEPTION(QVVersionException, Exception, result::error);
QVN_DEFAULTED_EXCEPTION(QVInterruptException, Exception);
QVN_DEFAULTED_EXCEPTION(QVOutOfRangeException, Exception);
QVN_DEFAULTED_EXCEPTION(QVSocketException, Exception);

class QVIOConnectionResetException : public QVIOException {
 public:
  explicit QVIOConnectionResetException(std::string message) : QVIOException(std::move(message)) {}
};

class QVIOInternalException : public QVIOException {
 public:
  explicit QVIOInternalException(std::string message) : QVIOException(std::move(message)) {}
};

namespace threading {
QVN_MESSAGE_EXCEPTION(JoinTimeoutException, ::qvn::Exception, ::qvn::result::error);
}  // namespace threading

#undef QVN_MESSAGE_EXCEPTION
#undef QVN_DEFAULTED_EXCEPTION

class ApiCommandException : public ClientException {
 public:
  ApiCommandException();
};

class ApiConnectionException : public ClientException {
 public:
  ApiConnectionException();
  explicit ApiConnectionException(const std::string& extendedInfo);
};

class ApiInternalException : public ClientException {
 public:
  ApiInternalException();
  explicit ApiInternalException(const std::string& extendedInfo);
};

class ApiInvalidKeywordException : public ClientException {
 public:
  explicit ApiInvalidKeywordException(const std::string& keyword);
};

class ApiLengthException : public ClientException {
 public:
  ApiLengthException();
  explicit ApiLengthException(const std::string& extendedInfo);
};

class ApiLevelException : public ClientException {
 public:
  ApiLevelException();
};

class ApiNotFoundException : public ClientException {
 public:
  explicit ApiNotFoundException(const std::string& path);
};

class ApiSampleLossException : public ClientException {
 public:
  explicit ApiSampleLossException(const std::string& extendedInfo);
};

class ApiServerException : public ClientException {
 public:
  explicit ApiServerException(QVResult_enum serverCode);
  ApiServerException(QVResult_enum serverCode, const std::string& extendedInfo);
};

class ApiTimeoutException : public ClientException {
 public:
  ApiTimeoutException();
};

class ApiTypeMismatchException : public ClientException {
 public:
  explicit ApiTypeMismatchException(const std::string& path);
};

}  // namespace qvn
