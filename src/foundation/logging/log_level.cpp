/*
 * Holds the console and file thresholds behind one reader-writer lock: setters take it
 * exclusively, getters share it, so threads that are logging do not block each other. setLogLevel
 * changes both values under a single lock.
 */
#include "foundation/logging/log_level.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/thread/shared_mutex.hpp>

namespace qvn::logging {
namespace {

struct Thresholds {
  boost::shared_mutex mutex;
  Severity console = status;
  Severity file = status;
};

Thresholds& thresholds() {
  // Built on first use, so a call from another file's static initialiser already finds the
  // thresholds set.
  static Thresholds instance;
  return instance;
}

}  // namespace

void setLogLevel(Severity level) {
  Thresholds& t = thresholds();
  std::unique_lock<boost::shared_mutex> lock(t.mutex);
  t.console = level;
  t.file = level;
}

void setConsoleLogLevel(Severity level) {
  Thresholds& t = thresholds();
  std::unique_lock<boost::shared_mutex> lock(t.mutex);
  t.console = level;
}

void setFileLogLevel(Severity level) {
  Thresholds& t = thresholds();
  std::unique_lock<boost::shared_mutex> lock(t.mutex);
  t.file = level;
}

Severity consoleLogLevel() {
  Thresholds& t = thresholds();
  std::shared_lock<boost::shared_mutex> lock(t.mutex);
  return t.console;
}

Severity fileLogLevel() {
  Thresholds& t = thresholds();
  std::shared_lock<boost::shared_mutex> lock(t.mutex);
  return t.file;
}

}  // namespace qvn::logging
