#pragma once

#include <exception>

namespace qvn::threading {

// Receives an exception that escaped a thread, on that thread. A handler is
// never destroyed through this interface and must outlive every thread that
// reports to it.
class ExceptionHandler {
 public:
  virtual void handleException(const std::exception_ptr& exception) = 0;

 protected:
  ~ExceptionHandler() = default;
};

}  // namespace qvn::threading
