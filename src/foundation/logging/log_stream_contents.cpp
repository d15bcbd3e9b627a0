/*
 * Copies the stream's text into a debug record, and only if that record opened.
 */
#include "foundation/logging/log_stream_contents.hpp"

#include "foundation/logging/log_record.hpp"

namespace qvn::logging {

void logStreamContents(const std::ostringstream& stream) {
  LogRecord record(debug);
  if (record.isOpen()) {
    record << stream.str();
  }
}

}  // namespace qvn::logging
