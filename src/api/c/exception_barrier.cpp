#include "api/c/exception_barrier.hpp"

#include <new>

#include <boost/exception/diagnostic_information.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::capi {
namespace {

// The record and the text are each given up alone when memory runs out:
// the failure's code is decided before either is made.
QVResult_enum fail(std::string* errorText, const char* text, QVResult_enum code,
                   const char* logText) noexcept {
  if (logText != nullptr) {
    try {
      logging::LogRecord(logging::error)
          << logText << boost::current_exception_diagnostic_information();
    } catch (...) {
    }
  }
  if (errorText != nullptr) {
    try {
      *errorText = text;
    } catch (...) {
      errorText->clear();
    }
  }
  return code;
}

}  // namespace

QVResult_enum currentExceptionCode(std::string* errorText) noexcept {
  try {
    throw;
  } catch (const ClientException& e) {
    return fail(errorText, e.what(), e.errorCode(), nullptr);
  } catch (const Exception& e) {
    return fail(errorText, e.what(), e.errorCode(), "Caught QVException:\n");
  } catch (const std::bad_alloc& e) {
    return fail(errorText, e.what(), result::outOfMemory, "Caught std::bad_alloc exception:\n");
  } catch (const std::exception& e) {
    return fail(errorText, e.what(), result::error, "Caught std exception:\n");
  } catch (...) {
    return fail(errorText, "Unknown error", result::error, "Caught unknown exception:\n");
  }
}

QVResult_enum recordLastError(const void* handle, QVResult_enum code,
                              const std::string& text) noexcept {
  if (ConnectionHolder* holder = ConnectionHolder::fromHandle(handle)) {
    try {
      holder->setLastError(text);
    } catch (...) {
      // Left empty; the code still tells the failure.
    }
  }
  return code;
}

}  // namespace qvn::capi
