#pragma once

#include <string>
#include <vector>

#include "foundation/logging/log_level.hpp"
#include "support/log_capture.hpp"

namespace qvn::test {

// Logs at debug severity into a capture for its lifetime.
class DebugLog {
 public:
  DebugLog() { logging::setFileLogLevel(logging::debug); }
  ~DebugLog() { logging::setFileLogLevel(level_); }
  std::vector<std::string> messages() const { return capture_.messages(); }

 private:
  LogCapture capture_;
  logging::Severity level_ = logging::fileLogLevel();
};

}  // namespace qvn::test
