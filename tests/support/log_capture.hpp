#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/severity.hpp"

namespace qvn::test {

// Turns logging on with one in-memory sink in the file layout (or the console
// layout) and turns it off again when destroyed. Thresholds are left as they
// are unless a level is given.
class LogCapture {
 public:
  explicit LogCapture(bool consoleLayout = false);
  // File layout, with the file threshold at the level until destroyed.
  explicit LogCapture(logging::Severity fileLevel);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  // Message parts (after "] ") of every line.
  std::vector<std::string> messages() const;
  bool contains(const std::string& fragment) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Ends every window of the throttled warnings that is open now (those of at
// most 6 s), so that a test sees the first warning of its own: the windows
// are the process's, and a test run again within one, or after another test
// gave the same warning, would find it shut.
void endThrottleWindows();

}  // namespace qvn::test
