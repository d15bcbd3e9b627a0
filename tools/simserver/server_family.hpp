#pragma once

namespace qvn::simserver {

// Which kind of data server the simulated one poses as. The KRT instrument
// family is the older one: its own banner and client replies, no
// transactions, tagged requests, multi-node gets or sync message, and
// numbers reported without their time stamps.
enum class ServerFamily {
  dataServer,
  krt,
};

}  // namespace qvn::simserver
