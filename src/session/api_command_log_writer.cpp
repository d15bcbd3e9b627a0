/*
 * Filters command records by mask and stream state, has the current formatter spell their parts,
 * and sends the finished text to the listeners and then to the stream. The overloads differ only
 * in how they turn a value into text; they meet in writeLine for whole lines and in writeItem for
 * the parts of a transaction. A transaction is spread over several calls: beginList, then the
 * items, then a plain command that ends the line. The header goes out ahead of the first record
 * that passes.
 */
#include "session/api_command_log_writer.hpp"

#include "foundation/logging/log_record.hpp"
#include "session/value_text.hpp"

namespace qvn {

// The stream is kept by reference and has to outlive the writer. localTime_ is copied into each
// formatter, so it must stay filled for later style changes.
ApiCommandLogWriter::ApiCommandLogWriter(std::ostream& out, LocalTimeSource localTime)
    : out_(out),
      localTime_(std::move(localTime)),
      formatter_(std::make_unique<LogFormatterTelnet>(localTime_)) {}

// A bad stream silences the listeners too, because the callers return before emitLine.
bool ApiCommandLogWriter::passes(std::uint32_t code) const {
  return !out_.bad() && isCommandSelected(commandMask_, code);
}

void ApiCommandLogWriter::writeHeaderIfPending() {
  // Code 0 passes even an empty mask; this check keeps the header pending in that case.
  if (commandMask_ == 0 || !headerPending_) {
    return;
  }
  // If the formatter throws here, nothing is written and headerPending_ stays true, so the next
  // passing record tries again.
  out_ << formatter_->header() << '\n' << std::flush;
  // This is the one place where the connect information is used, so information set after the
  // header does not reach the stream.
  if (connectInfo_) {
    out_ << formatter_->connectCommand(connectInfo_->host, connectInfo_->port,
                                       connectInfo_->apiLevel)
         << '\n'
         << std::flush;
  }
  headerPending_ = false;
}

void ApiCommandLogWriter::emitLine(const std::string& line, bool endLine) {
  // Listeners come first, so they receive the line even when the write after it fails, as it does
  // on a closed file. They get the text without the final newline, and a transaction reaches them
  // in pieces: its start, each item and its end.
  lineSignal_(line);
  out_ << line;
  lineOpen_ = !endLine;
  if (endLine) {
    out_ << '\n' << std::flush;
  }
}

void ApiCommandLogWriter::writeLine(std::uint32_t code, const std::string& arguments) {
  if (!passes(code)) {
    return;
  }
  writeHeaderIfPending();
  emitLine(formatter_->commandPrefix(code) + formatter_->argumentsStart() + arguments +
               formatter_->commandEnd(),
           true);
}

void ApiCommandLogWriter::writePathValue(std::uint32_t code, const std::string& path,
                                         const std::string& value) {
  writeLine(code, formatter_->quote(path) + formatter_->separator() + value);
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code) {
  if (!passes(code)) {
    return;
  }
  writeHeaderIfPending();
  emitLine(formatter_->commandPrefix(code) + formatter_->commandEnd(), true);
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, const std::string& text) {
  writeLine(code, formatter_->quote(text));
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, std::uint64_t count) {
  // The signed cast shows counts from 2^63 up as negative: 2^64 - 1 is written as -1.
  writeLine(code, std::to_string(static_cast<std::int64_t>(count)));
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, double number, std::uint64_t count) {
  writeLine(code, formatValueText(number, false, "", 9).number + formatter_->separator() +
                      std::to_string(static_cast<std::int64_t>(count)));
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, const std::string& path,
                                       std::uint32_t value) {
  // A double holds every 32-bit value exactly, so nothing is lost; the text takes the dialect's
  // form for doubles, unlike the 64-bit overload, which writes plain digits.
  writePathValue(code, path, formatter_->doubleValue(value));
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, const std::string& path,
                                       std::int64_t value) {
  writePathValue(code, path, std::to_string(value));
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, const std::string& path, double value) {
  writePathValue(code, path, formatter_->doubleValue(value));
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, const std::string& path,
                                       const std::complex<double>& value) {
  writePathValue(code, path, formatter_->complexValue(value));
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, const std::string& path,
                                       const std::string& value) {
  writePathValue(code, path, formatter_->quote(value));
}

void ApiCommandLogWriter::writeCommand(ApiCommandCode code, const std::string& path,
                                       const VectorParams& value) {
  writePathValue(code, path, makeVectorDummyVar(value));
}

void ApiCommandLogWriter::beginList(ApiCommandCode code) {
  if (!passes(code)) {
    return;
  }
  // Tells writeItem to put no separator before the next item. It is set only when the begin record
  // passes.
  firstListItem_ = true;
  writeHeaderIfPending();
  emitLine(formatter_->commandPrefix(code), false);
}

void ApiCommandLogWriter::writeItem(std::uint32_t code, const std::string& path,
                                    const std::string& value) {
  if (!passes(code)) {
    return;
  }
  writeHeaderIfPending();
  // With items a and b, a follows the transaction's prefix directly, while b is preceded by the
  // separator, a line break and the indent. Each item thus closes the gap to the one before it,
  // and the last needs no trailing separator. The code serves only the filter here and is not part
  // of the text.
  std::string text;
  if (!firstListItem_) {
    text = formatter_->separator() + "\n" + formatter_->listItemIndent();
  }
  text += formatter_->listItemOpen() + formatter_->quote(path) + formatter_->separator() + value +
          formatter_->listItemClose();
  firstListItem_ = false;
  emitLine(text, false);
}

void ApiCommandLogWriter::writeListItem(ApiCommandCode code, const std::string& path,
                                        double value) {
  writeItem(code, path, formatter_->doubleValue(value));
}

void ApiCommandLogWriter::writeListItem(ApiCommandCode code, const std::string& path,
                                        std::int64_t value) {
  writeItem(code, path, std::to_string(value));
}

void ApiCommandLogWriter::writeListItem(ApiCommandCode code, const std::string& path,
                                        const std::complex<double>& value) {
  writeItem(code, path, formatter_->complexValue(value));
}

void ApiCommandLogWriter::writeListItem(ApiCommandCode code, const std::string& path,
                                        const VectorParams& value) {
  writeItem(code, path, makeVectorDummyVar(value));
}

void ApiCommandLogWriter::setConnectInfo(const std::string& host, std::uint16_t port,
                                         std::uint32_t apiLevel) {
  connectInfo_ = ConnectInfo{host, port, apiLevel};
}

void ApiCommandLogWriter::setStyle(std::int32_t style) {
  // Only the formatter changes. A header already written is not repeated in the new dialect, and
  // an open transaction would continue in it.
  std::unique_ptr<LogFormatter> formatter = makeLogFormatter(style, localTime_);
  if (!formatter) {
    logging::LogRecord(logging::error)
        << "Unknown format type for logger. Will fall back to default.";
    formatter = std::make_unique<LogFormatterTelnet>(localTime_);
  }
  formatter_ = std::move(formatter);
}

}  // namespace qvn
