/*
 * Answers a client's requests on one connection out of the shared DeviceModel and pushes the
 * values it subscribed to. A handler first records the request on the link as it arrived, then
 * gives link_->answer one lambda that does the work and one that reports a failure, so bad input
 * is raised as ModelError inside the first. Subscribe and unsubscribe edit subscriptions_, which a
 * repeating timer task, the pump, walks to send what has fallen due. A push goes through
 * fillBatch, which takes the due samples or the changed value, and then applyPushFault, which
 * spoils the batch if a fault is set. The fault switches live on the link and are read at the
 * moment of use, so changing them affects a running session.
 */
#include "simserver/capnp_session.hpp"

#include <algorithm>

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/logging/log_record.hpp"
#include "paths/path_helpers.hpp"
#include "simserver/capnp_values.hpp"
#include "simserver/sample_schedule.hpp"

namespace qvn::simserver {
namespace {

constexpr const char* kCapabilityVersion = "1.4.0";
// The relative path whose read tells when the earlier requests are applied.
constexpr const char* kSyncPath = "raw/stats/sync";
// A subscription's pushes: demodulator samples in vectors of this many, at
// most the second number per batch; counter and trigger samples one value
// each, at most the third number per batch.
constexpr std::size_t kSamplesPerVector = 8192;
constexpr std::size_t kSamplesPerBatch = 8 * kSamplesPerVector;
constexpr std::size_t kPulsesPerBatch = 1024;
// How often the pushes look for due values.
constexpr auto kPumpInterval = 1 * kj::MILLISECONDS;
// One byte more than an event holds of a string.
constexpr std::size_t kLongString = 4194288;

// Takes the part between an optional leading slash and the next one: "/dev8/demods/0" starts at 1,
// finds the slash at 5 and gives "dev8". Without a further slash, find gives npos and substr runs
// to the end; an empty path gives an empty level.
std::string firstLevel(const std::string& path) {
  const std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  return path.substr(start, path.find('/', start) - start);
}

std::string text(capnp::Text::Reader reader) { return std::string(reader.cStr(), reader.size()); }

std::vector<std::string> texts(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> result;
  for (const auto entry : list) {
    result.push_back(text(entry));
  }
  return result;
}

std::string bytes(capnp::Data::Reader data) { return std::string(data.begin(), data.end()); }

std::string notFound(const std::string& path) { return "Node '" + path + "' not found."; }

// An empty id is the schema's default; clients send 16 bytes.
std::string clientId(capnp::Data::Reader client) {
  if (client.size() != 0 && client.size() != 16) {
    throw ModelError(result::invalidArgument,
                     "Client id of '" + std::to_string(client.size()) +
                         "' bytes is not valid; 16 bytes are expected.");
  }
  return std::string(client.begin(), client.end());
}

// Selecting err replaces an ok that was already begun in the same result, so a handler may fail
// halfway through filling its answer. A template because the handlers pass builders of different
// result types.
template <class ResultBuilder>
void setResultError(ResultBuilder result, std::uint32_t code, const std::string& message) {
  auto error = result.initErr();
  error.setCode(code);
  error.setMessage(message);
}

}  // namespace

// Once the promise has been fulfilled nothing is waiting any more, so closing again has no effect.
void CapnpLink::close() {
  if (closer_->isWaiting()) {
    closer_->fulfill();
  }
}

// The switches are stored before the hook runs, because the session's hook decides from the stored
// skipSamples whether the pump has to start. The hook is empty while no session is attached.
void CapnpLink::setFaults(const CapnpFaults& switches) {
  faults = switches;
  if (onFaults) {
    onFaults();
  }
}

// Keeps the newest kKeptRequests entries and drops the oldest. Entries are added one at a time, so
// testing for equality is enough to hold the bound.
void CapnpLink::record(SessionRequest request) {
  if (requests.size() == kKeptRequests) {
    requests.pop_front();
  }
  requests.push_back(std::move(request));
}

// Compares the path as the client wrote it, not the node it resolves to. Only that path is
// lower-cased, so an entry of refusedPaths has to be in lower case to match.
void CapnpLink::checkRefused(const std::string& path) const {
  const auto& refused = faults.refusedPaths;
  if (std::find(refused.begin(), refused.end(), boost::algorithm::to_lower_copy(path)) != refused.end()) {
    throw ModelError(static_cast<std::uint16_t>(faults.errorCode), faults.errorText);
  }
}

// One node subscribed by one client id. Shared ownership lets the continuation of a push in flight
// still use the entry after end() has taken it out of subscriptions_.
struct SessionServer::Subscription {
  NodeId id;
  std::string path;
  std::string client;
  qvn_capnp::StreamingHandle::Client handle;
  SampleSchedule schedule;
  // The change stamp of the last value pushed, for nodes that push on change rather than by sample
  // rate; sampled nodes go by the schedule instead.
  std::uint64_t seenChange;
  bool inFlight = false;
  // Tells a continuation that still holds the entry not to push again.
  bool ended = false;
};

// Receives what escapes the handlers in push(). An exception thrown while the success continuation
// fills the next batch comes here, since the failure handler given to the same then() does not see
// it.
class SessionServer::ErrorLog final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&& exception) override {
    logging::LogRecord(logging::debug)
        << "Simulated kernel task failed: " << exception.getDescription().cStr();
  }
};

// The task set keeps a reference to the error log, which therefore has to exist first and live
// longer. The pump is woken at the end because the link may already carry a skipSamples switch
// from before the session.
SessionServer::SessionServer(DeviceModel& model, kj::Timer& timer, const KernelSetup& kernel,
                             kj::Own<CapnpLink> link)
    : model_(model),
      client_(model.newClient()),
      timer_(timer),
      kernel_(kernel),
      levels_(kernel.devices),
      link_(kj::mv(link)),
      errorLog_(kj::heap<ErrorLog>()),
      pushes_(*errorLog_),
      pumping_(nullptr) {
  if (kernel_.main) {
    levels_.push_back("qv");
  }
  link_->onFaults = [this] { wakePump(); };
  wakePump();
}

// The hook captures this, so it is cleared lest a later setFaults on the link call into a
// destroyed session. The model is then told that the client number taken in the constructor is
// gone.
SessionServer::~SessionServer() {
  link_->onFaults = nullptr;
  model_.clientGone(client_);
}

// A node belongs to this kernel when the first level of its path is one of the kernel's devices,
// or "qv" on the main kernel. Passed as a filter to the model, this makes the nodes of other
// kernels look as if they did not exist.
bool SessionServer::serves(NodeId id) const {
  return std::find(levels_.begin(), levels_.end(), firstLevel(model_.path(id))) != levels_.end();
}

// Resolves a path that must mean a single node: no match is reported as notFound, several as
// invalidArgument. Reads and writes rely on it, while subscribe and unsubscribe accept paths that
// match many nodes.
NodeId SessionServer::onlyLeaf(const std::string& path) const {
  const std::vector<NodeId> ids = model_.find(path, [this](NodeId id) { return serves(id); });
  if (ids.empty()) {
    throw ModelError(result::notFound, notFound(path));
  }
  if (ids.size() > 1) {
    throw ModelError(result::invalidArgument, "Path '" + path + "' names more than one node.");
  }
  return ids.front();
}

// Both parts count: two client ids on one connection may each subscribe to the same node and then
// get separate pushes.
bool SessionServer::isSubscribed(const std::string& client, NodeId id) const {
  return std::any_of(subscriptions_.begin(), subscriptions_.end(), [&](const auto& subscription) {
    return subscription->id == id && subscription->client == client;
  });
}

kj::Promise<void> SessionServer::getCapabilityVersion(GetCapabilityVersionContext context) {
  return link_->answer(
      timer_, [context]() mutable { context.getResults().setVersion(kCapabilityVersion); },
      failCall);
}

kj::Promise<void> SessionServer::listNodes(ListNodesContext context) {
  const auto received = context.getParams();
  // The raw client bytes are recorded before clientId checks their length, so a request that is
  // then refused still shows up in the record.
  link_->record({"listNodes", text(received.getPathExpression()), received.getFlags(),
                             {}, false, bytes(received.getClient())});
  return link_->answer(
      timer_,
      [this, context]() mutable {
        const auto params = context.getParams();
        const std::string client = clientId(params.getClient());
        const std::string expression = text(params.getPathExpression());
        // A device's sync node is no node of the tree, yet reads of it list it.
        const std::vector<std::string> sync = syncDevices(expression);
        // The second test matters for a kernel with a single device: there the relative path
        // yields one device as well, but it has to go through the model's listing like any other
        // expression.
        const std::vector<std::string> names =
            sync.size() == 1 && expression != kSyncPath
                ? std::vector<std::string>{"/" + sync.front() + "/" + kSyncPath}
                : model_.list(
                      expression, params.getFlags(),
                      [&](NodeId id) { return isSubscribed(client, id); },
                      [this](NodeId id) { return serves(id); });
        auto paths = context.getResults().initPaths(static_cast<unsigned>(names.size()));
        for (unsigned i = 0; i < names.size(); ++i) {
          paths.set(i, names[i]);
        }
      },
      failCall);
}

kj::Promise<void> SessionServer::listNodesJson(ListNodesJsonContext context) {
  const auto received = context.getParams();
  link_->record({"listNodesJson", text(received.getPathExpression()),
                             received.getFlags(), {}, false, bytes(received.getClient())});
  return link_->answer(
      timer_,
      [this, context]() mutable {
        const auto params = context.getParams();
        const std::string client = clientId(params.getClient());
        // Whatever flags the client sends, the listing is widened to absolute paths of leaves at
        // every depth, since describe is given leaves. The client's other flags still apply.
        const std::vector<NodeId> leaves = model_.listLeaves(
            text(params.getPathExpression()),
            params.getFlags() | list_flags::recursive | list_flags::absolute |
                list_flags::leavesOnly,
            [&](NodeId id) { return isSubscribed(client, id); },
            [this](NodeId id) { return serves(id); });
        context.getResults().setNodeProps(model_.describe(leaves));
      },
      failCall);
}

// Fills in path, time and value of a node as of now, for reads and for pushes on change. Sample
// nodes answer with the latest point of their sample grid: with now at 1000 and 300 ticks per
// sample, 1000 / 300 * 300 gives the stamp 900. ticksPerSample must not be zero.
void SessionServer::readInto(NodeId id, qvn_capnp::AnnotatedValue::Builder out) {
  const std::uint64_t now = model_.now(id);
  out.getMetadata().setPath(model_.path(id));
  switch (model_.kind(id)) {
    case NodeKind::demodSample: {
      const DemodState state = model_.demodState(id);
      QVDemodSample sample;
      const std::uint64_t stamp = now / state.ticksPerSample * state.ticksPerSample;
      model_.makeDemodSamples(state, stamp, &sample, 1);
      out.getMetadata().setTimestamp(stamp);
      return toDemodVector(&sample, 1, demodVectorSpacing(state), out.initValue());
    }
    case NodeKind::counterSample: {
      const PulseState state = model_.pulseState(id);
      QVCounterSample sample;
      DeviceModel::makeCounterSamples(state, now / state.ticksPerSample * state.ticksPerSample,
                                      &sample, 1);
      out.getMetadata().setTimestamp(sample.timestamp);
      return toCapnpValue(sample, out.initValue());
    }
    case NodeKind::triggerSample: {
      const PulseState state = model_.pulseState(id);
      QVTriggerSample sample;
      DeviceModel::makeTriggerSamples(state, now / state.ticksPerSample * state.ticksPerSample,
                                      &sample, 1);
      out.getMetadata().setTimestamp(sample.timestamp);
      return toCapnpValue(sample, out.initValue());
    }
    // These kinds are answered with a none value at the current time instead of an error, so the
    // entry still counts as a successful read.
    case NodeKind::auxinSample:
    case NodeKind::pidError:
    case NodeKind::impedanceSample:
    case NodeKind::scopeWave:
      out.getMetadata().setTimestamp(now);
      out.initValue().initNone();
      return;
    default: {
      const Reading reading = model_.read(id);
      out.getMetadata().setTimestamp(reading.timestamp);
      toCapnpValue(reading.value, out.initValue());
    }
  }
}

// The devices whose sync stamps a read asks for: every device of the kernel
// for the relative path, the one device of its own path ("/dev8/raw/stats/sync",
// any letter case); none for other paths.
std::vector<std::string> SessionServer::syncDevices(const std::string& path) const {
  // The relative path is compared as written; letter case is ignored only for the form with a
  // device. "/DEV8/raw/stats/SYNC" is lowered and then matches the device "dev8", which requires
  // lower-case names in kernel_.devices.
  if (path == kSyncPath) {
    return kernel_.devices;
  }
  const std::string lower = boost::algorithm::to_lower_copy(path);
  for (const std::string& device : kernel_.devices) {
    if (lower == "/" + device + "/" + kSyncPath) {
      return {device};
    }
  }
  return {};
}

// One value per device asked for, stamped now in the device's own ticks (its
// samples' time base): every earlier request of the session has been applied
// by the time this one is answered.
void SessionServer::answerSync(GetValuesContext& context, const std::vector<std::string>& devices) {
  // The number of results follows the devices, not the paths: one relative path on a kernel with
  // three devices gives three results. Timestamp and value of an entry come from the same reading
  // of the clock and are equal.
  auto results = context.getResults().initResult(static_cast<unsigned>(devices.size()));
  for (unsigned i = 0; i < devices.size(); ++i) {
    const std::uint64_t now = model_.deviceNow(devices[i]);
    auto value = results[i].initOk();
    value.getMetadata().setTimestamp(now);
    value.getMetadata().setPath("/" + devices[i] + "/" + kSyncPath);
    value.initValue().setInt64(static_cast<std::int64_t>(now));
  }
}

kj::Promise<void> SessionServer::getValues(GetValuesContext context) {
  const auto received = context.getParams();
  link_->record({"getValues", "", 0, texts(received.getPaths()), received.hasPaths(),
                             bytes(received.getClient())});
  return link_->answer(
      timer_,
      [this, context]() mutable {
        const auto params = context.getParams();
        // Called only for its length check; a read does not depend on who asks.
        clientId(params.getClient());
        const auto paths = params.getPaths();
        // The sync path is recognised only when it is the single path of the request. In a longer
        // list it is looked up as an ordinary node.
        if (paths.size() == 1) {
          const auto devices = syncDevices(text(paths[0]));
          if (!devices.empty()) {
            return answerSync(context, devices);
          }
        }
        auto results = context.getResults().initResult(paths.size());
        for (unsigned i = 0; i < paths.size(); ++i) {
          const std::string path = text(paths[i]);
          // A failing path becomes an error in its own slot and the loop goes on, so result i
          // belongs to path i whatever happens to the others.
          try {
            const NodeId id = onlyLeaf(path);
            if (!model_.readable(id)) {
              throw ModelError(result::writeOnly, "Node '" + path + "' is write-only.");
            }
            readInto(id, results[i].initOk());
          } catch (const ModelError& e) {
            setResultError(results[i], e.code, e.what());
          }
        }
      },
      [context](std::uint32_t code, const std::string& message) mutable {
        const auto paths = context.getParams().getPaths();
        // At least one result is made, so the error has a place to go even when the request named
        // no path.
        auto results = context.getResults().initResult(std::max(paths.size(), 1u));
        for (auto entry : results) {
          setResultError(entry, code, message);
        }
      });
}

// The refusal comes before the lookup, so a refused path gives the scripted error even if it names
// no node. The path and timestamp handed back are the model's, read after the write; if anything
// throws, the outputs are not to be used.
NodeValue SessionServer::write(const std::string& path, qvn_capnp::Value::Reader value,
                               std::string& nodePath, std::uint64_t& timestamp) {
  link_->checkRefused(path);
  const NodeId id = onlyLeaf(path);
  NodeValue taken = model_.write(id, fromCapnpValue(value, path), client_);
  nodePath = model_.path(id);
  timestamp = model_.read(id).timestamp;
  return taken;
}

// Sets are applied as they arrive, so the answer for asap and for
// deviceAck is the same: the value the node took.
kj::Promise<void> SessionServer::setValue(SetValueContext context) {
  const auto received = context.getParams();
  link_->record({"setValue", "", 0, {text(received.getPath())}, true,
                             bytes(received.getClient())});
  return link_->answer(
      timer_,
      [this, context]() mutable {
        const auto params = context.getParams();
        clientId(params.getClient());
        std::string path;
        std::uint64_t timestamp = 0;
        const NodeValue taken = write(text(params.getPath()), params.getValue(), path, timestamp);
        auto value = context.getResults().initResult().initOk();
        value.getMetadata().setPath(path);
        value.getMetadata().setTimestamp(timestamp);
        // Replaces only the acknowledged value. By now the node has taken the value that was sent,
        // and a later read shows that one.
        if (link_->faults.setAcknowledgement) {
          value.initValue().setDouble(*link_->faults.setAcknowledgement);
        } else {
          toCapnpValue(taken, value.initValue());
        }
      },
      [context](std::uint32_t code, const std::string& message) mutable {
        setResultError(context.getResults().initResult(), code, message);
      });
}

// Carries no client id, so there is no length check here, and the answer is a bare ok without the
// value the node took.
kj::Promise<void> SessionServer::deprecatedSetValue(DeprecatedSetValueContext context) {
  link_->record(
      {"deprecatedSetValue", "", 0, {text(context.getParams().getPath())}, true, {}});
  return link_->answer(
      timer_,
      [this, context]() mutable {
        const auto params = context.getParams();
        std::string path;
        std::uint64_t timestamp = 0;
        write(text(params.getPath()), params.getValue(), path, timestamp);
        context.getResults().initResult().initOk();
      },
      [context](std::uint32_t code, const std::string& message) mutable {
        setResultError(context.getResults().initResult(), code, message);
      });
}

kj::Promise<void> SessionServer::subscribe(SubscribeContext context) {
  const auto received = context.getParams().getSubscription();
  link_->record({"subscribe", "", 0, {text(received.getPath())}, true,
                             bytes(received.getSubscriberId())});
  return link_->answer(
      timer_,
      [this, context]() mutable {
        const auto subscription = context.getParams().getSubscription();
        const std::string client = clientId(subscription.getSubscriberId());
        const std::string path = text(subscription.getPath());
        link_->checkRefused(path);
        // Nodes that cannot be read are filtered out, so a path that matches only such nodes is
        // reported as not found.
        const std::vector<NodeId> ids =
            model_.find(path, [this](NodeId id) { return serves(id) && model_.readable(id); });
        if (ids.empty()) {
          throw ModelError(result::notFound, notFound(path));
        }
        for (NodeId id : ids) {
          // Subscribing again is accepted but changes nothing: the first entry keeps its streaming
          // handle and its position.
          if (isSubscribed(client, id)) {
            continue;
          }
          // Starting from the present change stamp means the current value is not pushed. With a
          // stamp of 500 at this point, the first push waits for a change stamped later than 500.
          auto entry = std::make_shared<Subscription>(
              Subscription{id, model_.path(id), client, subscription.getStreamingHandle(),
                           SampleSchedule(), model_.changedAt(id)});
          // Clock-load count and time are taken in one reading, so the schedule starts from a pair
          // that belongs together.
          const DeviceModel::DeviceTime time = model_.time(id);
          entry->schedule.follow(time.clockLoads);
          entry->schedule.startAfter(time.now);
          subscriptions_.push_back(entry);
        }
        // Only after the entries are in the list, because a resting pump starts only if it finds a
        // subscription or a skip switch.
        wakePump();
        context.getResults().initResult().initOk();
      },
      [context](std::uint32_t code, const std::string& message) mutable {
        setResultError(context.getResults().initResult(), code, message);
      });
}

kj::Promise<void> SessionServer::unsubscribe(UnsubscribeContext context) {
  const auto received = context.getParams();
  link_->record({"unsubscribe", "", 0, texts(received.getPaths()),
                             received.hasPaths(), bytes(received.getSubscriberId())});
  return link_->answer(
      timer_,
      [this, context]() mutable {
        const auto params = context.getParams();
        const std::string client = clientId(params.getSubscriberId());
        for (const auto path : params.getPaths()) {
          for (NodeId id : model_.find(text(path), [this](NodeId id) { return serves(id); })) {
            // Walks a copy, since end() erases from subscriptions_ and would invalidate the
            // iterators. A path that matches nothing is passed over without an error.
            for (const auto& subscription : std::vector(subscriptions_)) {
              if (subscription->id == id && subscription->client == client) {
                end(subscription);
              }
            }
          }
        }
      },
      failCall);
}

kj::Promise<void> SessionServer::disconnectDevice(DisconnectDeviceContext) {
  link_->record({"disconnectDevice", "", 0, {}, false, {}});
  return link_->answer(
      timer_,
      [this]() {
        // The parameters of the call are not looked at; it applies to every device of the kernel.
        for (const std::string& device : kernel_.devices) {
          model_.disconnectDevice(device);
        }
      },
      failCall);
}

// Setting the flag matters as much as erasing: a push in flight still holds the entry and would
// otherwise carry on when it completes. The argument must not refer to an element of
// subscriptions_ itself, because remove shifts the elements; the callers pass a pointer held
// elsewhere.
void SessionServer::end(const std::shared_ptr<Subscription>& subscription) {
  subscription->ended = true;
  subscriptions_.erase(std::remove(subscriptions_.begin(), subscriptions_.end(), subscription),
                       subscriptions_.end());
}

// Waits one interval, does one round and chains the next by returning a new pump. A gap is applied
// to every schedule before the round's pushes, so it already shows in the batches of this round.
kj::Promise<void> SessionServer::pump() {
  return timer_.afterDelay(kPumpInterval).then([this] {
    auto& faults = link_->faults;
    if (const std::uint32_t skip =
            takeSkipSamples(faults.skipSamples, faults.skipEverySecond, link_->nextGapAt,
                            model_.now(), static_cast<std::uint64_t>(kClockbase))) {
      for (const auto& subscription : subscriptions_) {
        subscription->schedule.leaveOut(skip);
      }
    }
    for (const auto& subscription : std::vector(subscriptions_)) {
      push(subscription);
    }
    // The flag is set before the chain ends, so that the next wakePump knows it may start a new
    // one.
    if (!pumpNeeded()) {
      pumpResting_ = true;
      return kj::Promise<void>(kj::READY_NOW);
    }
    return pump();
  });
}

// The skip switch keeps the pump going even without subscriptions, because the gaps are taken only
// there.
bool SessionServer::pumpNeeded() const {
  return !subscriptions_.empty() || link_->faults.skipSamples != 0;
}

// Starts only a resting pump. Assigning to pumping_ destroys the promise it held, which would
// cancel a running chain, and a second chain would push twice per interval. kj runs continuations
// lazily, so without eagerlyEvaluate nothing would drive the pump.
void SessionServer::wakePump() {
  if (pumpResting_ && pumpNeeded()) {
    pumpResting_ = false;
    pumping_ = pump().eagerlyEvaluate(nullptr);
  }
}

// One batch in flight per subscription: the next leaves once the streaming
// flow control has taken the last, then at once only when a vector's worth
// of samples is due, else at the next pump: pushing whatever fell due
// meanwhile sends a message per sample or two at high rates and swamps the
// client. A refused or failed push ends the subscription.
void SessionServer::push(const std::shared_ptr<Subscription>& subscription, std::uint64_t least) {
  // Returning here leaves the schedule untouched, so what is held back during a push or while drop
  // is set is still considered at a later round.
  if (subscription->inFlight || subscription->ended || link_->faults.drop) {
    return;
  }
  // Filling the batch uses up the push fault.
  const PushFault fault = link_->faults.nextPush;
  auto request = subscription->handle.sendValuesRequest();
  if (fillBatch(*subscription, request, least) == 0) {
    return;
  }
  subscription->inFlight = true;
  // For the empty fault, a message without values goes out ahead of the real batch. Success is
  // reported only after both, and a failure of either ends the subscription.
  kj::Promise<void> before = kj::READY_NOW;
  if (fault == PushFault::empty) {
    auto empty = subscription->handle.sendValuesRequest();
    empty.initValues(0);
    before = empty.send();
  }
  // For otherMethod, a call of method 1 with no typed parameters replaces the batch. The filled
  // values are then not sent, although the schedule has already moved past them.
  kj::Promise<void> sent =
      fault == PushFault::otherMethod
          ? subscription->handle
                .typelessRequest(qvn_capnp::StreamingHandle::_capnpPrivate::typeId, 1, nullptr)
                .send()
                .ignoreResult()
          : request.send();
  // The continuations use this without owning it; that works because pushes_ belongs to the
  // session and its destruction cancels them.
  pushes_.add(before.then([sent = kj::mv(sent)]() mutable { return kj::mv(sent); }).then(
      [this, subscription] {
        // Cleared first, since push returns at once while a batch is marked as in flight.
        subscription->inFlight = false;
        push(subscription, kSamplesPerVector);
      },
      [this, subscription](kj::Exception&& failure) {
        logging::LogRecord(logging::debug)
            << "Simulated kernel ends the subscription of '" << subscription->path
            << "': " << failure.getDescription().cStr();
        link_->pushFailures.push_back(kj::str(failure).cStr());
        end(subscription);
      }));
}

// Returns the number of values placed, 0 when there is nothing to send. The schedule or seenChange
// advances only when a batch is filled, so returning early for too few samples loses none.
std::size_t SessionServer::fillBatch(Subscription& subscription,
                                     qvn_capnp::StreamingHandle::SendValuesParams::Builder params,
                                     std::uint64_t least) {
  const bool longString = link_->faults.nextPush == PushFault::longString;
  // The size of a Cap'n Proto list is fixed when it is initialised, so the slot that
  // applyPushFault fills with the long string has to be reserved here.
  const unsigned extra = longString ? 1 : 0;
  const NodeId id = subscription.id;
  const DeviceModel::DeviceTime time = model_.time(id);
  const std::uint64_t now = time.now;
  subscription.schedule.follow(time.clockLoads);
  capnp::List<qvn_capnp::AnnotatedValue>::Builder values;
  switch (model_.kind(id)) {
    case NodeKind::demodSample: {
      const DemodState state = model_.demodState(id);
      if (!state.enabled) {
        subscription.schedule.stop();
        return 0;
      }
      const auto due = subscription.schedule.due(now, state.ticksPerSample, kSamplesPerBatch);
      if (due.count == 0 || due.count < least) {
        return 0;
      }
      demodSamples_.resize(due.count);
      model_.makeDemodSamples(state, due.first, demodSamples_.data(), due.count);
      // Rounds up so that a remainder gets its own vector: 20000 samples give (20000 + 8191) /
      // 8192 = 3 vectors, holding 8192, 8192 and 3616 samples.
      const auto vectors =
          static_cast<unsigned>((due.count + kSamplesPerVector - 1) / kSamplesPerVector);
      values = params.initValues(vectors + extra);
      for (unsigned v = 0; v < vectors; ++v) {
        const std::size_t first = v * kSamplesPerVector;
        const std::size_t count = std::min<std::size_t>(kSamplesPerVector, due.count - first);
        values[v].getMetadata().setPath(subscription.path);
        values[v].getMetadata().setTimestamp(demodSamples_[first].timestamp);
        toDemodVector(&demodSamples_[first], count, demodVectorSpacing(state),
                      values[v].initValue());
      }
      subscription.schedule.sent(due.count, state.ticksPerSample);
      break;
    }
    case NodeKind::counterSample:
    case NodeKind::triggerSample: {
      const PulseState state = model_.pulseState(id);
      const auto due = subscription.schedule.due(now, state.ticksPerSample, kPulsesPerBatch);
      // After a completed push, least is 8192, more than the 1024 values a batch may hold here.
      // Without the cap that follow-up could never be satisfied, and even a full backlog would
      // wait for the pump.
      if (due.count == 0 || due.count < std::min<std::uint64_t>(least, kPulsesPerBatch)) {
        return 0;
      }
      values = params.initValues(static_cast<unsigned>(due.count) + extra);
      for (unsigned i = 0; i < due.count; ++i) {
        // Stamps lie on the sample grid: with first at 1000 and 250 ticks per sample, the value at
        // index 3 is stamped 1750.
        const std::uint64_t stamp = due.first + i * state.ticksPerSample;
        values[i].getMetadata().setPath(subscription.path);
        values[i].getMetadata().setTimestamp(stamp);
        if (model_.kind(id) == NodeKind::counterSample) {
          QVCounterSample sample;
          DeviceModel::makeCounterSamples(state, stamp, &sample, 1);
          toCapnpValue(sample, values[i].initValue());
        } else {
          QVTriggerSample sample;
          DeviceModel::makeTriggerSamples(state, stamp, &sample, 1);
          toCapnpValue(sample, values[i].initValue());
        }
      }
      subscription.schedule.sent(due.count, state.ticksPerSample);
      break;
    }
    // The session protocol's values have no aux-input sample.
    case NodeKind::auxinSample:
    case NodeKind::pidError:
    case NodeKind::impedanceSample:
    case NodeKind::scopeWave:
      return 0;
    default: {
      const std::uint64_t changedAt = model_.changedAt(id);
      // Changes between two pushes merge into one: after changes at 500 and 700 only the value as
      // it stands now is sent. An invisible node leaves seenChange alone, so its change is pushed
      // once it becomes visible. The minimum plays no part, so a change during a push can follow
      // directly.
      if (changedAt <= subscription.seenChange || !model_.visible(id)) {
        return 0;
      }
      subscription.seenChange = changedAt;
      values = params.initValues(1 + extra);
      readInto(id, values[0]);
    }
  }
  // Reached only with at least one value in the list, so a fault waits for the first batch with
  // content, from whichever subscription that is.
  applyPushFault(values);
  return values.size();
}

// Takes the fault off the link, so it spoils one batch only, and alters the finished values in
// place. values must not be empty, as the first entry is taken without a check.
void SessionServer::applyPushFault(capnp::List<qvn_capnp::AnnotatedValue>::Builder values) {
  const PushFault fault = link_->faults.nextPush;
  link_->faults.nextPush = PushFault::none;
  auto first = values[0];
  switch (fault) {
    case PushFault::otherPath:
      first.getMetadata().setPath(model_.path(0));
      break;
    case PushFault::noneValue:
      first.getValue().initNone();
      break;
    // Picks a member that is certain to differ from the present one: a string becomes the integer
    // 1, anything else becomes a string.
    case PushFault::otherMember:
      if (first.getValue().isString()) {
        first.getValue().setInt64(1);
      } else {
        first.getValue().setString("other member");
      }
      break;
    case PushFault::longString: {
      // This is the extra slot reserved in fillBatch, so no real value is overwritten. It borrows
      // path and time from the first entry to pass as another value of the same node.
      auto last = values[values.size() - 1];
      last.getMetadata().setPath(first.getMetadata().getPath());
      last.getMetadata().setTimestamp(first.getMetadata().getTimestamp());
      auto string = last.initValue().initString(kLongString);
      std::fill(string.begin(), string.end(), 'x');
      break;
    }
    // The empty and otherMethod faults change how the batch is sent, not its values, and are
    // carried out in push().
    default:
      break;
  }
}

}  // namespace qvn::simserver
