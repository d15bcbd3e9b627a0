/*
 * Keeps the comment flags and the line number while scanning and passes each report on with the
 * current line; the two comment kinds lock each other out, so a closer that belongs to the other
 * kind changes nothing.
 */
#include "korl/front/parser_context.hpp"

#include "foundation/logging/log_record.hpp"

namespace qvn::korl {

void ParserContext::reset() {
  for (std::uint8_t& flag : flags_) {
    flag = 0;
  }
  line_ = 1;
}

void ParserContext::beginBlockComment() {
  if (flags_[1] == 0) {
    flags_[0] = flags_[2] = 1;
  }
}

void ParserContext::endBlockComment() {
  if (flags_[1] == 0) {
    flags_[0] = flags_[2] = 0;
  }
}

void ParserContext::beginLineComment() {
  if (flags_[2] == 0) {
    flags_[0] = flags_[1] = 1;
  }
}

void ParserContext::endLineComment() {
  if (flags_[2] == 0) {
    flags_[0] = flags_[1] = 0;
  }
}

void ParserContext::report(const std::string& message) const {
  if (handler_) {
    handler_(line_, message);
  } else {
    logging::LogRecord(logging::warning) << "Line " << line_ << ": Warning not tracked: " << message;
  }
}

}  // namespace qvn::korl
