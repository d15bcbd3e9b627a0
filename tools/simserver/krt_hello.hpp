#pragma once

#include "binmsg/client_socket.hpp"
#include "foundation/version.hpp"

namespace qvn::simserver {

// Server side of the hello of a KRT-family server: its banner, then one of
// the two reply lines its clients send ("proto bin 0" for API level 0,
// "proto bin" for level 1), accepted with a hello message naming the
// server's version. Any other reply, such as a data-server client's, throws
// QVIOException naming it. The family has no protocol extensions, so it
// returns false.
bool sendKrtHelloMsg(binmsg::ClientSocket& session, const Version& own);

}  // namespace qvn::simserver
