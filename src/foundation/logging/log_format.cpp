/*
 * Turns log records into lines of text and decides which records a sink prints.
 * addCommonAttributes and setThreadName put named values into the logging core, and formatLine
 * later reads them back by the same names and exact types, so both sides must change together.
 * setSinkFormat joins the parts: the formatter it installs calls formatLine, and the filter asks
 * levelSource for the current threshold. A value that is absent leaves its place in the line
 * blank, except the thread name, which has a substitute.
 */
#include "foundation/logging/log_format.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

namespace qvn::logging {
namespace {

constexpr std::size_t kThreadNameWidth = 15;

std::uint32_t kernelThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

void appendDigits(std::string& out, long value, int width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
  out += buffer;
}

// Renders the subset of date-time flags the log formats use; every other
// character is copied.
std::string formatTime(const boost::posix_time::ptime& time, const std::string& format) {
  const auto date = time.date();
  const auto clock = time.time_of_day();
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' at the very end has no flag after it and is copied as it is; the test also keeps the
    // ++i below inside the string.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'Y': appendDigits(out, date.year(), 4); break;
      case 'm': appendDigits(out, date.month(), 2); break;
      case 'd': appendDigits(out, date.day(), 2); break;
      case 'H': appendDigits(out, clock.hours(), 2); break;
      case 'M': appendDigits(out, clock.minutes(), 2); break;
      case 'S': appendDigits(out, clock.seconds(), 2); break;
      // The fraction is counted in clock ticks, whose length depends on how Boost.Date_Time is
      // configured, so it is scaled to microseconds: at 1,000,000,000 ticks a second, 1,234,000
      // ticks become 1234 and print as "001234".
      case 'f': appendDigits(out, clock.fractional_seconds() * 1000000 /
                                      boost::posix_time::time_duration::ticks_per_second(), 6);
                break;
      default: out += '%'; out += format[i]; break;
    }
  }
  return out;
}

void formatLine(const std::string& timeFormat, const boost::log::record_view& record,
                boost::log::formatting_ostream& out) {
  const auto& values = record.attribute_values();
  if (auto time = values["TimeStamp"].extract<boost::posix_time::ptime>()) {
    out << formatTime(*time, timeFormat);
  }
  out << " [";
  if (auto id = values["ThreadID"].extract<std::uint32_t>()) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", *id);
    out << buffer;
  }
  out << '/';
  auto name = values["ThreadName"].extract<std::string>();
  out << formatThreadName(name ? std::optional<std::string>(*name) : std::nullopt) << "] [";
  if (auto line = values["LineID"].extract<unsigned int>()) {
    out << *line;
  }
  out << "] [";
  if (auto severity = values["Severity"].extract<Severity>()) {
    out.stream() << *severity;
  }
  out << "] ";
  if (auto message = values["Message"].extract<std::string>()) {
    out << *message;
  }
}

}  // namespace

// The thread id is a function attribute, evaluated in the thread that opens the record. Once these
// are added the global attributes are no longer empty, which the load-time switch and initLogging
// take as the sign of an earlier start-up.
void addCommonAttributes() {
  auto core = boost::log::core::get();
  core->add_global_attribute("TimeStamp", boost::log::attributes::local_clock());
  core->add_global_attribute("LineID", boost::log::attributes::counter<unsigned int>(0, 1));
  core->add_global_attribute("ThreadID", boost::log::attributes::make_function(&kernelThreadId));
}

// The core does not replace a thread attribute that already exists, so a second call in the same
// thread changes nothing.
void setThreadName(const std::string& name) {
  boost::log::core::get()->add_thread_attribute(
      "ThreadName", boost::log::attributes::constant<std::string>(name.substr(0, kThreadNameWidth)));
}

// Pads but never cuts: "main" gets 11 spaces and the 14-character "unnamed_thread" gets one.
std::string formatThreadName(const std::optional<std::string>& name) {
  std::string text = name ? *name : std::string("unnamed_thread");
  if (text.size() < kThreadNameWidth) {
    text.append(kThreadNameWidth - text.size(), ' ');
  }
  return text;
}

void setSinkFormat(boost::log::sinks::basic_formatting_sink_frontend<char>& sink,
                   std::function<Severity()> levelSource, const std::string& timeFormat) {
  sink.set_formatter([timeFormat](const boost::log::record_view& record,
                                  boost::log::formatting_ostream& out) {
    formatLine(timeFormat, record, out);
  });
  sink.set_filter([levelSource = std::move(levelSource)](
                      const boost::log::attribute_value_set& values) {
    // A record without a severity is dropped. The comparison is on plain integers, so a threshold
    // of 7 stops even fatal (6).
    auto severity = values["Severity"].extract<Severity>();
    return severity && static_cast<std::int32_t>(*severity) >=
                           static_cast<std::int32_t>(levelSource());
  });
}

}  // namespace qvn::logging
