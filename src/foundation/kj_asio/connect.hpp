#pragma once

#include <cstdint>

#include <kj/async-io.h>

#include "foundation/kj_asio/hopefully.hpp"

namespace qvn::kj_asio {

// Opens a TCP stream to host:port over the network of the calling loop. The
// name is resolved for IPv4 only, synchronously (the loop waits for the system
// resolver), and the first answer is used. An unresolvable name resolves the
// result at once with QVIOException "Unable to resolve server address '...'";
// a refused or failed attempt holds QVIOConnectionResetException "Connection
// failed due to inaccessible port ...".
Hopefully<kj::Own<kj::AsyncIoStream>> connect(kj::Network& network, kj::StringPtr host,
                                              std::uint16_t port);

}  // namespace qvn::kj_asio
