/*
 * Fills a ConnectionMakers in its member order, binmsg, broker, capnp; the set itself can be built
 * although its broker entry throws, since the exception comes when that entry is called.
 */
#include "connection_factory/library_connection_makers.hpp"

#include <memory>
#include <string>

#include "binmsg/binmsg_connection.hpp"
#include "capnp_session/capn_proto_connection.hpp"
#include "foundation/exception.hpp"

namespace qvn {
namespace {

[[noreturn]] void refuseMissingProtocol(const char* protocol) {
  BOOST_THROW_EXCEPTION(ApiConnectionException(std::string("The ") + protocol +
                                               " protocol is not available in this build."));
}

}  // namespace

ConnectionMakers libraryConnectionMakers() {
  return {[]() -> std::unique_ptr<ClientConnection> {
            return std::make_unique<binmsg::BinmsgConnection>();
          },
          [](kj::Network&, kj::Timer&) -> std::unique_ptr<AsyncClientConnection> {
            // The lambda needs no return statement after this call, because the helper is declared
            // noreturn.
            refuseMissingProtocol("broker");
          },
          capnp_session::makeCapnProtoConnection};
}

}  // namespace qvn
