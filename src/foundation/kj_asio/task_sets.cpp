/*
 * Hands promises to kj task sets and settles where their failures go. fireAndForget handles both
 * outcomes before the set sees the task, so a task's own failure ends as a log record; whatever
 * reaches a taskFailed is thrown on as fatal.
 */
#include "foundation/kj_asio/task_sets.hpp"

#include "foundation/exception.hpp"
#include "foundation/exception_message.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::kj_asio {
namespace {

void throwFatal(kj::Exception&& exception) { kj::throwFatalException(kj::mv(exception)); }

// The text of a held exception as the debug log shows it.
std::string describeHeld(const std::exception_ptr& held) {
  try {
    std::rethrow_exception(held);
  } catch (const Exception& e) {
    return describeException(e);
  } catch (...) {
    // Other types are wrapped in Exception first, so both branches are formatted by
    // describeException.
    return describeException(Exception(exceptionMessage(held)));
  }
}

void logTaskFailure(const std::string& description, const std::string& text) {
  logging::LogRecord(logging::debug)
      << "An exception occurred when executing " << description << ": " << text;
}

}  // namespace

void ThrowingTaskSet::ErrorHandler::taskFailed(kj::Exception&& exception) {
  throwFatal(kj::mv(exception));
}

void LoggingTaskSet::LoggingErrorHandler::taskFailed(kj::Exception&& exception) {
  throwFatal(kj::mv(exception));
}

void LoggingTaskSet::fireAndForget(Hopefully<void> task, const std::string& description) {
  // A task fails either by resolving with a held exception or by a broken promise, hence two
  // handlers. Each copies the description, because the caller's string may be gone by then.
  tasks_.add(task.then(
      [description](utils::ts::ExceptionOr<void>&& result) {
        if (std::exception_ptr held = result.exception()) {
          logTaskFailure(description, describeHeld(held));
        }
      },
      [description](kj::Exception&& broken) {
        logTaskFailure(description, broken.getDescription().cStr());
      }));
}

}  // namespace qvn::kj_asio
