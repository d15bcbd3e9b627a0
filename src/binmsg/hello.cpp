/*
 * Opens a connection with two text lines and one framed message, for both ends. On the server,
 * sendHelloMsg sends the banner, matches the client's reply, checks its version and accepts it
 * through sendHelloAccepted. On the client, respondToHelloMsg tells the server family from the
 * banner, checks the revision and only then replies; checkBinaryHelloMsg judges the framed answer.
 * Text lines leave through sendLine, which flushes at once because the peer waits for the line
 * before it goes on.
 */
#include "binmsg/hello.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "binmsg/message_format.hpp"
#include "binmsg/payload_reader.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"

namespace qvn::binmsg {
namespace {

// Both banner patterns must keep the revision as their third group, which respondToHelloMsg reads
// whichever of them matched. The tail takes whatever follows the revision, such as the notice that
// serverBanner adds.
const boost::regex kKrtBanner("qvServer V([0-9]+)\\.([0-9]+) revision ([0-9]+).*");
const boost::regex kDataServerBanner("qvDataServer V([0-9]+)\\.([0-9]+) revision ([0-9]+).*");
// Both groups are optional, so a bare "proto bin" still matches and sendHelloMsg can refuse it
// with a message about the missing revision.
const boost::regex kClientReply("proto bin(?<V> v4)?(?: r(?<R>[0-9]+))?");

const Version kDataServerMinimum(0, 0, 27000);
const Version kKrtMinimum(0, 0, 34346);
const Version kClientMinimum(0, 0, 41650);

constexpr int kExtensionsLevel = 4;
const char* const kServerNotice = "qvn binary message server";

// Keeps the last two digits and pads with a zero: 7 gives "07" and 2025 gives "25".
std::string twoDigits(std::uint64_t number) {
  const std::string digits = std::to_string(number % 100);
  return digits.size() == 1 ? "0" + digits : digits;
}

// Built on the first call and kept. Its form has to match kClientReply, by which the server side
// judges it.
const std::string& basicReply() {
  static const std::string reply =
      "proto bin r" + std::to_string(Version::current().toPacked()) + "\n";
  return reply;
}

const std::string& extensionsReply() {
  static const std::string reply =
      "proto bin v4 r" + std::to_string(Version::current().toPacked()) + "\n";
  return reply;
}

std::string serverBanner(const Version& own) {
  return "qvDataServer V" + twoDigits(own.major) + "." + twoDigits(own.minor) + " revision " +
         std::to_string(own.toRevision()) + ", " + kServerNotice + "\r\n";
}

std::string readBanner(ClientSocket& session) {
  try {
    return session.readLine();
  } catch (const threading::InterruptedException&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    BOOST_THROW_EXCEPTION(
        ApiConnectionException(std::string("No hello banner from the data server: ") + e.what()));
  }
}

// The digits come from a pattern without a length limit. A number too long for 64 bits makes
// std::stoull throw, and one above 4294967295 is refused here instead of being cut to its low
// bits.
std::uint32_t revisionOf(const std::string& digits) {
  const unsigned long long value = std::stoull(digits);
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("Revision number '" + digits +
                            "' of the data server's hello is out of range.");
  }
  return static_cast<std::uint32_t>(value);
}

void sendLine(ClientSocket& session, const std::string& line) {
  session.transfer(line.data(), line.size());
  session.flush();
}

}  // namespace

bool respondToHelloMsg(ClientSocket& session, QVAPIVersion_enum level, Version& serverVersion) {
  const std::string line = readBanner(session);
  Version minimum = kDataServerMinimum;
  boost::smatch match;
  std::string reply;
  // The match refers to characters of the line, which therefore has to live until the revision has
  // been taken from it.
  const bool krt = boost::regex_match(line, match, kKrtBanner);
  if (krt) {
    // The KRT family is spoken to at level 0 or 1 only, and each of the two has its own reply.
    if (level > 1) {
      BOOST_THROW_EXCEPTION(ApiLevelException());
    }
    reply = level == 0 ? "proto bin 0\n" : "proto bin\n";
    minimum = kKrtMinimum;
  } else if (boost::regex_match(line, match, kDataServerBanner)) {
    // Level 4 and above ask for the extensions by the "v4" in the reply; lower levels get the
    // basic protocol.
    reply = level >= kExtensionsLevel ? extensionsReply() : basicReply();
  } else {
    logging::LogRecord(logging::debug) << "Data Server hello string is not recognized: '"
                                       << boost::algorithm::trim_copy(line) << "'";
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
  // Stored before the check, so the caller's variable holds the server's version even when that
  // version is refused.
  serverVersion = Version::fromRevision(revisionOf(match[3].str()));
  if (serverVersion < minimum) {
    logging::LogRecord(logging::error) << "Data Server v" << serverVersion << " is below minimum v"
                                       << minimum << " required by API " << Version::current();
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
  // Sent last, after every check has passed, so that a refused server gets no reply.
  sendLine(session, reply);
  return krt;
}

void checkBinaryHelloMsg(const SessionRawSequence& message) {
  // What the server's version says is not needed: the banner told it.
  if (message.type() == typeCode(MessageType::helloAccepted)) {
    return;
  }
  if (message.type() != typeCode(MessageType::error)) {
    BOOST_THROW_EXCEPTION(ApiConnectionException());
  }
  const ErrorReply reply = parseErrorReply(message);
  const auto code = static_cast<QVResult_enum>(reply.code);
  // A payload of two bytes or fewer is reported by its code alone, a longer one together with the
  // text that was parsed.
  if (message.payloadLength() <= 2) {
    BOOST_THROW_EXCEPTION(ApiServerException(code));
  }
  BOOST_THROW_EXCEPTION(ApiServerException(code, reply.text.value_or("")));
}

bool sendHelloMsg(ClientSocket& session, const Version& own) {
  sendLine(session, serverBanner(own));
  const std::string line = session.readLine();
  logging::LogRecord(logging::debug)
      << "Binary protocol handshake client reply: '" << line << "', length=" << line.size();
  boost::smatch match;
  if (!boost::regex_match(line, match, kClientReply)) {
    BOOST_THROW_EXCEPTION(
        QVIOException("Unknown client reply in binary protocol handshake: " + line));
  }
  if (!match["R"].matched) {
    BOOST_THROW_EXCEPTION(QVIOException(
        "Client reply in binary protocol handshake does not contain revision number. Client is "
        "too old, min v" +
        kClientMinimum.toString() + " required."));
  }
  // The reply carries the packed form of the version, as basicReply and extensionsReply write it,
  // not the plain revision of the banner.
  const Version client = Version::fromPacked(
      static_cast<std::uint32_t>(boost::lexical_cast<std::int32_t>(match["R"].str())));
  if (client < kClientMinimum) {
    BOOST_THROW_EXCEPTION(QVIOException("Client version " + client.toString() +
                                        " is too old, min " + kClientMinimum.toString() +
                                        " required."));
  }
  // The group matches only when the client sent " v4", so its presence alone is the request for
  // extensions.
  const bool extensions = match["V"].matched;
  logging::LogRecord(logging::status) << "Client version " << client
                                      << (extensions ? ". Enabled protocol extensions for qvAPI v4+"
                                                     : ". Using basic protocol for qvAPI v1");
  sendHelloAccepted(session, own);
  return extensions;
}

void sendHelloAccepted(ClientSocket& session, const Version& own) {
  // The transfer frames the whole message buffer, so it must be empty on entry. The payload is
  // three 16-bit numbers, six bytes in all.
  std::vector<std::uint8_t>& payload = session.messageBuffer();
  appendLittleEndian(payload, static_cast<std::uint16_t>(own.major));
  appendLittleEndian(payload, static_cast<std::uint16_t>(own.minor));
  appendLittleEndian(payload, static_cast<std::uint16_t>(own.build));
  session.transfer(typeCode(MessageType::helloAccepted), 0);
  session.flush();
}

}  // namespace qvn::binmsg
