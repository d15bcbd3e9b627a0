#include "nodedata/event_path.hpp"

#include <cstring>
#include <locale>

namespace qvn {

std::string eventPath(const QVEvent& event) {
  return std::string(event.path, strnlen(event.path, sizeof(event.path)));
}

std::string eventPathLowerCase(const QVEvent& event) {
  std::string path = eventPath(event);
  if (!path.empty()) {
    std::use_facet<std::ctype<char>>(std::locale()).tolower(&path.front(), &path.back() + 1);
  }
  return path;
}

}  // namespace qvn
