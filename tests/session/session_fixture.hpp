#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "connection_factory/brief_binmsg.hpp"
#include "session/client_session.hpp"
#include "session/forwarding_connection.hpp"
#include "session/recording_sink.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::test {

// A connected session over a binary-message connection to a simulated
// server, with a recording sink and the connection's calls noted.
struct SessionOnSimServer {
  // The server always answers: the hello limit only ends a test that
  // would hang, so it is long enough for a loaded machine or a sanitizer
  // build.
  explicit SessionOnSimServer(const simserver::SimServerOptions& options = {},
                              std::uint32_t level = 6,
                              std::chrono::milliseconds helloLimit = std::chrono::seconds(10))
      : server(options) {
    auto forwarding =
        std::make_unique<ForwardingConnection>(makeBinmsgWithHelloLimit(helloLimit));
    connection = forwarding.get();
    session = std::make_unique<ClientSession>("127.0.0.1", server.port(), std::move(forwarding),
                                              level);
    session->connect();
    session->setCommandLogSink(&sink);
  }

  // The value the server's model holds for the path.
  simserver::NodeValue modelValue(const std::string& path) {
    return server.model().read(server.model().find(path).at(0)).value;
  }

  simserver::SimServer server;
  RecordingSink sink;
  ForwardingConnection* connection = nullptr;
  std::unique_ptr<ClientSession> session;
};

}  // namespace qvn::test
