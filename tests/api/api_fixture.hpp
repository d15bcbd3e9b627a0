#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_session.hpp"
#include "connection_factory/brief_binmsg.hpp"
#include "broker/library_connection_makers.hpp"
#include "foundation/exception.hpp"
#include "session/forwarding_connection.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::test {

// The rate of the first demodulator of the simulated server.
inline const std::string kRate = "/dev2345/demods/0/rate";

using Journal = std::vector<std::string>;

// A binary-message connection that notes its making, connects, disconnects,
// tagged gets and destruction in a journal that outlives it.
class JournalConnection final : public ForwardingConnection {
 public:
  JournalConnection(std::shared_ptr<Journal> journal, std::chrono::milliseconds helloLimit)
      : ForwardingConnection(makeBinmsgWithHelloLimit(helloLimit)), journal_(std::move(journal)) {
    journal_->push_back("made");
  }
  ~JournalConnection() override { journal_->push_back("destroyed"); }

  void connect(const std::string& host, std::uint16_t port, QVAPIVersion_enum level) override {
    journal_->push_back("connect");
    ForwardingConnection::connect(host, port, level);
  }
  void disconnect() override {
    journal_->push_back("disconnect");
    ForwardingConnection::disconnect();
  }
  std::int64_t getIntegerData(const NodePath& path) override {
    if (revision && path.str() == "/qv/about/revision") {
      return *revision;
    }
    return ForwardingConnection::getIntegerData(path);
  }
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override {
    journal_->push_back("asyncGet " + path.str() + " " + std::to_string(tag));
    return ForwardingConnection::asyncGetValueAsPollData(path, tag);
  }

  // Answers the server's revision node when set.
  std::optional<std::int64_t> revision;

 private:
  std::shared_ptr<Journal> journal_;
};

// An API session whose binary-message connections are journal connections
// (the other protocols are the library's); the latest one made stays
// reachable while the session holds it.
struct ApiOnSimServer {
  // Without a broker, its maker refuses with "No broker in this test."
  explicit ApiOnSimServer(const simserver::SimServerOptions& options = {}, bool broker = true)
      : server(options), api(makers(broker)) {}

  ConnectionMakers makers(bool broker = true) {
    ConnectionMakers makers = libraryConnectionMakers();
    if (!broker) {
      makers.broker = [](kj::Network&, kj::Timer&) -> std::unique_ptr<AsyncClientConnection> {
        BOOST_THROW_EXCEPTION(ApiConnectionException("No broker in this test."));
      };
    }
    makers.binmsg = [this]() -> std::unique_ptr<ClientConnection> {
      auto connection = std::make_unique<JournalConnection>(journal, helloLimit);
      connection->revision = revision;
      latest = connection.get();
      return connection;
    };
    return makers;
  }
  // Connects and forgets the calls of the connect and the revision check.
  void connect(QVAPIVersion_enum level = QV_API_LEVEL_6) {
    api.connect("127.0.0.1", server.port(), level, "");
    latest->calls.clear();
  }

  simserver::SimServer server;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  JournalConnection* latest = nullptr;
  // What the server's revision node answers; the server's own when empty.
  std::optional<std::int64_t> revision;
  // Generous, as the server always answers; tests of a silent server
  // shorten it so that the attempt fails soon.
  std::chrono::milliseconds helloLimit{std::chrono::seconds(10)};
  ApiSession api;
};

}  // namespace qvn::test
