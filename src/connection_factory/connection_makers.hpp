#pragma once

#include <functional>
#include <memory>

#include "capnp/sink.hpp"
#include "connection/async_client_connection.hpp"
#include "connection/client_connection.hpp"
#include "qvn/session/session_protocol.capnp.h"

namespace kj {
class Network;
class Timer;
}  // namespace kj

namespace qvn {

// How the factories make each protocol's unconnected connection. The
// asynchronous ones are made for the event loop whose network and timer they
// get, and used on that loop only.
struct ConnectionMakers {
  std::function<std::unique_ptr<ClientConnection>()> binmsg;
  std::function<std::unique_ptr<AsyncClientConnection>(kj::Network&, kj::Timer&)> broker;
  std::function<std::unique_ptr<AsyncClientConnection>(
      kj::Network&, kj::Timer&, Sink<qvn_capnp::AnnotatedValue::Reader>&)>
      capnp;
};

}  // namespace qvn
