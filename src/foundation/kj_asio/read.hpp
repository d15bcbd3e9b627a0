#pragma once

#include <kj/async-io.h>

#include "foundation/kj_asio/hopefully.hpp"

namespace qvn::kj_asio {

// Fills the whole buffer from the stream. An early end of the stream and a
// failure of the stream are both a QVIOConnectionResetException "Issues
// connecting to the server: ..." in the result. The buffer and the stream
// must outlive the promise.
Hopefully<void> read(kj::AsyncInputStream& stream, kj::ArrayPtr<kj::byte> buffer);

}  // namespace qvn::kj_asio
