/*
 * Looks up message texts by id in a map built from the static table on first use. The map lives
 * until program exit, so returned references stay valid.
 */
#include "korl/common/error_messages.hpp"

#include <map>
#include <stdexcept>

namespace qvn::korl {
namespace {

const std::map<int, std::string>& catalogue() {
  static const std::map<int, std::string> texts = [] {
    std::map<int, std::string> map;
    for (std::size_t i = 0; i < detail::kMessageTextCount; ++i) {
      // emplace keeps the first text if an id occurs twice.
      map.emplace(detail::kMessageTexts[i].id, detail::kMessageTexts[i].text);
    }
    return map;
  }();
  return texts;
}

}  // namespace

const std::string& ErrorMessages::get(int id) {
  const auto& texts = catalogue();
  const auto found = texts.find(id);
  if (found == texts.end()) {
    throw std::out_of_range("invalid map<K, T> key");
  }
  return found->second;
}

}  // namespace qvn::korl
