#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include "foundation/logging/severity.hpp"

namespace qvn::logging {

// One debug-log record: open it with a severity, stream text into it, and it
// is written when it goes out of scope. While logging is off, or no sink wants
// the severity, the record stays empty and insertions cost one pointer test.
// Any thread may make records; each record belongs to the thread that made it.
class LogRecord {
 public:
  explicit LogRecord(Severity severity);
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  template <class T>
  LogRecord& operator<<(const T& value) {
    if (open_ != nullptr) {
      stream() << value;
    }
    return *this;
  }
  // Whether the record was accepted: false while logging is off or when no
  // sink wants its severity.
  bool isOpen() const noexcept { return open_ != nullptr; }

  LogRecord& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    if (open_ != nullptr) {
      stream() << manipulator;
    }
    return *this;
  }

 private:
  struct Open;
  std::ostream& stream();
  Open* open_ = nullptr;
};

// A record whose text is written at most once per repeat interval; the text
// alone identifies it, whatever the severity. For messages that high-rate data
// paths would otherwise repeat many times a second.
class ThrottledLogRecord {
 public:
  ThrottledLogRecord(Severity severity, std::int64_t intervalSeconds);
  ~ThrottledLogRecord();
  ThrottledLogRecord(const ThrottledLogRecord&) = delete;
  ThrottledLogRecord& operator=(const ThrottledLogRecord&) = delete;

  template <class T>
  ThrottledLogRecord& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  Severity severity_;
  std::ostringstream text_;
  std::int64_t intervalSeconds_;
};

// True when the text is to be written now. Consulted and updated whether or
// not logging runs.
bool shouldLogThrottled(std::int64_t intervalSeconds, const std::string& text);
// The same decision at a given reading of the steady clock.
bool shouldLogThrottled(std::int64_t intervalSeconds, const std::string& text,
                        std::chrono::steady_clock::time_point now);

// Whether logging was started and not stopped since.
bool isLoggingEnabled();

}  // namespace qvn::logging
