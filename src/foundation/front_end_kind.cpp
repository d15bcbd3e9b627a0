/*
 * Remembers the first front end recorded: the atomic exchange lets a single caller through to
 * store its kind.
 */
#include "foundation/front_end_kind.hpp"

#include <atomic>

namespace qvn {
namespace {
std::atomic<bool> recorded{false};
std::atomic<FrontEndKind> kind{kCFrontEnd};
}  // namespace

void recordFrontEndKind(FrontEndKind newKind) {
  if (!recorded.exchange(true)) {
    kind = newKind;
  }
}

FrontEndKind frontEndKind() { return kind; }

}  // namespace qvn
