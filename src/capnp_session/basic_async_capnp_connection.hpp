#pragma once

#include <boost/uuid/uuid.hpp>

#include "capnp_session/async_capnp_connection.hpp"
#include "foundation/kj_asio/garbage_collector.hpp"
#include "foundation/version.hpp"

namespace qvn::capnp_session {

// The requests of one kernel session over its Session capability. Every
// request but disconnectDevice carries this object's client id, a random
// version-4 UUID made by the constructor (which throws the generator's error
// when the system's random source fails); a new object, as after a reconnect,
// is a new client to the kernel.
class BasicAsyncCapnpConnection final : public AsyncCapnpConnection {
 public:
  BasicAsyncCapnpConnection(qvn_capnp::Session::Client session, const Version& serverVersion);
  ~BasicAsyncCapnpConnection() noexcept override {}

  kj_asio::Hopefully<std::vector<std::string>> listNodes(const std::string& pathExpression,
                                                         std::uint32_t flags) override;
  kj_asio::Hopefully<JsonString> listNodesJson(const std::string& pathExpression,
                                               std::uint32_t flags) override;
  kj_asio::Hopefully<GetValuesReply> get(const std::string& path) override;
  kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(
      const std::string& pathExpression, std::uint32_t flags) override;
  kj_asio::Hopefully<GetValuesReply> getNodesRaw(const std::string& pathExpression,
                                                 std::uint32_t flags) override;
  kj_asio::Hopefully<SubscriptionLifetime> subscribe(
      const std::string& path, Sink<qvn_capnp::AnnotatedValue::Reader>& sink) override;
  kj_asio::Hopefully<void> unsubscribe(const std::vector<std::string>& paths) override;
  kj_asio::Hopefully<void> disconnectDevice() override;

  const boost::uuids::uuid& clientId() const { return clientId_; }
  const Version& serverVersion() const { return serverVersion_; }

 private:
  boost::uuids::uuid clientId_;
  qvn_capnp::Session::Client session_;
  kj_asio::GarbageCollector garbageCollector_;
  Version serverVersion_;
};

}  // namespace qvn::capnp_session
