#pragma once

#include <chrono>
#include <memory>

#include "binmsg/binmsg_connection.hpp"

namespace qvn::test {

// The real binary-message connection, waiting only briefly for a peer's
// hello, so that a peer that never sends one fails the attempt soon.
inline std::unique_ptr<ClientConnection> makeBriefBinmsg() {
  binmsg::BinmsgTimeLimits limits;
  limits.reply = std::chrono::milliseconds(2000);
  binmsg::SessionLimits session;
  session.lineTimeout = std::chrono::milliseconds(100);
  return std::make_unique<binmsg::BinmsgConnection>(limits, &TimeTracker::steadyNanoseconds,
                                                    session);
}

}  // namespace qvn::test
