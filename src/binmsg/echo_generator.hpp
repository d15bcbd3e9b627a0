#pragma once

#include <cstdint>

namespace qvn::binmsg {

// A fresh value for the echo of devices: the low 32 bits of one draw of the
// process's 64-bit Mersenne Twister, seeded from the steady clock on first
// use. Any thread may call it.
std::uint32_t drawEchoValue();

}  // namespace qvn::binmsg
