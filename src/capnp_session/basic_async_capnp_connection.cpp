/*
 * Sends requests to one kernel session and turns each reply or failure into a Hopefully. Replies
 * pass through parseResponse, which stores what a reader throws, or parseKeptResponse, which also
 * holds a small reply's call open through keeper_; returnError then converts transport failures. A
 * set first lists the settable leaves, sends one request per leaf and files the outcomes in
 * pendingSets_ or transactionSets_. A plain or synchronous set or waitAsyncSets empties
 * pendingSets_, while transactionSets_ is kept until endTransaction clears it.
 */
#include "capnp_session/basic_async_capnp_connection.hpp"

#include <boost/uuid/random_generator.hpp>

#include "capnp_session/capnp_id.hpp"
#include "capnp_session/capnp_lazy_node_event.hpp"
#include "capnp_session/capnp_value.hpp"
#include "capnp_session/subscription_server.hpp"
#include "capnp_session/value_readers.hpp"
#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn::capnp_session {
namespace {

using qvn_capnp::Session;
using kj_asio::Hopefully;

// The bits for absolute paths and leaves only, added to the caller's flags by getNodesRaw;
// kSettableLeaves is these two bits plus one more, 6 + 8 = 14.
constexpr std::uint32_t kAbsoluteLeaves = 0x6;
// Absolute, leaves only, settings only.
constexpr std::uint32_t kSettableLeaves = 14;
// Kernels of older schemas know only deprecatedSetValue.
const Version kSetValueSchema(1, 2, 0);

// Replies up to this size keep their call open until the next request.
constexpr std::uint64_t kKeptReplyWords = 1024;

// The reply read with the reader; what the reader throws is the result's
// failure. A failure of the transport passes on.
template <class T, class Reply, class Reader>
kj::Promise<utils::ts::ExceptionOr<T>> parseResponse(kj::Promise<capnp::Response<Reply>> reply,
                                                     Reader reader) {
  // The reader runs inside the try, so what it throws ends up in the result, while a rejected
  // reply skips this continuation. The lambda is mutable because a reader may move out its
  // captured state, as subscribe does with the lifetime.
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

// As parseResponse, for a request that has just been sent: the call kept
// open before it ends now, and this one is kept open once its small reply is
// in. A call given up before its reply ends at once.
template <class T, class Reply, class Reader>
kj::Promise<utils::ts::ExceptionOr<T>> parseKeptResponse(
    capnp::RemotePromise<Reply> sent, Reader reader,
    const std::shared_ptr<detail::ReplyKeeper>& keeper) {
  using Pipeline = typename Reply::Pipeline;
  // A RemotePromise is both the reply's promise and the pipeline that holds the call; they are
  // split here so that the pipeline can outlive the reply's continuation.
  auto pipeline = kj::heap<Pipeline>(kj::mv(static_cast<Pipeline&>(sent)));
  kj::Promise<capnp::Response<Reply>> reply = kj::mv(sent);
  // The new request has been sent by now, so the earlier call is let go only after its successor
  // is on its way.
  keeper->release();
  return parseResponse<T>(
      reply.then([keeper, pipeline = kj::mv(pipeline)](capnp::Response<Reply>&& response) mutable {
        // The limit of 1024 words is 8192 bytes. The pipeline of a larger reply goes with this
        // continuation, which ends its call.
        if (response.totalSize().wordCount <= kKeptReplyWords) {
          keeper->keep(kj::mv(pipeline));
        }
        return kj::mv(response);
      }),
      kj::mv(reader));
}

// A failure of the transport as ApiConnectionException in the result.
template <class T>
Hopefully<T> returnError(kj::Promise<utils::ts::ExceptionOr<T>> result) {
  // Only a rejected promise gets here; an exception already stored in the result passes through
  // with its own type.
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

using detail::MaybeSetOutcome;
using SetResult = utils::ts::ExceptionOr<SetOutcome>;

// A vector's bytes copied at the call, so that the caller's buffer may go
// before the requests are built.
struct VectorValue {
  std::vector<std::uint8_t> bytes;
  std::uint8_t elementType;
  std::size_t count;
};

// Overload resolution prefers this non-template function for a VectorValue; other value types take
// the template below.
void writeValue(const VectorValue& value, qvn_capnp::Value::Builder builder) {
  toCapnpValue(value.bytes.data(), value.elementType, value.count, builder);
}

template <class V>
void writeValue(const V& value, qvn_capnp::Value::Builder builder) {
  toCapnpValue(value, builder);
}

qvn_capnp::ReturnFromSetWhen completeWhen(SetValueMode mode) {
  // Asynchronous and transactional sets ask for the device's acknowledgement as well, though their
  // callers do not wait for it.
  return mode == SetValueMode::plain ? qvn_capnp::ReturnFromSetWhen::ASAP
                                     : qvn_capnp::ReturnFromSetWhen::DEVICE_ACK;
}

void checkMode(SetValueMode mode) {
  // Another number cast to the enum would slip through the later comparisons: pathNotFound, for
  // one, would treat 7 as transactional.
  if (static_cast<int>(mode) < 0 || static_cast<int>(mode) > 3) {
    BOOST_THROW_EXCEPTION(Exception("Unknown SetValueMode"));
  }
}

// Tags an outcome with its path so that a failure can be named later. The failure travels as a
// value inside MaybeSetOutcome, not as a rejection, so one failed set does not spoil the joining
// of the others.
kj::Promise<MaybeSetOutcome> withPath(std::string path, Hopefully<SetOutcome> outcome) {
  return outcome.then([path = std::move(path)](SetResult&& result) {
    return MaybeSetOutcome{path, kj::mv(result)};
  });
}

// Joins the outcomes in the order of the vector, which setResults relies on to find its own at the
// end. Plain promises are moved out and the vector is emptied, so their outcomes are collected
// once; forked ones only give a branch and stay for a later collect. An empty vector gives an
// empty array.
template <class P>
kj::Promise<kj::Array<MaybeSetOutcome>> collect(std::vector<P>& from) {
  auto promises = kj::heapArrayBuilder<kj::Promise<MaybeSetOutcome>>(from.size());
  for (auto& promise : from) {
    if constexpr (std::is_same_v<P, kj::ForkedPromise<MaybeSetOutcome>>) {
      promises.add(promise.addBranch());
    } else {
      promises.add(kj::mv(promise));
    }
  }
  if constexpr (!std::is_same_v<P, kj::ForkedPromise<MaybeSetOutcome>>) {
    from.clear();
  }
  return kj::joinPromises(promises.finish());
}

void logFailedSets(kj::ArrayPtr<const MaybeSetOutcome> outcomes) {
  for (const auto& entry : outcomes) {
    if (entry.outcome.exception() != nullptr) {
      logging::LogRecord(logging::error) << "Setting of path '" << entry.path << "' failed";
    }
  }
}

std::exception_ptr firstFailure(kj::ArrayPtr<const MaybeSetOutcome> outcomes) {
  for (const auto& entry : outcomes) {
    if (std::exception_ptr failure = entry.outcome.exception()) {
      return failure;
    }
  }
  return nullptr;
}

// The stored exception is rethrown to test its type, so the pointer must not be null.
bool isNotFound(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiNotFoundException&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string describeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return describeException(e);
  } catch (...) {
    return whatOf(failure);
  }
}

}  // namespace

utils::ts::ExceptionOr<void> examineTransactionOutcome(
    const std::vector<MaybeSetOutcome>& outcomes) {
  std::vector<const MaybeSetOutcome*> failed;
  for (const auto& entry : outcomes) {
    if (entry.outcome.exception() != nullptr) {
      failed.push_back(&entry);
    }
  }
  if (failed.empty()) {
    return {};
  }
  if (failed.size() == 1) {
    return failed.front()->outcome.exception();
  }
  std::string text = "Transaction failed for several paths: ";
  std::string missing;
  for (const MaybeSetOutcome* entry : failed) {
    const std::exception_ptr failure = entry->outcome.exception();
    if (isNotFound(failure)) {
      missing += (missing.empty() ? "" : ", ") + entry->path;
    } else {
      text += "\n" + describeFailure(failure);
    }
  }
  // Missing paths take precedence: if a and c are not found and b fails otherwise, the result is
  // an ApiNotFoundException for 'a, c'. Only without missing paths are the descriptions logged and
  // returned as one server error.
  if (!missing.empty()) {
    return std::make_exception_ptr(ApiNotFoundException(missing));
  }
  logging::LogRecord(logging::error) << text;
  return std::make_exception_ptr(
      ApiServerException(static_cast<QVResult_enum>(0x8000), text));
}

// The random id stands for this client as long as the connection lives; subscribe and unsubscribe
// send the same one.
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
  return returnError(parseKeptResponse<GetValuesReply>(
      request.send(), [](GetValuesReply&& reply) { return kj::mv(reply); }, keeper_));
}

Hopefully<AsyncCapnpConnection::GetValuesReply> BasicAsyncCapnpConnection::getNodesRaw(
    const std::string& pathExpression, std::uint32_t flags) {
  auto request =
      listing(session_.listNodesRequest(), pathExpression, flags | kAbsoluteLeaves, clientId_);
  // Two round trips: the paths listed first become the paths of the values request. The
  // continuation copies the session and the id, so it does not touch the connection object. An
  // empty listing still sends a request, with no paths.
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
  // The two ends of the subscription's life: the fulfiller sits in the lifetime token and the
  // promise goes to the SubscriptionServer, so destroying the token is what signals the end to the
  // server.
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
        // If this throws, the lifetime is still in the lambda and is destroyed with it, which ends
        // the forwarding to the sink.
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
  // The content of the reply is not looked at: only a failure of the transport fails the call.
  return returnError(parseResponse<void>(request.send(), [](auto&&) {}));
}

Hopefully<void> BasicAsyncCapnpConnection::disconnectDevice() {
  // returnError would keep only the description, but here the type of the failure decides, so the
  // rejection is handled directly.
  return session_.disconnectDeviceRequest().send().then(
      [](auto&&) -> utils::ts::ExceptionOr<void> { return {}; },
      [](kj::Exception&& failure) -> utils::ts::ExceptionOr<void> {
        if (failure.getType() == kj::Exception::Type::DISCONNECTED) {
          return {};
        }
        return std::make_exception_ptr(kj::mv(failure));
      });
}

template <class V>
Hopefully<SetOutcome> BasicAsyncCapnpConnection::set(const std::string& path, SetValueMode mode,
                                                     V value) {
  // An unknown mode becomes a failed result, not an exception thrown at the caller, and nothing is
  // sent.
  try {
    checkMode(mode);
  } catch (...) {
    return SetResult::fromCurrentException();
  }
  auto request = listing(session_.listNodesRequest(), path, kSettableLeaves, clientId_);
  // The continuation reaches the connection through this, which must therefore outlive the
  // promise; the value is moved into it, so the caller's own may go.
  return returnError(
             parseKeptResponse<std::vector<std::string>>(request.send(), toNodePaths, keeper_))
      .ifOk([this, path, mode, value = std::move(value)](std::vector<std::string>&& leaves) {
        // pathNotFound returns a failure for plain and synchronous sets only, so setResults is
        // reached just for the two modes that answer at once.
        if (leaves.empty()) {
          const auto missing = pathNotFound(path, mode);
          return missing.exception() != nullptr ? Hopefully<SetOutcome>(missing.exception())
                                                : setResults(mode, 0);
        }
        for (const std::string& leaf : leaves) {
          Outcome outcome = serverVersion_ < kSetValueSchema
                                ? doSendSetDeprecated(leaf, mode, value)
                                : doSendSet(leaf, mode, value);
          // Transactional outcomes are forked because waitAsyncSets may wait for them before
          // endTransaction reads them; the others are collected once.
          if (mode == SetValueMode::transactional) {
            transactionSets_.push_back(outcome.fork());
          } else {
            pendingSets_.push_back(kj::mv(outcome));
          }
        }
        // The outcomes were appended in this same continuation, so no other set's can stand behind
        // them in pendingSets_ and their count is enough to find them.
        return setResults(mode, leaves.size());
      });
}

template <class V>
BasicAsyncCapnpConnection::Outcome BasicAsyncCapnpConnection::doSendSet(const std::string& path,
                                                                       SetValueMode mode,
                                                                       const V& value) {
  auto request = session_.setValueRequest();
  request.setPath(path);
  writeValue(value, request.initValue());
  request.setCompleteWhen(completeWhen(mode));
  request.setClient(toCapnp(clientId_));
  return withPath(path, returnError(parseKeptResponse<SetOutcome>(request.send(), toSetOutcome,
                                                                  keeper_)));
}

template <class V>
BasicAsyncCapnpConnection::Outcome BasicAsyncCapnpConnection::doSendSetDeprecated(
    const std::string& path, SetValueMode mode, const V& value) {
  // This request carries no client id, and no value is read from its reply: success is an empty
  // SetOutcome, which castSetOutcomeTo turns into nullopt.
  auto request = session_.deprecatedSetValueRequest();
  request.setPath(path);
  writeValue(value, request.initValue());
  request.setCompleteWhen(completeWhen(mode));
  return withPath(path, returnError(parseResponse<SetOutcome>(
                            request.send(),
                            [](capnp::Response<Session::DeprecatedSetValueResults>&& reply) {
                              checkVoidResult(kj::mv(reply));
                              return SetOutcome();
                            })));
}

// Plain and synchronous sets collect every outstanding outcome and log the
// failed ones; only the set's own outcomes, the last `own` entries, decide
// its result. Any of them failing fails it: a refused first node of a
// wildcard must not read as success behind the last node's value.
Hopefully<SetOutcome> BasicAsyncCapnpConnection::setResults(SetValueMode mode, std::size_t own) {
  // These two modes report success without looking at the outcomes, which stay in their lists for
  // a later collector.
  if (mode == SetValueMode::asynchronous || mode == SetValueMode::transactional) {
    return SetResult(SetOutcome());
  }
  return collect(pendingSets_).then([own](kj::Array<MaybeSetOutcome>&& outcomes) -> SetResult {
    logFailedSets(outcomes.asPtr());
    // With two asynchronous outcomes still outstanding and three leaves of its own, the array has
    // five entries and the slice runs from 2 to 5. The min keeps the subtraction from wrapping
    // below zero.
    const auto mine = outcomes.slice(outcomes.size() - std::min(own, outcomes.size()),
                                     outcomes.size());
    if (std::exception_ptr failure = firstFailure(mine)) {
      return failure;
    }
    return mine.size() == 0 ? SetResult(SetOutcome()) : mine.back().outcome;
  });
}

// A plain or synchronous set fails at once, a transactional one when the
// transaction ends; an asynchronous one only logs.
utils::ts::ExceptionOr<void> BasicAsyncCapnpConnection::pathNotFound(const std::string& path,
                                                                     SetValueMode mode) {
  logging::LogRecord(logging::error) << "Path '" << path << "' not found.";
  const auto failure = std::make_exception_ptr(ApiNotFoundException(path));
  switch (mode) {
    case SetValueMode::plain:
    case SetValueMode::synchronous:
      return failure;
    case SetValueMode::asynchronous:
      return {};
    // After checkMode only transactional is left here. The failure is stored as an outcome that is
    // already resolved, so endTransaction counts it like a refused set.
    default:
      transactionSets_.push_back(kj::Promise<MaybeSetOutcome>(MaybeSetOutcome{path, failure}).fork());
      return {};
  }
}

namespace {

// An empty outcome, or a value that does not fit T's type, becomes nullopt and not a failure.
template <class T>
Hopefully<std::optional<T>> castSetOutcomeTo(Hopefully<SetOutcome> result) {
  return kj::mv(result).ifOk([](SetOutcome&& outcome) -> std::optional<T> {
    if (!outcome) {
      return std::nullopt;
    }
    if constexpr (std::is_same_v<T, std::int64_t>) {
      // A real acknowledgement is accepted for an integer and truncated towards zero: 2.9 becomes
      // 2. The other types have no such conversion.
      if (const auto* real = std::get_if<double>(&*outcome)) {
        return static_cast<std::int64_t>(*real);
      }
    }
    if (const auto* value = std::get_if<T>(&*outcome)) {
      return *value;
    }
    return std::nullopt;
  });
}

}  // namespace

Hopefully<void> BasicAsyncCapnpConnection::setStringData(const std::string& path,
                                                         const std::string& value,
                                                         SetValueMode mode) {
  return set(path, mode, value).ignoreResult();
}

Hopefully<std::optional<std::int64_t>> BasicAsyncCapnpConnection::setIntegerData(
    const std::string& path, std::int64_t value, SetValueMode mode) {
  return castSetOutcomeTo<std::int64_t>(set(path, mode, value));
}

Hopefully<std::optional<double>> BasicAsyncCapnpConnection::setDoubleData(const std::string& path,
                                                                          double value,
                                                                          SetValueMode mode) {
  return castSetOutcomeTo<double>(set(path, mode, value));
}

Hopefully<std::optional<std::complex<double>>> BasicAsyncCapnpConnection::setComplexData(
    const std::string& path, const std::complex<double>& value, SetValueMode mode) {
  return castSetOutcomeTo<std::complex<double>>(set(path, mode, value));
}

Hopefully<void> BasicAsyncCapnpConnection::setBinaryData(const std::string& path,
                                                         const std::vector<std::uint8_t>& value,
                                                         SetValueMode mode) {
  return set(path, mode, value).ignoreResult();
}

Hopefully<void> BasicAsyncCapnpConnection::setVector(const std::string& path, const void* data,
                                                     QVVectorElementType_enum elementType,
                                                     std::uint64_t elementCount,
                                                     SetValueMode mode) {
  // The protocol carries the code in one byte: a larger one would arrive as
  // another type.
  if (static_cast<std::uint32_t>(elementType) > 0xFF) {
    return utils::ts::ExceptionOr<void>(std::make_exception_ptr(QVTypeMismatchException(
        "Vector element type '" + std::to_string(static_cast<std::uint32_t>(elementType)) +
        "' does not fit in one byte.")));
  }
  const std::size_t elementSize = elementTypeSize(elementType);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Copies element count times element size bytes, for example 4 elements of 8 bytes as 32 bytes,
  // so data must point to at least that many. The check above covers the narrowing of the type to
  // one byte.
  VectorValue value{std::vector<std::uint8_t>(bytes, bytes + elementCount * elementSize),
                    static_cast<std::uint8_t>(elementType), elementCount};
  return set(path, mode, std::move(value)).ignoreResult();
}

Hopefully<void> BasicAsyncCapnpConnection::waitAsyncSets() {
  // Both lists are collected during the call, so sets sent afterwards are not waited for.
  // Collecting empties pendingSets_, so a failure logged here is not logged again by a later set.
  auto pending = collect(pendingSets_).then([](kj::Array<MaybeSetOutcome>&& outcomes) {
    logFailedSets(outcomes.asPtr());
  });
  // The transaction's outcomes stay for endTransaction, which reports them.
  return collect(transactionSets_)
      .then([pending = kj::mv(pending)](kj::Array<MaybeSetOutcome>&&) mutable {
        return kj::mv(pending);
      })
      .then([]() -> utils::ts::ExceptionOr<void> { return {}; });
}

Hopefully<bool> BasicAsyncCapnpConnection::hasTransactionSupport() {
  return utils::ts::ExceptionOr<bool>(true);
}

Hopefully<void> BasicAsyncCapnpConnection::beginTransaction() {
  // No request goes to the kernel. Leftover outcomes are kept, so the next endTransaction reports
  // them together with the new ones.
  if (!transactionSets_.empty()) {
    logging::LogRecord(logging::error) << "Previous transaction wasn't finalized!";
  }
  return utils::ts::ExceptionOr<void>();
}

Hopefully<void> BasicAsyncCapnpConnection::endTransaction() {
  // The branches must be taken before the list is cleared; they keep the forked promises alive.
  // With no sets in the transaction the joined array is empty and the result is success.
  auto outcomes = collect(transactionSets_);
  transactionSets_.clear();
  return outcomes.then([](kj::Array<MaybeSetOutcome>&& resolved) {
    return examineTransactionOutcome(
        std::vector<MaybeSetOutcome>(std::make_move_iterator(resolved.begin()),
                                     std::make_move_iterator(resolved.end())));
  });
}

}  // namespace qvn::capnp_session
