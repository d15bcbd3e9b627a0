#include "api/c/exception_barrier.hpp"

#include <new>

#include <boost/exception/diagnostic_information.hpp>

#include "api/c/connection_holder.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::capi {
namespace {

QVResult_enum fail(std::string* errorText, const std::string& text, QVResult_enum code,
                   const char* logText) {
  if (logText != nullptr) {
    logging::LogRecord(logging::error)
        << logText << boost::current_exception_diagnostic_information();
  }
  if (errorText != nullptr) {
    *errorText = text;
  }
  return code;
}

}  // namespace

QVResult_enum exceptionBarrier(const std::function<void()>& body,
                               std::string* errorText) noexcept {
  try {
    try {
      body();
      return result::success;
    } catch (const ClientException& e) {
      return fail(errorText, e.what(), e.errorCode(), nullptr);
    } catch (const Exception& e) {
      return fail(errorText, e.what(), e.errorCode(), "Caught QVException:\n");
    } catch (const std::bad_alloc& e) {
      return fail(errorText, e.what(), result::outOfMemory,
                  "Caught std::bad_alloc exception:\n");
    } catch (const std::exception& e) {
      return fail(errorText, e.what(), result::error, "Caught std exception:\n");
    } catch (...) {
      return fail(errorText, "Unknown error", result::error, "Caught unknown exception:\n");
    }
  } catch (...) {
    // Reporting itself failed (no memory for the text).
    return result::error;
  }
}

QVResult_enum apiExceptionBarrier(const void* handle, std::function<void(ApiSession&)> body,
                                  bool storeLastError) noexcept {
  std::function<void(ApiSession&)> owned = std::move(body);
  ConnectionHolder* holder = ConnectionHolder::fromHandle(handle);
  if (holder == nullptr) {
    return result::connectionInvalid;
  }
  std::string errorText;
  const QVResult_enum code = exceptionBarrier(
      [&] {
        const std::shared_ptr<ApiSession> session = holder->session();
        owned(*session);
      },
      &errorText);
  owned = nullptr;
  if (storeLastError) {
    try {
      holder->setLastError(errorText);
    } catch (...) {
      return result::outOfMemory;
    }
  }
  return code;
}

QVResult_enum recordLastError(const void* handle, QVResult_enum code,
                              const std::string& text) noexcept {
  if (ConnectionHolder* holder = ConnectionHolder::fromHandle(handle)) {
    try {
      holder->setLastError(text);
    } catch (...) {
      return result::outOfMemory;
    }
  }
  return code;
}

}  // namespace qvn::capi
