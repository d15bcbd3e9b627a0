#pragma once

#include "foundation/threading/exception_handler.hpp"

namespace qvn::kj_asio {

// For loop threads whose failure leaves the process without a working event
// loop: logs the escaped exception as fatal and ends the process.
class KjTerminatingExceptionHandler : public threading::ExceptionHandler {
 public:
  // The one process-wide instance.
  static KjTerminatingExceptionHandler& instance();

  [[noreturn]] void handleException(const std::exception_ptr& exception) override;

 private:
  KjTerminatingExceptionHandler() = default;
};

}  // namespace qvn::kj_asio
