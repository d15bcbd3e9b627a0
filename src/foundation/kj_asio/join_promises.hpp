#pragma once

#include <kj/array.h>
#include <kj/async.h>

#include "foundation/kj_asio/hopefully.hpp"

namespace qvn::kj_asio {

// Waits for every promise and resolves with success, or with the first failure
// in array order; further failures are only written to the debug log. A broken
// promise breaks the result. An empty array resolves at once with success.
Hopefully<void> joinPromises(kj::Array<kj::Promise<utils::ts::ExceptionOr<void>>> promises);

// A result that never comes and never breaks; for a branch that must wait
// forever.
inline Hopefully<void> neverDone() {
  return Hopefully<void>::Promise(kj::NEVER_DONE);
}

}  // namespace qvn::kj_asio
