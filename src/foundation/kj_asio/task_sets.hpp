#pragma once

#include <string>

#include <kj/async.h>

#include "foundation/kj_asio/hopefully.hpp"

namespace qvn::kj_asio {

// Runs promises that nobody waits for; a task that fails throws its
// kj::Exception as a fatal exception out of the event loop, where the loop
// thread handles it like every escaping exception. Destroying the set cancels
// the tasks still running. Used on the thread of its event loop.
class ThrowingTaskSet {
 public:
  class ErrorHandler final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override;
  };

  ThrowingTaskSet() : tasks_(handler_) {}

  void add(kj::Promise<void> task) { tasks_.add(kj::mv(task)); }

 private:
  ErrorHandler handler_;
  kj::TaskSet tasks_;
};

// Runs tasks whose failures only matter to the debug log.
class LoggingTaskSet {
 public:
  // Reached only by a task added around fireAndForget's logging.
  class LoggingErrorHandler : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override;
    virtual ~LoggingErrorHandler() = default;
  };

  static constexpr const char* kDefaultDescription = "an unknown task";

  LoggingTaskSet() : tasks_(handler_) {}

  // Runs the task until it ends or the set is destroyed. A held exception or
  // a broken promise is logged at debug severity as "An exception occurred
  // when executing <description>: ...", never thrown.
  void fireAndForget(Hopefully<void> task, const std::string& description = kDefaultDescription);

 private:
  LoggingErrorHandler handler_;
  kj::TaskSet tasks_;
};

}  // namespace qvn::kj_asio
