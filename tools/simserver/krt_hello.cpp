/*
 * Runs the KRT greeting in a fixed order: banner out, one client line in, then either the
 * accepting hello message or an exception.
 */
#include "simserver/krt_hello.hpp"

#include <string>

#include "binmsg/hello.hpp"
#include "foundation/exception.hpp"

namespace qvn::simserver {
namespace {

const char* const kNotice = "qvn simulated instrument server";

void sendLine(binmsg::ClientSocket& session, const std::string& line) {
  session.transfer(line.data(), line.size());
  // sendKrtHelloMsg waits for the client's line next, so a banner left in a buffer could keep both
  // sides waiting.
  session.flush();
}

}  // namespace

bool sendKrtHelloMsg(binmsg::ClientSocket& session, const Version& own) {
  sendLine(session, "qvServer V" + std::to_string(own.major) + "." + std::to_string(own.minor) +
                        " revision " + std::to_string(own.toRevision()) + ", " + kNotice + "\r\n");
  const std::string line = session.readLine();
  // The comparison is exact, so a line with trailing blanks is refused too.
  if (line != "proto bin 0" && line != "proto bin") {
    BOOST_THROW_EXCEPTION(QVIOException("Client reply '" + line +
                                        "' asks for an API level this server does not have; it "
                                        "takes 'proto bin 0' or 'proto bin'."));
  }
  binmsg::sendHelloAccepted(session, own);
  return false;
}

}  // namespace qvn::simserver
