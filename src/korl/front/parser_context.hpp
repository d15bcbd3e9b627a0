#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace qvn::korl {

// The state the scanner, the parser and the compiler share during one parse:
// the comment flags, the error flag, the current line and the handler of
// their reports. Used by one thread.
class ParserContext {
 public:
  using MessageHandler = std::function<void(int line, const std::string& message)>;

  // Clears the flags; the line starts at 1.
  void reset();
  int line() const { return line_; }
  void nextLine() { ++line_; }

  bool inComment() const { return flags_[0] != 0; }
  // A block comment opens and closes only outside a line comment, a line
  // comment only outside a block comment.
  void beginBlockComment();
  void endBlockComment();
  void beginLineComment();
  void endLineComment();

  void setError() { flags_[3] = 1; }
  bool hasError() const { return flags_[3] != 0; }

  // Hands the message and the current line to the handler; without one,
  // logs it as a warning. Does not set the error flag.
  void report(const std::string& message) const;
  void setMessageHandler(MessageHandler handler) { handler_ = std::move(handler); }

 private:
  // 0 a comment is open, 1 it is a line comment, 2 a block comment, 3 an
  // error was recorded.
  std::uint8_t flags_[4] = {0, 0, 0, 0};
  int line_ = 1;
  MessageHandler handler_;
};

}  // namespace qvn::korl
