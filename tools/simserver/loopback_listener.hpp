#pragma once

#include <cstdint>

namespace qvn::simserver {

// A listening socket on 127.0.0.1 only, at the port or, for 0, an ephemeral
// one, which port then holds. QVSocketException when it cannot be had.
int listenOnLoopback(std::uint16_t& port);

}  // namespace qvn::simserver
