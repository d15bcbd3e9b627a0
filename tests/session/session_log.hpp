#pragma once

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace qvn::test {

// The messages logged at one severity ("error", "status", ...), in order.
inline std::vector<std::string> messagesAt(const LogCapture& log, const std::string& severity) {
  std::vector<std::string> found;
  const std::string marker = "] [" + severity + "] ";
  for (const std::string& line : log.lines()) {
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) {
      found.push_back(line.substr(at + marker.size()));
    }
  }
  return found;
}

}  // namespace qvn::test
