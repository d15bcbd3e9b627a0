/*
 * Turns an exception that escaped a loop thread into one fatal log record, then ends the process.
 */
#include "foundation/kj_asio/kj_terminating_exception_handler.hpp"

#include <exception>
#include <string>

#include <kj/exception.h>

#include "foundation/logging/log_record.hpp"

namespace qvn::kj_asio {
namespace {

std::string fatalText(const std::exception_ptr& exception) {
  const char* const unknown = "A fatal unknown exception escaped from the kj context thread.";
  if (exception == nullptr) {
    return unknown;
  }
  // Rethrowing recovers the type: a kj::Exception adds its description, while a
  // std::runtime_error, for example, gets the fixed text.
  try {
    std::rethrow_exception(exception);
  } catch (const kj::Exception& e) {
    return std::string("A fatal exception escaped from the kj context thread: ") +
           e.getDescription().cStr();
  } catch (...) {
    return unknown;
  }
}

}  // namespace

KjTerminatingExceptionHandler& KjTerminatingExceptionHandler::instance() {
  static KjTerminatingExceptionHandler handler;
  return handler;
}

void KjTerminatingExceptionHandler::handleException(const std::exception_ptr& exception) {
  // A failure to build or write the record is dropped, so that std::terminate is still reached.
  try {
    logging::LogRecord(logging::fatal) << fatalText(exception);
  } catch (...) {
  }
  std::terminate();
}

}  // namespace qvn::kj_asio
