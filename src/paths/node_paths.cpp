/*
 * Splits a comma-separated text into NodePath values and joins them again in the same order.
 */
#include "paths/node_paths.hpp"

#include <utility>

namespace qvn {

NodePaths::NodePaths(NodePath path) { paths_.push_back(std::move(path)); }

NodePaths::NodePaths(const std::string& text) {
  std::string::size_type start = 0;
  for (auto comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
    paths_.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // Without a comma, start is still 0 and the whole text is one piece; after a trailing comma this
  // piece is empty.
  paths_.emplace_back(text.substr(start));
}

std::string NodePaths::str() const {
  if (paths_.empty()) {
    return "/";
  }
  std::string text = paths_.front().str();
  for (auto it = paths_.begin() + 1; it != paths_.end(); ++it) {
    text += ',';
    text += it->str();
  }
  return text;
}

}  // namespace qvn
