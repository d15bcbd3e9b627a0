/*
 * Passes each record to the writer, which puts its text into the file owned here, then looks at
 * the stream to decide what follows. After success the end of the last whole line is remembered;
 * after a failure the file is closed and shortened to that point. enabled_ stays true then, so
 * only disableLogging followed by enableLogging opens a file again.
 */
#include "session/api_command_log_file_stream.hpp"

#include <filesystem>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"

namespace qvn {

ApiCommandLogFileStream::ApiCommandLogFileStream(LocalTimeSource localTime)
    : writer_(file_, std::move(localTime)) {}

void ApiCommandLogFileStream::consume(const ApiCommandInfo& record) {
  record.write(writer_);
  if (file_.bad()) {
    reportFailure("Cannot write", ".");
    cutBackToWholeLines();
  } else if (enabled_ && !writer_.lineOpen()) {
    // An open transaction never moves this mark, so a failure inside one removes it from its first
    // character. tellp gives -1 on failure, which keeps the old mark.
    const std::streamoff length = file_.tellp();
    wholeLength_ = length >= 0 ? length : wholeLength_;
  }
}

// A line cut short would run on into what the close still flushes.
void ApiCommandLogFileStream::cutBackToWholeLines() {
  if (!enabled_ || !file_.is_open()) {
    return;
  }
  file_.close();
  std::error_code notAFile;
  std::filesystem::resize_file(std::filesystem::u8path(fileName_),
                               static_cast<std::uintmax_t>(wholeLength_), notAFile);
}

void ApiCommandLogFileStream::enableLogging(std::uint32_t flags, const std::string& filename) {
  if (!enabled_) {
    refuseNulInName(filename, "The command log file name");
    // A successful open also clears the error state an earlier failure left.
    file_.open(std::filesystem::u8path(filename), std::ios::out | std::ios::trunc);
    if (!file_) {
      BOOST_THROW_EXCEPTION(Exception("Cannot open log file.", result::error));
    }
    enabled_ = true;
    fileName_ = filename;
    wholeLength_ = 0;
    failureReported_ = false;
  }
  writer_.setCommandMask(flags);
}

void ApiCommandLogFileStream::disableLogging() {
  file_.close();
  // Checked while enabled_ is still true, since reportFailure is silent without it.
  if (!file_) {
    reportFailure("Cannot close", ".");
  }
  writer_.setCommandMask(LOG_ALL);
  enabled_ = false;
}

void ApiCommandLogFileStream::reportFailure(const char* action, const std::string& detail) {
  // A closed file fails by design after disableLogging.
  if (!enabled_ || failureReported_) {
    return;
  }
  failureReported_ = true;
  logging::LogRecord(logging::error)
      << action << " the API command log file '" << fileName_ << "'" << detail;
}

}  // namespace qvn
