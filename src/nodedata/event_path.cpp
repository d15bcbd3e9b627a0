#include "nodedata/event_path.hpp"

#include <cstring>

namespace qvn {

std::string eventPath(const QVEvent& event) {
  return std::string(event.path, strnlen(event.path, sizeof(event.path)));
}

}  // namespace qvn
