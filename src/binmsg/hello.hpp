#pragma once

#include "binmsg/client_socket.hpp"
#include "binmsg/session_raw_sequence.hpp"
#include "foundation/version.hpp"
#include "qvn/qv_types.h"

// The two text lines and the framed answer that open a binary-message
// connection: the server's banner, the client's reply naming the protocol
// variant, then the server's hello message or error.

namespace qvn::binmsg {

// Client side: reads and checks the banner, answers it and stores the
// server's version. Returns whether the server is of the KRT family. A banner
// that cannot be read (peer closed, no line feed within the line limits)
// throws ApiConnectionException; nothing is sent when the banner is refused.
bool respondToHelloMsg(ClientSocket& session, QVAPIVersion_enum level, Version& serverVersion);

// Client side: returns when the framed answer accepts the hello; an error
// answer throws ApiServerException, any other message ApiConnectionException.
void checkBinaryHelloMsg(const SessionRawSequence& message);

// Server side: sends the banner, checks the client's reply and accepts it
// with a hello message, both naming the server's own version. Returns whether
// the client asked for the protocol extensions. A refused reply throws
// QVIOException.
bool sendHelloMsg(ClientSocket& session, const Version& own = Version::current());
// Server side: the hello message that accepts a client's reply.
void sendHelloAccepted(ClientSocket& session, const Version& own);

}  // namespace qvn::binmsg
