/*
 * Joins the stored lines into one display text, and records a new line twice: entities decoded for
 * the log, unchanged in the list.
 */
#include "modules/impedance/message_list.hpp"

#include <cstdio>

#include "foundation/logging/log_record.hpp"
#include "foundation/text_escaping.hpp"

namespace qvn {

std::string MessageList::compose(bool withProgress) const {
  std::vector<std::string> lines;
  for (const Entry& entry : entries_) {
    lines.push_back(entry.text);
  }
  if (withProgress) {
    char percent[64];
    // progress is a fraction, printed without decimals: 0.45 becomes 45%.
    std::snprintf(percent, sizeof percent, "Progress: %.0f%%", progress * 100.0);
    lines.emplace_back(percent);
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += (i == 0 ? "" : "\n") + lines[i];
  }
  return text;
}

void report(MessageList& messages, int level, const std::string& text, logging::Severity severity) {
  logging::LogRecord(severity) << htmlEntitiesToPlainText(text);
  messages.add(level, text);
}

}  // namespace qvn
