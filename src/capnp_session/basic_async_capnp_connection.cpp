#include "capnp_session/basic_async_capnp_connection.hpp"

#include <boost/uuid/random_generator.hpp>

#include "capnp_session/capnp_id.hpp"
#include "capnp_session/capnp_lazy_node_event.hpp"
#include "capnp_session/subscription_server.hpp"
#include "capnp_session/value_readers.hpp"
#include "foundation/exception.hpp"

namespace qvn::capnp_session {
namespace {

using qvn_capnp::Session;
using kj_asio::Hopefully;

constexpr std::uint32_t kAbsoluteLeaves = 0x6;

// The reply read with the reader; what the reader throws is the result's
// failure. A failure of the transport passes on.
template <class T, class Reply, class Reader>
kj::Promise<utils::ts::ExceptionOr<T>> parseResponse(capnp::RemotePromise<Reply> reply,
                                                     Reader reader) {
  return reply.then(
      [reader = kj::mv(reader)](capnp::Response<Reply>&& response) mutable
      -> utils::ts::ExceptionOr<T> {
        try {
          if constexpr (std::is_void_v<T>) {
            reader(kj::mv(response));
            return {};
          } else {
            return reader(kj::mv(response));
          }
        } catch (...) {
          return utils::ts::ExceptionOr<T>::fromCurrentException();
        }
      });
}

// A failure of the transport as ApiConnectionException in the result.
template <class T>
Hopefully<T> returnError(kj::Promise<utils::ts::ExceptionOr<T>> result) {
  return result.catch_([](kj::Exception&& failure) -> utils::ts::ExceptionOr<T> {
    return std::make_exception_ptr(ApiConnectionException(failure.getDescription().cStr()));
  });
}

template <class Request>
Request listing(Request request, const std::string& pathExpression, std::uint32_t flags,
                const boost::uuids::uuid& client) {
  request.setPathExpression(pathExpression);
  request.setFlags(flags);
  request.setClient(toCapnp(client));
  return request;
}

}  // namespace

BasicAsyncCapnpConnection::BasicAsyncCapnpConnection(Session::Client session,
                                                     const Version& serverVersion)
    : clientId_(boost::uuids::random_generator()()),
      session_(kj::mv(session)),
      serverVersion_(serverVersion) {}

Hopefully<std::vector<std::string>> BasicAsyncCapnpConnection::listNodes(
    const std::string& pathExpression, std::uint32_t flags) {
  auto request = listing(session_.listNodesRequest(), pathExpression, flags, clientId_);
  return returnError(parseResponse<std::vector<std::string>>(request.send(), toNodePaths));
}

Hopefully<JsonString> BasicAsyncCapnpConnection::listNodesJson(const std::string& pathExpression,
                                                               std::uint32_t flags) {
  auto request = listing(session_.listNodesJsonRequest(), pathExpression, flags, clientId_);
  return returnError(parseResponse<JsonString>(
      request.send(), [](capnp::Response<Session::ListNodesJsonResults>&& reply) {
        return JsonString(toNodeProps(kj::mv(reply)));
      }));
}

Hopefully<AsyncCapnpConnection::GetValuesReply> BasicAsyncCapnpConnection::get(
    const std::string& path) {
  auto request = session_.getValuesRequest();
  request.initPaths(1).set(0, path);
  request.setClient(toCapnp(clientId_));
  return returnError(parseResponse<GetValuesReply>(
      request.send(), [](GetValuesReply&& reply) { return kj::mv(reply); }));
}

Hopefully<AsyncCapnpConnection::GetValuesReply> BasicAsyncCapnpConnection::getNodesRaw(
    const std::string& pathExpression, std::uint32_t flags) {
  auto request =
      listing(session_.listNodesRequest(), pathExpression, flags | kAbsoluteLeaves, clientId_);
  auto read = request.send().then(
      [session = session_, client = clientId_](
          capnp::Response<Session::ListNodesResults>&& listed) mutable {
        auto values = session.getValuesRequest();
        values.setPaths(listed.getPaths());
        values.setClient(toCapnp(client));
        return values.send().then(
            [](GetValuesReply&& reply) -> utils::ts::ExceptionOr<GetValuesReply> {
              return kj::mv(reply);
            });
      });
  return returnError<GetValuesReply>(kj::mv(read));
}

Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> BasicAsyncCapnpConnection::getNodes(
    const std::string& pathExpression, std::uint32_t flags) {
  return getNodesRaw(pathExpression, flags)
      .ifOk([collector = garbageCollector_](GetValuesReply&& reply) mutable {
        return toLazyNodeEvents(collector, kj::mv(reply));
      });
}

Hopefully<SubscriptionLifetime> BasicAsyncCapnpConnection::subscribe(
    const std::string& path, Sink<qvn_capnp::AnnotatedValue::Reader>& sink) {
  auto end = kj::newPromiseAndFulfiller<void>();
  // Made first, so that a failed request ends the server's forwarding too.
  SubscriptionLifetime lifetime(kj::mv(end.fulfiller));
  auto request = session_.subscribeRequest();
  auto subscription = request.initSubscription();
  subscription.setPath(path);
  subscription.setStreamingHandle(kj::heap<SubscriptionServer>(path, sink, kj::mv(end.promise)));
  subscription.setSubscriberId(toCapnp(clientId_));
  return returnError(parseResponse<SubscriptionLifetime>(
      request.send(), [lifetime = kj::mv(lifetime)](
                          capnp::Response<Session::SubscribeResults>&& reply) mutable {
        checkVoidResult(kj::mv(reply));
        return kj::mv(lifetime);
      }));
}

Hopefully<void> BasicAsyncCapnpConnection::unsubscribe(const std::vector<std::string>& paths) {
  auto request = session_.unsubscribeRequest();
  request.setSubscriberId(toCapnp(clientId_));
  auto list = request.initPaths(static_cast<capnp::uint>(paths.size()));
  for (capnp::uint i = 0; i < list.size(); ++i) {
    list.set(i, paths[i]);
  }
  return returnError(parseResponse<void>(request.send(), [](auto&&) {}));
}

Hopefully<void> BasicAsyncCapnpConnection::disconnectDevice() {
  return session_.disconnectDeviceRequest().send().then(
      [](auto&&) -> utils::ts::ExceptionOr<void> { return {}; },
      [](kj::Exception&& failure) -> utils::ts::ExceptionOr<void> {
        if (failure.getType() == kj::Exception::Type::DISCONNECTED) {
          return {};
        }
        return std::make_exception_ptr(kj::mv(failure));
      });
}

}  // namespace qvn::capnp_session
