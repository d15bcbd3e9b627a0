/*
 * Opens, fills and hands over log records, and limits how often the same text is written. A
 * LogRecord asks the core for a record when it is made and pushes it to the sinks when it is
 * destroyed; in between, text gathers in its stream. A ThrottledLogRecord only collects text and,
 * at its end, asks shouldLogThrottled whether to pass it on through a LogRecord. That decision
 * rests on one process-wide table guarded by a mutex.
 */
#include "foundation/logging/log_record.hpp"

#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include "foundation/logging/detail/qv_logger.hpp"

namespace qvn::logging {

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(qvLogger, boost::log::sources::severity_logger_mt<Severity>)

namespace {

// Nothing may form, not even the back end's built-in console output, before a
// front end starts logging.
const bool kLoggingOffAtLoad = [] {
  try {
    auto core = boost::log::core::get();
    // Attributes already present mean that a start-up ran earlier during static initialisation,
    // and logging must then stay on.
    if (core->get_global_attributes().empty()) {
      core->set_logging_enabled(false);
    }
  } catch (...) {
    std::cerr << "Error: Caught exception during logging initialization." << std::endl;
  }
  return true;
}();

const char* const kSeverityNames[] = {"trace", "debug", "info", "status", "warning", "error", "fatal"};

}  // namespace

std::ostream& operator<<(std::ostream& out, Severity severity) {
  auto index = static_cast<std::uint32_t>(severity);
  if (index < std::size(kSeverityNames)) {
    out << kSeverityNames[index];
  }
  return out;
}

struct LogRecord::Open {
  explicit Open(boost::log::record&& r) : record(std::move(r)), stream(record) {
    stream.stream() << std::boolalpha;
  }
  // Declared before the stream because the stream is built on it; members are initialised in this
  // order.
  boost::log::record record;
  boost::log::record_ostream stream;
};

LogRecord::LogRecord(Severity severity) {
  (void)kLoggingOffAtLoad;
  auto& logger = qvLogger::get();
  if (!boost::log::core::get()->get_logging_enabled()) {
    return;
  }
  // The result is empty when no sink accepts the severity. The counting sink sets no filter, so
  // while it is connected the thresholds do not keep records from opening.
  boost::log::record record = logger.open_record(boost::log::keywords::severity = severity);
  if (record) {
    open_ = new Open(std::move(record));
  }
}

LogRecord::~LogRecord() {
  if (open_ == nullptr) {
    return;
  }
  try {
    // The buffered text must reach the record, and the stream let go of it, before the record is
    // moved away.
    open_->stream.flush();
    open_->stream.detach_from_record();
    boost::log::core::get()->push_record(std::move(open_->record));
  } catch (...) {
    // A failing sink must not take the caller down with it.
  }
  delete open_;
}

// Needs an open record; both insertion operators test open_ before they call it.
std::ostream& LogRecord::stream() { return open_->stream.stream(); }

ThrottledLogRecord::ThrottledLogRecord(Severity severity, std::int64_t intervalSeconds)
    : severity_(severity), intervalSeconds_(intervalSeconds) {}

// The decision waits until here because the text, which is the key, is complete only now.
ThrottledLogRecord::~ThrottledLogRecord() {
  try {
    std::string text = text_.str();
    if (shouldLogThrottled(intervalSeconds_, text)) {
      LogRecord(severity_) << text;
    }
  } catch (...) {
  }
}

namespace {

struct ThrottleEntry {
  std::int64_t intervalSeconds;
  std::int64_t lastNs;
};

struct ThrottleTable {
  std::mutex mutex;
  std::map<std::uint64_t, ThrottleEntry> entries;
};

ThrottleTable& throttleTable() {
  static ThrottleTable table;
  return table;
}

// The 64-bit FNV-1a hash; the multiplication is meant to wrap around. The table keeps this value
// instead of the text.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The limits tested first, about 9.2 billion seconds either way, keep the multiplication from
// overflowing. The comparison is strict: with an interval of 5, a gap of exactly 5,000,000,000 ns
// has not elapsed, but one more nanosecond has.
bool elapsed(std::int64_t nowNs, std::int64_t lastNs, std::int64_t intervalSeconds) {
  constexpr std::int64_t kNsPerSecond = 1000000000;
  // An interval beyond the clock's range never passes; one below it always has.
  if (intervalSeconds > std::numeric_limits<std::int64_t>::max() / kNsPerSecond) {
    return false;
  }
  if (intervalSeconds < std::numeric_limits<std::int64_t>::min() / kNsPerSecond) {
    return true;
  }
  return nowNs - lastNs > intervalSeconds * kNsPerSecond;
}

}  // namespace

bool shouldLogThrottled(std::int64_t intervalSeconds, const std::string& text) {
  return shouldLogThrottled(intervalSeconds, text, std::chrono::steady_clock::now());
}

bool shouldLogThrottled(std::int64_t intervalSeconds, const std::string& text,
                        std::chrono::steady_clock::time_point now) {
  const std::uint64_t hash = fnv1a(text);
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();

  ThrottleTable& table = throttleTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.entries.find(hash);
  // Taken before the purge, which may erase the very entry it depends on.
  const bool decision =
      found == table.entries.end() || elapsed(nowNs, found->second.lastNs, intervalSeconds);

  // Each entry is judged by its own stored interval, so texts that stopped coming leave the table
  // once their time has run out.
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (elapsed(nowNs, it->second.lastNs, it->second.intervalSeconds)) {
      it = table.entries.erase(it);
    } else {
      ++it;
    }
  }
  if (decision) {
    // An entry kept by the purge holds a longer interval and keeps its time.
    table.entries.emplace(hash, ThrottleEntry{intervalSeconds, nowNs});
  }
  return decision;
}

bool isLoggingEnabled() { return boost::log::core::get()->get_logging_enabled(); }

}  // namespace qvn::logging
