#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection_factory/client_connection_factory.hpp"
#include "support/connection_fakes.hpp"

namespace qvn::test {

// Makes fake blocking connections, one script per kind, and notes what it
// was asked for; its clones share scripts and notes. The binary-message
// connections can be real ones instead.
class ScriptedFactory final : public ClientConnectionFactory {
 public:
  struct Scripts {
    std::shared_ptr<FakeScript> binmsg = std::make_shared<FakeScript>();
    std::shared_ptr<FakeScript> broker = std::make_shared<FakeScript>();
    // Thrown instead of making the next broker connection, when set.
    std::function<void()> brokerRefusal;
    // Makes the binary-message connections in place of the fake, when set.
    std::function<std::unique_ptr<ClientConnection>()> binmsgMaker;
    std::vector<std::string> notes;
  };

  explicit ScriptedFactory(std::shared_ptr<Scripts> scripts) : scripts_(std::move(scripts)) {}

  std::unique_ptr<ClientConnectionFactory> clone() const override {
    scripts_->notes.push_back("clone factory");
    return std::make_unique<ScriptedFactory>(scripts_);
  }
  std::unique_ptr<ClientConnection> makeClientConnection(qvn_capnp::ClientWireProtocol) override {
    scripts_->notes.push_back("make by wire protocol");
    return nullptr;
  }
  std::unique_ptr<ClientConnection> makeClientConnection(ServerKind kind) override {
    const bool broker = kind == ServerKind::broker;
    scripts_->notes.push_back(broker ? "make broker" : "make binmsg");
    if (broker && scripts_->brokerRefusal) {
      scripts_->brokerRefusal();
    }
    if (!broker && scripts_->binmsgMaker) {
      return scripts_->binmsgMaker();
    }
    return std::make_unique<FakeBlockingConnection>(broker ? scripts_->broker : scripts_->binmsg);
  }

 private:
  std::shared_ptr<Scripts> scripts_;
};

}  // namespace qvn::test
