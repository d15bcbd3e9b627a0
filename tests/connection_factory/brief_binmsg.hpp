#pragma once

#include <chrono>
#include <memory>

#include "binmsg/binmsg_connection.hpp"

namespace qvn::test {

// The real binary-message connection, waiting at most helloLimit for each
// line of a peer's hello.
inline std::unique_ptr<ClientConnection> makeBinmsgWithHelloLimit(
    std::chrono::milliseconds helloLimit) {
  binmsg::BinmsgTimeLimits limits;
  limits.reply = std::chrono::milliseconds(2000);
  binmsg::SessionLimits session;
  session.lineTimeout = helloLimit;
  return std::make_unique<binmsg::BinmsgConnection>(limits, &TimeTracker::steadyNanoseconds,
                                                    session);
}

// Waiting only briefly, so that a peer that never sends a hello fails the
// attempt soon. Tests whose peer always answers should wait longer: under
// load a hello can take more than 100 ms.
inline std::unique_ptr<ClientConnection> makeBriefBinmsg() {
  return makeBinmsgWithHelloLimit(std::chrono::milliseconds(100));
}

// For a peer that always answers, such as the simulated server: the limit
// only ends a test that would hang.
inline std::unique_ptr<ClientConnection> makePatientBinmsg() {
  return makeBinmsgWithHelloLimit(std::chrono::seconds(10));
}

}  // namespace qvn::test
