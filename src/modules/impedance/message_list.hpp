#pragma once

#include <string>
#include <vector>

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

// Adds the text and logs its plain-text form at status severity.
void report(MessageList& messages, int level, const std::string& text);

}  // namespace qvn
