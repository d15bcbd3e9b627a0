#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "session/api_command_info.hpp"
#include "session/api_command_log_writer.hpp"

namespace qvn {

// The command-log sink of an API session: writes the records its main
// client session hands over as program lines into a file. A failed write or
// close is logged once per opened file at error severity and never reaches
// the command being logged; a failed write closes the file, cut back to its
// last whole line; a header that cannot get the local time fails
// the command before it is sent. Takes no lock: one thread at a time drives
// it.
class ApiCommandLogFileStream final : public ApiCommandInfoSink {
 public:
  explicit ApiCommandLogFileStream(LocalTimeSource localTime = currentLocalTime);
  ApiCommandLogFileStream(const ApiCommandLogFileStream&) = delete;
  ApiCommandLogFileStream& operator=(const ApiCommandLogFileStream&) = delete;

  // Lets the record write itself through the writer. Throws only what the
  // dialect throws: std::runtime_error when the local time is unknown.
  void consume(const ApiCommandInfo& record) override;

  // Opens (truncates) the UTF-8 named file unless logging is enabled already,
  // then selects the commands by the flags. While enabled a new name is
  // ignored. An unopenable file throws Exception "Cannot open log file." and
  // a name holding a NUL is refused (refuseNulInName); both change nothing.
  void enableLogging(std::uint32_t flags, const std::string& filename);
  // Closes the file and selects every command: the next command still
  // reaches lineSignal, then the log stays silent until enableLogging.
  void disableLogging();
  // ApiLogStyle; any other value falls back to the plain dialect.
  void setStyle(std::int32_t style) { writer_.setStyle(style); }
  ApiCommandLineSignal& lineSignal() { return writer_.lineSignal(); }
  bool enabled() const { return enabled_; }

 private:
  void reportFailure(const char* action, const std::string& detail);
  void cutBackToWholeLines();

  std::ofstream file_;
  ApiCommandLogWriter writer_;
  bool enabled_ = false;
  std::string fileName_;
  bool failureReported_ = false;
  // Where the file's last whole line ends.
  std::streamoff wholeLength_ = 0;
};

}  // namespace qvn
