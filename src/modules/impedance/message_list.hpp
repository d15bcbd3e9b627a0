#pragma once

#include <string>
#include <vector>

#include "foundation/logging/severity.hpp"

namespace qvn {

// The lines the impedance module shows its user, with the progress of the
// running step. Levels: 0 information, 1 warning, 2 failure; never shown.
class MessageList {
 public:
  struct Entry {
    int level;
    std::string text;
  };

  void add(int level, std::string text) { entries_.push_back({level, std::move(text)}); }
  void clear() { entries_.clear(); }
  // The texts joined by "\n"; withProgress adds a last line "Progress: 45%".
  std::string compose(bool withProgress) const;

  const std::vector<Entry>& entries() const { return entries_; }
  double progress = -1;

 private:
  std::vector<Entry> entries_;
};

// Logs the text's plain-text form (at status severity unless given) and adds it.
void report(MessageList& messages, int level, const std::string& text,
            logging::Severity severity = logging::status);

}  // namespace qvn
