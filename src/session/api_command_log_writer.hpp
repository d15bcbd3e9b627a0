#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/signals2/signal.hpp>

#include "session/api_command_info.hpp"
#include "session/log_formatter.hpp"

namespace qvn {

// Listeners of the command lines; called on the thread that logs.
using ApiCommandLineSignal = boost::signals2::signal<void(const std::string&)>;

// Turns command records into program lines of the current dialect on an
// output stream. A record passes when its code's highest bit is in the
// command mask (initially none) and no write to the stream failed before.
// The first passing record writes the header and the connect line, once in
// the writer's life. Every command line, with nothing of the header, is
// offered to lineSignal before it is written.
// Takes no lock: one thread at a time logs; only the signal guards itself.
class ApiCommandLogWriter final : public ApiCommandLogWriterInterface {
 public:
  // Writes the plain (Telnet) dialect until setStyle.
  explicit ApiCommandLogWriter(std::ostream& out, LocalTimeSource localTime = currentLocalTime);
  ApiCommandLogWriter(const ApiCommandLogWriter&) = delete;
  ApiCommandLogWriter& operator=(const ApiCommandLogWriter&) = delete;

  void writeCommand(ApiCommandCode code) override;
  void writeCommand(ApiCommandCode code, const std::string& text) override;
  void writeCommand(ApiCommandCode code, std::uint64_t count) override;
  void writeCommand(ApiCommandCode code, double number, std::uint64_t count) override;
  void writeCommand(ApiCommandCode code, const std::string& path, std::uint32_t value) override;
  void writeCommand(ApiCommandCode code, const std::string& path, std::int64_t value) override;
  void writeCommand(ApiCommandCode code, const std::string& path, double value) override;
  void writeCommand(ApiCommandCode code, const std::string& path,
                    const std::complex<double>& value) override;
  void writeCommand(ApiCommandCode code, const std::string& path,
                    const std::string& value) override;
  void writeCommand(ApiCommandCode code, const std::string& path,
                    const VectorParams& value) override;
  // Opens a transaction's line; its items follow on it and the
  // LOG_TRANSACTION_END command closes it.
  void beginList(ApiCommandCode code) override;
  void writeListItem(ApiCommandCode code, const std::string& path, double value) override;
  void writeListItem(ApiCommandCode code, const std::string& path, std::int64_t value) override;
  void writeListItem(ApiCommandCode code, const std::string& path,
                     const std::complex<double>& value) override;
  void writeListItem(ApiCommandCode code, const std::string& path,
                     const VectorParams& value) override;
  // Never filtered; replaces earlier information.
  void setConnectInfo(const std::string& host, std::uint16_t port, std::uint32_t apiLevel) override;

  // ApiLogStyle; any other value logs an error and falls back to Telnet.
  void setStyle(std::int32_t style);
  void setCommandMask(std::uint32_t mask) { commandMask_ = mask; }
  std::uint32_t commandMask() const { return commandMask_; }
  ApiCommandLineSignal& lineSignal() { return lineSignal_; }
  // A transaction's line is begun and not yet ended.
  bool lineOpen() const { return lineOpen_; }

 private:
  struct ConnectInfo {
    std::string host;
    std::uint16_t port;
    std::uint32_t apiLevel;
  };

  bool passes(std::uint32_t code) const;
  void writeHeaderIfPending();
  void emitLine(const std::string& line, bool endLine);
  // Prefix, arguments start, the arguments, end; one whole line.
  void writeLine(std::uint32_t code, const std::string& arguments);
  void writePathValue(std::uint32_t code, const std::string& path, const std::string& value);
  void writeItem(std::uint32_t code, const std::string& path, const std::string& value);

  std::ostream& out_;
  ApiCommandLineSignal lineSignal_;
  std::uint32_t commandMask_ = 0;
  LocalTimeSource localTime_;
  std::unique_ptr<LogFormatter> formatter_;
  bool headerPending_ = true;
  bool firstListItem_ = true;
  bool lineOpen_ = false;
  std::optional<ConnectInfo> connectInfo_;
};

}  // namespace qvn
