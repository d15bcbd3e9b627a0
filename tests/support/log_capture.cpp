/*
 * Writes Boost.Log records into a string stream through a synchronous sink and hands them back as
 * whole text, lines or message parts. Construction registers the sink with the process-wide
 * logging core and enables logging; destruction removes it and disables logging for the whole
 * process. The readers build on one another: text() feeds lines(), and lines() feeds messages().
 */
#include "support/log_capture.hpp"

#include <chrono>
#include <sstream>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include "foundation/logging/log_format.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::test {

using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

struct LogCapture::State {
  // Declared before the sink so that it is destroyed after it: the sink's backend is given a
  // pointer that does not own the stream.
  std::shared_ptr<std::ostringstream> stream = std::make_shared<std::ostringstream>();
  boost::shared_ptr<Sink> sink = boost::make_shared<Sink>();
  std::optional<logging::Severity> previousFileLevel;
};

LogCapture::LogCapture(bool consoleLayout) : state_(std::make_unique<State>()) {
  auto core = boost::log::core::get();
  // The attributes belong to the process, so a later capture finds them present and does not add
  // them twice.
  if (core->get_global_attributes().empty()) {
    logging::addCommonAttributes();
  }
  state_->sink->locked_backend()->add_stream(
      boost::shared_ptr<std::ostream>(state_->stream.get(), boost::null_deleter()));
  state_->sink->locked_backend()->auto_flush(true);
  if (consoleLayout) {
    logging::setSinkFormat(*state_->sink, &logging::consoleLogLevel, logging::kConsoleTimeFormat);
  } else {
    logging::setSinkFormat(*state_->sink, &logging::fileLogLevel, logging::kFileTimeFormat);
  }
  core->add_sink(state_->sink);
  core->set_logging_enabled(true);
}

LogCapture::LogCapture(logging::Severity fileLevel) : LogCapture(false) {
  state_->previousFileLevel = logging::fileLogLevel();
  logging::setFileLogLevel(fileLevel);
}

LogCapture::~LogCapture() {
  // Holds a value only after the constructor that takes a threshold; otherwise the threshold is
  // left alone.
  if (state_->previousFileLevel) {
    logging::setFileLogLevel(*state_->previousFileLevel);
  }
  auto core = boost::log::core::get();
  core->remove_sink(state_->sink);
  core->set_logging_enabled(false);
}

std::string LogCapture::text() const {
  state_->sink->flush();
  // Another thread may be logging into the stream; the sink's lock keeps it out.
  const auto backend = state_->sink->locked_backend();
  return state_->stream->str();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> result;
  for (const std::string& line : lines()) {
    std::size_t pos = 0;
    // Steps over three "] " separators: in "[a] [b] [c] text" they are found at 2, 6 and 10, and
    // the message starts at 12. A line with fewer, such as the continuation of a multi-line
    // message, is kept whole.
    for (int i = 0; i < 3 && pos != std::string::npos; ++i) {
      pos = line.find("] ", i == 0 ? 0 : pos + 2);
    }
    result.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
  }
  return result;
}

bool LogCapture::contains(const std::string& fragment) const {
  return text().find(fragment) != std::string::npos;
}

void endThrottleWindows() {
  // A look 6 s ahead purges every entry whose window has ended by then.
  logging::shouldLogThrottled(5, "test support: end of the throttle windows",
                              std::chrono::steady_clock::now() + std::chrono::seconds(6));
}

}  // namespace qvn::test
