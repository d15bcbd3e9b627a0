#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/log/sinks/basic_sink_frontend.hpp>

#include "foundation/logging/severity.hpp"

namespace qvn::logging {

// Every line: "%1% [%2%/%3%] [%4%] [%5%] %6%" = time stamp, "0x" and the
// kernel thread id in 8 hex digits, thread name padded to 15, record number,
// severity name, message.
inline constexpr const char* kFileTimeFormat = "%Y-%m-%d %H:%M.%S.%f";
inline constexpr const char* kConsoleTimeFormat = "%H:%M.%S.%f";

// Adds "TimeStamp", "LineID" and "ThreadID" to the core's global attributes.
void addCommonAttributes();

// Names the calling thread in the log (first 15 characters); a thread keeps
// its first name.
void setThreadName(const std::string& name);

// The name left-aligned in 15 columns; "unnamed_thread" when there is none.
std::string formatThreadName(const std::optional<std::string>& name);

// Gives a sink the line layout with the given time format for %1% and a filter
// that passes records at or above what levelSource returns for each record.
void setSinkFormat(boost::log::sinks::basic_formatting_sink_frontend<char>& sink,
                   std::function<Severity()> levelSource, const std::string& timeFormat);

}  // namespace qvn::logging
