#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "session/api_command_info.hpp"

// The dialects of the API command log: every piece of text the writer
// assembles its lines from. The writer knows no dialect.

namespace qvn {

// The local time of a header or a module start; throws std::runtime_error
// when the system cannot give it.
using LocalTimeSource = std::function<boost::posix_time::ptime()>;
// The local wall-clock time in whole seconds.
boost::posix_time::ptime currentLocalTime();

// In the MATLAB, Python and .NET dialects, texts and paths given to `quote`
// and the connect host always stay inside their literal, whatever they hold,
// so that every command remains one statement of its dialect; the plain trace
// writes them as they are. Doubles read back as the same double.
class LogFormatter {
 public:
  explicit LogFormatter(LocalTimeSource localTime = currentLocalTime)
      : localTime_(std::move(localTime)) {}
  virtual ~LogFormatter() = default;
  LogFormatter(const LogFormatter&) = delete;
  LogFormatter& operator=(const LogFormatter&) = delete;

  // Reads the local time.
  virtual std::string header() const = 0;
  // Reads the local time; sets readLoopWanted from the module type.
  virtual std::string moduleStart(const std::string& handle, const std::string& moduleType) = 0;
  virtual std::string connectCommand(const std::string& host, std::uint16_t port,
                                     std::uint32_t apiLevel) const = 0;
  virtual std::string reserved() const { return {}; }
  virtual std::string separator() const { return ", "; }
  virtual std::string quote(const std::string& text) const = 0;
  virtual std::string commandPrefix(std::uint32_t code) const = 0;
  virtual std::string moduleCommandPrefix(std::uint32_t code, const std::string& handle) const = 0;
  virtual std::string argumentsStart() const = 0;
  virtual std::string listItemOpen() const { return "["; }
  virtual std::string listItemClose() const { return "]"; }
  virtual std::string listItemIndent() const { return "         "; }
  virtual std::string shortSeparator() const { return ", "; }
  virtual std::string commandEnd() const = 0;
  virtual std::string readLoop(std::uint32_t code, const std::string& handle) const = 0;
  virtual std::string complexValue(const std::complex<double>& value) const = 0;
  // A double as the dialect writes it: the shortest text that reads back as
  // the same double (infinities and NaN in the dialect's spelling), nine
  // significant digits in the plain trace.
  virtual std::string doubleValue(double value) const = 0;

  bool readLoopWanted = true;

 protected:
  // The comment mark, then the text with the local time.
  std::string headerLine(const char* mark) const;
  // Sets readLoopWanted by the module type.
  std::string moduleStartLine(const char* mark, const std::string& moduleType);
  // Only a module's execute is followed by a read loop, and only when wanted.
  bool wantsReadLoop(std::uint32_t code) const;

 private:
  LocalTimeSource localTime_;
};

class LogFormatterTelnet final : public LogFormatter {
 public:
  using LogFormatter::LogFormatter;
  std::string header() const override;
  std::string moduleStart(const std::string& handle, const std::string& moduleType) override;
  std::string connectCommand(const std::string& host, std::uint16_t port,
                             std::uint32_t apiLevel) const override;
  std::string separator() const override { return " "; }
  std::string quote(const std::string& text) const override;
  std::string commandPrefix(std::uint32_t code) const override;
  std::string moduleCommandPrefix(std::uint32_t code, const std::string& handle) const override;
  std::string argumentsStart() const override { return " "; }
  std::string shortSeparator() const override { return " "; }
  std::string commandEnd() const override { return {}; }
  std::string readLoop(std::uint32_t code, const std::string& handle) const override;
  std::string complexValue(const std::complex<double>& value) const override;
  std::string doubleValue(double value) const override;
};

class LogFormatterMatlab final : public LogFormatter {
 public:
  using LogFormatter::LogFormatter;
  std::string header() const override;
  std::string moduleStart(const std::string& handle, const std::string& moduleType) override;
  std::string connectCommand(const std::string& host, std::uint16_t port,
                             std::uint32_t apiLevel) const override;
  std::string quote(const std::string& text) const override;
  std::string commandPrefix(std::uint32_t code) const override;
  std::string moduleCommandPrefix(std::uint32_t code, const std::string& handle) const override;
  std::string argumentsStart() const override { return ", "; }
  std::string commandEnd() const override { return ");"; }
  std::string readLoop(std::uint32_t code, const std::string& handle) const override;
  std::string complexValue(const std::complex<double>& value) const override;
  std::string doubleValue(double value) const override;
};

class LogFormatterPython final : public LogFormatter {
 public:
  using LogFormatter::LogFormatter;
  std::string header() const override;
  std::string moduleStart(const std::string& handle, const std::string& moduleType) override;
  std::string connectCommand(const std::string& host, std::uint16_t port,
                             std::uint32_t apiLevel) const override;
  std::string quote(const std::string& text) const override;
  std::string commandPrefix(std::uint32_t code) const override;
  std::string moduleCommandPrefix(std::uint32_t code, const std::string& handle) const override;
  std::string argumentsStart() const override { return {}; }
  std::string shortSeparator() const override { return ","; }
  std::string commandEnd() const override { return ")"; }
  std::string readLoop(std::uint32_t code, const std::string& handle) const override;
  std::string complexValue(const std::complex<double>& value) const override;
  std::string doubleValue(double value) const override;
};

class LogFormatterNet final : public LogFormatter {
 public:
  using LogFormatter::LogFormatter;
  std::string header() const override;
  std::string moduleStart(const std::string& handle, const std::string& moduleType) override;
  std::string connectCommand(const std::string& host, std::uint16_t port,
                             std::uint32_t apiLevel) const override;
  std::string quote(const std::string& text) const override;
  std::string commandPrefix(std::uint32_t code) const override;
  std::string moduleCommandPrefix(std::uint32_t code, const std::string& handle) const override;
  std::string argumentsStart() const override { return {}; }
  std::string shortSeparator() const override { return ","; }
  std::string commandEnd() const override { return ");"; }
  std::string readLoop(std::uint32_t code, const std::string& handle) const override;
  std::string complexValue(const std::complex<double>& value) const override;
  std::string doubleValue(double value) const override;
};

// The formatter of a style (ApiLogStyle); null for any other value.
std::unique_ptr<LogFormatter> makeLogFormatter(std::int32_t style,
                                               LocalTimeSource localTime = currentLocalTime);

// The name the front ends create a module type by; "trigger" gives
// "record". An unknown type is logged as a warning and gives "".
std::string apiModuleName(const std::string& moduleType);
// False for the module types that have no data to read in a loop.
bool hasReadLoop(const std::string& moduleType);

}  // namespace qvn
