/*
 * Takes a new stream through the server's hello: doClientSideHandshake reads one frame of fixed
 * length, has it decoded, and runs the checks on it in a continuation. The checks return nothing
 * and refuse by throwing; the continuation turns what they throw into the exception state of its
 * result. The stream travels inside the continuation and comes back to the caller only when all
 * checks have passed. When a check fails, the server's release is compared with the client's to
 * choose the advice in the message.
 */
#include "connection/pre_capnp_handshake.hpp"

#include <cstdint>
#include <string>

#include <capnp/schema.h>

#include "capnp/hello_msg.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/read.hpp"
#include "foundation/logging/log_record.hpp"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn {
namespace {

using qvn_capnp::HelloMsg;

const char* const kUnrecognized =
    "The server cannot be recognized as a Quorvane Server. Please make sure host and port are "
    "correct.";
const char* const kSameVersionNeeded =
    "Incompatible server version. Please ensure the client and server run on the same Orvion "
    "version.";

// Parsed from the schema's own constant at the first call and kept, so a change of the schema's
// version changes the check with it.
const Version& requiredSchemaVersion() {
  static const Version required(qvn_capnp::Session::CAPABILITY_VERSION.get().cStr());
  return required;
}

const Version& clientVersion() {
  static const Version client = Version::current();
  return client;
}

// The enumerant's name in the schema; the number for a value outside it.
template <class E>
std::string nameOf(E value) {
  const auto enumerants = ::capnp::Schema::from<E>().getEnumerants();
  // The list is indexed by the enumerant's number. A peer with a newer schema may send a number
  // beyond its end, so the bound is tested first.
  const auto index = static_cast<std::uint16_t>(value);
  if (index < enumerants.size()) {
    return enumerants[index].getProto().getName().cStr();
  }
  return std::to_string(index);
}

Version schemaVersionOf(HelloMsg::Reader hello) {
  // A hello without a schema version counts as 1.0.0 and so passes only while the required major
  // number is 1.
  return hello.hasSchema() ? Version(hello.getSchema().cStr()) : Version(1, 0, 0);
}

// Unset when the server names no release or an unreadable one.
Version serverReleaseOf(HelloMsg::Reader hello) {
  return hello.hasOrvionVer() ? Version(hello.getOrvionVer().cStr()) : Version();
}

// Empty when the frame may be decoded. The size is tested first, as size() - 1 would wrap round
// for an empty frame.
std::string parseError(kj::ArrayPtr<const kj::byte> frame) {
  if (frame.size() == 0 || frame[frame.size() - 1] != 0) {
    return "The server sent a hello message without null termination. This is not accepted.";
  }
  return {};
}

}  // namespace

kj_asio::Hopefully<PreCapnpHandshake::HandShakeResult> PreCapnpHandshake::doClientSideHandshake(
    kj::Own<kj::AsyncIoStream> stream, ServerType expected) {
  using Result = utils::ts::ExceptionOr<HandShakeResult>;
  try {
    auto frame = kj::heapArray<kj::byte>(HelloMsg::FIXED_LENGTH);
    auto reading = kj_asio::read(*stream, frame);
    // Moving the stream's Own and the frame's Array hands on their pointers only, so the objects
    // given to the read keep their addresses.
    return reading.then([stream = kj::mv(stream), frame = kj::mv(frame),
                         expected](utils::ts::ExceptionOr<void>&& received) mutable -> Result {
      try {
        // Throws if the read failed, so that a frame not fully received is never parsed.
        received.get();
        auto hello = parseHelloMessage(frame);
        checkServerType(*hello, expected);
        return HandShakeResult{kj::mv(stream), schemaVersionOf(*hello)};
      } catch (...) {
        return Result::fromCurrentException();
      }
    });
  } catch (...) {
    // Reached when something throws before there is a promise, such as the allocation of the
    // frame; the caller then still finds the failure in the result.
    return Result::fromCurrentException();
  }
}

kj::Own<HelloMsg::Reader> PreCapnpHandshake::parseHelloMessage(
    kj::ArrayPtr<const kj::byte> frame) {
  std::string error = parseError(frame);
  if (error.empty()) {
    try {
      return decodeHelloMsg(frame.asChars());
    } catch (const kj::Exception& e) {
      // The decoder's description goes to the log alone; the caller gets the same kUnrecognized
      // text as for a missing NUL.
      error = e.getDescription().cStr();
    }
  }
  // The bytes are logged with an explicit length, since the NUL padding would otherwise end the
  // string early.
  logging::LogRecord(logging::debug)
      << "Failed to parse the hello message from the server. Error: " << error
      << ". Received bytes: " << std::string(frame.asChars().begin(), frame.size());
  BOOST_THROW_EXCEPTION(QVIOInternalException(kUnrecognized));
}

void PreCapnpHandshake::checkServerType(HelloMsg::Reader hello, ServerType expected) {
  // Comes first so that a server of another major version is refused with a message about
  // versions, even where its kind or protocol would not match either.
  checkServerVersion(hello, requiredSchemaVersion());
  const HelloMsg::Kind expectedKind = serverTypeToKind(expected);
  if (hello.getKind() != expectedKind) {
    logging::LogRecord(logging::debug)
        << "Connection to server failed. Unkown server type " << nameOf(hello.getKind())
        << "'. Expected: " << nameOf(expectedKind);
    BOOST_THROW_EXCEPTION(QVIOInternalException(
        "The server is not supported. This usually indicates a outdated client. Please update "
        "the client to the latest Orvion release."));
  }
  checkServerProtocol(hello);
}

void PreCapnpHandshake::checkServerVersion(HelloMsg::Reader hello, const Version& required) {
  const Version server = schemaVersionOf(hello);
  if (server.major == required.major) {
    return;
  }
  logging::LogRecord(logging::debug)
      << "Connection to server failed. Incompatible protocol version. The server schema version "
         "is '"
      << server << "' but the client is on version '" << required << "'.";
  const Version release = serverReleaseOf(hello);
  const Version& client = clientVersion();
  // The direction decides the exception type as well as the text: Exception for an older server,
  // QVIOInternalException for a newer one.
  if (server.major < required.major) {
    // With equal releases, "too old" would name the same version on both sides, so the text asks
    // for matching versions instead.
    if (release == client) {
      BOOST_THROW_EXCEPTION(Exception(kSameVersionNeeded));
    }
    BOOST_THROW_EXCEPTION(Exception("The server version is too old. The server runs on version '" +
                                    (release.isSet() ? release.toString() : "unknown") +
                                    "' but the client runs on version '" + client.toString() +
                                    "'. Please update the Orvion Software."));
  }
  // The message below has to name the server's release, so it needs one that is set and differs
  // from the client's.
  if (!release.isSet() || release == client) {
    BOOST_THROW_EXCEPTION(QVIOInternalException(kSameVersionNeeded));
  }
  BOOST_THROW_EXCEPTION(QVIOInternalException(
      "The client version is too old to connect to the data server. The client is on version " +
      client.toString() + " while the server is on version " + release.toString()));
}

void PreCapnpHandshake::checkServerProtocol(HelloMsg::Reader hello) {
  if (hello.getProtocol() == HelloMsg::Protocol::CAPNP) {
    return;
  }
  const std::string protocol = nameOf(hello.getProtocol());
  logging::LogRecord(logging::debug)
      << "Connection to server failed. Unkown protocol " << protocol << ". Expected: capnp.)";
  std::string message = "The data-server uses protocol " + protocol +
                        ", which is not supported by this client. This usually indicates an "
                        "outdated client";
  const Version release = serverReleaseOf(hello);
  // Only a known release other than the client's own is worth naming as the one to update to;
  // otherwise the advice stays general.
  if (release.isSet() && release != clientVersion()) {
    message += " (client version is " + clientVersion().toString() +
               ", while the data-server version is " + release.toString() +
               "). Please update the client to version " + release.toString() + ".";
  } else {
    message += ". Please update the client to the latest Orvion release.";
  }
  BOOST_THROW_EXCEPTION(QVIOInternalException(message));
}

// unknown is no wildcard: it matches only a hello whose kind is UNKNOWN.
HelloMsg::Kind PreCapnpHandshake::serverTypeToKind(ServerType type) {
  switch (type) {
    case ServerType::unknown:
      return HelloMsg::Kind::UNKNOWN;
    case ServerType::orchestrator:
      return HelloMsg::Kind::ORCHESTRATOR;
    case ServerType::mxr:
      return HelloMsg::Kind::MXR;
  }
  // Reached only by a number cast to ServerType that is none of its enumerators.
  BOOST_THROW_EXCEPTION(QVIOInternalException("Unrecognized server type"));
}

}  // namespace qvn
