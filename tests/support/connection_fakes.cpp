// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "support/connection_fakes.hpp"

#include <cstring>
#include <utility>

#include <kj/debug.h>
#include <kj/timer.h>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/delay_for.hpp"

namespace qvn::test {
namespace {

using utils::ts::ExceptionOr;

// A function-local static, built on first use, so the call tables below can pass a reference that
// stays valid for as long as their lambdas may run.
const NodePath& path() {
  static const NodePath p("/dev1/a");
  return p;
}

const NodePaths& paths() {
  static const NodePaths p(path());
  return p;
}

// An event with nothing to decode: the visitor is left untouched and hasMore() is false from the
// start. It only gives the answer of getNodes() an element to count.
class NoValues final : public LazyNodeEvent {
 public:
  void decode(NodeDataVisitor&) override {}
  bool hasMore() const override { return false; }
};

// Filled with push_back because the elements are move-only; an initializer list would have to copy
// them.
std::vector<std::unique_ptr<LazyNodeEvent>> oneEvent() {
  std::vector<std::unique_ptr<LazyNodeEvent>> events;
  events.push_back(std::make_unique<NoValues>());
  return events;
}

// The exception's message is the name of the refused call, so a test can tell which call it came
// from. Being noreturn, it also lets a case in respond() end without a break.
[[noreturn]] void refuse(const std::string& name) {
  BOOST_THROW_EXCEPTION(ApiServerException(result::commandFailed, name));
}

// Writes the type, the count and the first data byte only. Everything else in the event stays as
// the caller left it.
void fillEvent(QVEvent& event) {
  event.valueType = 1;
  event.count = 1;
  event.data[0] = kSampleByte;
}

}  // namespace

// Names pile up in call order, while the thread is overwritten each time, so only that of the
// latest call can be checked.
void FakeScript::record(const std::string& name) {
  calls.push_back(name);
  lastCallThread = std::this_thread::get_id();
}

// The script is shared with the test and with every clone, so the counters add up over all
// connections made from it. The timer is not owned and has to outlive the connection; it is
// dereferenced only by a late reply and by poll(), so other uses never touch it.
FakeAsyncConnection::FakeAsyncConnection(std::shared_ptr<FakeScript> script, kj::Timer* timer)
    : script_(std::move(script)), timer_(timer) {
  ++script_->made;
}

// Notes the thread as well, so a test can check where the last reference to the connection was
// dropped.
FakeAsyncConnection::~FakeAsyncConnection() {
  ++script_->destroyed;
  script_->destroyedOn = std::this_thread::get_id();
}

// Turns the script's reply mode into the outcome of one call. The value is the answer to give on
// success; calls without a result pass none. Modes differ in where a failure shows: thrown by the
// call itself, held in the result, or carried by the promise.
template <class T, class... Value>
kj_asio::Hopefully<T> FakeAsyncConnection::respond(const char* name, Value&&... value) const {
  // Recorded before the mode is looked at, so calls that fail or hang are listed too.
  script_->record(name);
  switch (script_->reply) {
    case Reply::answer:
      return ExceptionOr<T>(std::forward<Value>(value)...);
    case Reply::refuse:
      // Thrown and caught on the spot to get the exception into the result. The call returns
      // normally, and the caller meets the error only on opening the result with get().
      try {
        refuse(name);
      } catch (...) {
        return ExceptionOr<T>::fromCurrentException();
      }
    case Reply::refuseAtCall:
      // Not caught here, so the exception leaves the call before any promise exists.
      refuse(name);
    case Reply::hang:
      // The promise never resolves, so the attached action can run only when the caller drops it,
      // which is how an abandoned call is counted. The action holds the script itself, because the
      // connection may be gone by then.
      return kj::Promise<ExceptionOr<T>>(kj::NEVER_DONE).attach(kj::defer([script = script_] {
        ++script->abandoned;
      }));
    case Reply::late:
      // The answer is stored in the continuation at the time of the call, so nothing the caller
      // passed in has to live until the delay is over.
      return kj_asio::delayFor(*timer_, kLateReply.count())
          .then([answer = ExceptionOr<T>(std::forward<Value>(value)...)]() mutable {
            // A captured object is not moved implicitly on return, and move-only answers such as
            // the events of getNodes() could not be copied. The lambda is mutable for the same
            // reason.
            return std::move(answer);
          });
    case Reply::breakLoop:
      break;
  }
  // Rejects the promise itself instead of delivering a result that holds an exception, so the
  // failure comes out of wait() and not out of get().
  return kj::Promise<ExceptionOr<T>>(KJ_EXCEPTION(FAILED, "the loop broke"));
}

// The clone shares the script and the timer but is not told the connection state. The reply mode
// has no influence here.
std::unique_ptr<AsyncClientConnection> FakeAsyncConnection::clone() const {
  script_->record("clone");
  return std::make_unique<FakeAsyncConnection>(script_, timer_);
}

kj_asio::Hopefully<void> FakeAsyncConnection::connect(const std::string&, std::uint16_t,
                                                      QVAPIVersion_enum) {
  // Only Reply::answer marks the connection as connected. With any other mode, a late answer
  // included, isConnected() returns false afterwards.
  connected_ = script_->reply == Reply::answer;
  return respond("connect");
}

kj_asio::Hopefully<void> FakeAsyncConnection::onDisconnect() { return respond("onDisconnect"); }

// Returns a plain value, so there is no promise to carry a scripted failure: the call is recorded
// and answered in every reply mode.
bool FakeAsyncConnection::isConnected() {
  script_->record("isConnected");
  return connected_;
}

kj_asio::Hopefully<std::int64_t> FakeAsyncConnection::getIntegerData(const NodePath&) {
  return respond<std::int64_t>("getIntegerData", kInteger);
}

// Takes effect in every reply mode, unlike the blocking fake's, which a refusal stops before the
// state changes.
void FakeAsyncConnection::disconnect() {
  script_->record("disconnect");
  connected_ = false;
}

kj_asio::Hopefully<bool> FakeAsyncConnection::isKrtServer() const {
  return respond<bool>("isKrtServer", true);
}

kj_asio::Hopefully<void> FakeAsyncConnection::setCancelCallback(std::weak_ptr<CancelCallback>) {
  return respond("setCancelCallback");
}

kj_asio::Hopefully<void> FakeAsyncConnection::setProgressCallback(
    std::weak_ptr<ProgressCallback>) {
  return respond("setProgressCallback");
}

// A fixed level, independent of the one passed to connect(): after connecting with level 6 this
// still reports level 5.
QVAPIVersion_enum FakeAsyncConnection::getApiLevel() {
  script_->record("getApiLevel");
  return QV_API_LEVEL_5;
}

kj_asio::Hopefully<void> FakeAsyncConnection::updateDevices() { return respond("updateDevices"); }

kj_asio::Hopefully<void> FakeAsyncConnection::disconnectDevice(const DeviceSerial&) {
  return respond("disconnectDevice");
}

// Answers with one device, dev1, at time stamp 9.
kj_asio::Hopefully<std::vector<SyncTimestamp>> FakeAsyncConnection::sync() {
  return respond<std::vector<SyncTimestamp>>("sync",
                                             std::vector<SyncTimestamp>{{DeviceSerial("dev1"), 9}});
}

kj_asio::Hopefully<void> FakeAsyncConnection::echoDevice(const DeviceSerial&) {
  return respond("echoDevice");
}

kj_asio::Hopefully<void> FakeAsyncConnection::connectDevice(const DeviceSerial&, DeviceInterface,
                                                            const std::string&) {
  return respond("connectDevice");
}

kj_asio::Hopefully<std::vector<std::string>> FakeAsyncConnection::listNodes(const NodePaths&,
                                                                            std::uint32_t) {
  return respond<std::vector<std::string>>("listNodes", kPaths);
}

kj_asio::Hopefully<JsonString> FakeAsyncConnection::listNodesJson(const NodePaths&,
                                                                  std::uint32_t) {
  return respond<JsonString>("listNodesJson", JsonString("{\"/dev1/a\":{}}"));
}

kj_asio::Hopefully<bool> FakeAsyncConnection::asyncGetValueAsPollData(const NodePath&,
                                                                      std::uint32_t) {
  return respond<bool>("asyncGetValueAsPollData", true);
}

bool FakeAsyncConnection::hasHighLevelGetSupport() {
  script_->record("hasHighLevelGetSupport");
  return true;
}

// The list of events is built anew for each call, since handing it out moves it away. In the
// failing modes it is built as well and then discarded.
kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> FakeAsyncConnection::getNodes(
    const NodePaths&, std::uint32_t) {
  return respond<std::vector<std::unique_ptr<LazyNodeEvent>>>("getNodes", oneEvent());
}

kj_asio::Hopefully<void> FakeAsyncConnection::getSample(const NodePath&, void* buffer,
                                                        std::uint64_t bufferSize,
                                                        std::uint16_t) {
  // The buffer is filled during the call, before the reply mode is applied. It therefore holds the
  // sample bytes even when the call is refused or answered late, and it is not accessed once the
  // call has returned.
  std::memset(buffer, kSampleByte, bufferSize);
  return respond("getSample");
}

kj_asio::Hopefully<double> FakeAsyncConnection::getDoubleData(const NodePath&) {
  return respond<double>("getDoubleData", kDouble);
}

kj_asio::Hopefully<std::complex<double>> FakeAsyncConnection::getComplexData(const NodePath&) {
  return respond<std::complex<double>>("getComplexData", std::complex<double>(1, 2));
}

kj_asio::Hopefully<std::vector<std::uint8_t>> FakeAsyncConnection::getBinaryData(
    const NodePath&) {
  return respond<std::vector<std::uint8_t>>("getBinaryData", std::vector<std::uint8_t>{1, 2});
}

// The setters that return a value echo what was passed in, so a test can follow an argument
// through to the result. The node path and the set mode are ignored.
kj_asio::Hopefully<std::optional<double>> FakeAsyncConnection::setDoubleData(const NodePath&,
                                                                              double value,
                                                                              SetValueMode) {
  return respond<std::optional<double>>("setDoubleData", value);
}

kj_asio::Hopefully<std::optional<std::complex<double>>> FakeAsyncConnection::setComplexData(
    const NodePath&, const std::complex<double>& value, SetValueMode) {
  return respond<std::optional<std::complex<double>>>("setComplexData", value);
}

kj_asio::Hopefully<std::optional<std::int64_t>> FakeAsyncConnection::setIntegerData(
    const NodePath&, std::int64_t value, SetValueMode) {
  return respond<std::optional<std::int64_t>>("setIntegerData", value);
}

kj_asio::Hopefully<std::optional<std::vector<std::uint8_t>>> FakeAsyncConnection::setBinaryData(
    const NodePath&, const std::vector<std::uint8_t>& value, SetValueMode) {
  return respond<std::optional<std::vector<std::uint8_t>>>("setBinaryData", value);
}

kj_asio::Hopefully<void> FakeAsyncConnection::setStringData(const NodePath&, const std::string&,
                                                            SetValueMode) {
  return respond("setStringData");
}

kj_asio::Hopefully<bool> FakeAsyncConnection::hasTransactionSupport() const {
  return respond<bool>("hasTransactionSupport", true);
}

kj_asio::Hopefully<void> FakeAsyncConnection::beginTransaction() {
  return respond("beginTransaction");
}

kj_asio::Hopefully<void> FakeAsyncConnection::endTransaction() { return respond("endTransaction"); }

// Does not go through respond(): apart from refuseAtCall, every reply mode waits for the full
// timeout on the timer and then delivers an event. Even refuse and hang end in success here.
kj_asio::Hopefully<void> FakeAsyncConnection::poll(QVEvent& event,
                                                   std::chrono::milliseconds timeout) {
  script_->record("poll");
  if (script_->reply == Reply::refuseAtCall) {
    refuse("poll");
  }
  // The event is captured by reference, so it must stay alive until the promise has resolved or
  // been dropped. It is written only after the delay, not during the call.
  return kj_asio::delayFor(*timer_, timeout.count()).then([&event]() -> ExceptionOr<void> {
    fillEvent(event);
    return {};
  });
}

kj_asio::Hopefully<void> FakeAsyncConnection::setVector(const NodePath&, const void*,
                                                        QVVectorElementType_enum, std::uint64_t,
                                                        SetValueMode) {
  return respond("setVector");
}

kj_asio::Hopefully<void> FakeAsyncConnection::subscribe(const NodePath&) {
  return respond("subscribe");
}

kj_asio::Hopefully<std::vector<std::string>> FakeAsyncConnection::unsubscribe(const NodePath&) {
  return respond<std::vector<std::string>>("unsubscribe", kPaths);
}

kj_asio::Hopefully<bool> FakeAsyncConnection::asyncSubscribe(const NodePath&, bool,
                                                             std::uint32_t) {
  return respond<bool>("asyncSubscribe", true);
}

kj_asio::Hopefully<void> FakeAsyncConnection::getValueAsPollData(const NodePath&) {
  return respond("getValueAsPollData");
}

// The blocking fake answers true to the same question, so the answer tells the two apart.
bool FakeAsyncConnection::requiresRevisionCheck() {
  script_->record("requiresRevisionCheck");
  return false;
}

// Says no although poll() works, so code that asks first will not be led to it by this fake.
bool FakeAsyncConnection::supportsPoll() {
  script_->record("supportsPoll");
  return false;
}

// Uses the same counters as the asynchronous fake. A script shared by both kinds would add them
// up.
FakeBlockingConnection::FakeBlockingConnection(std::shared_ptr<FakeScript> script)
    : script_(std::move(script)) {
  ++script_->made;
}

FakeBlockingConnection::~FakeBlockingConnection() {
  ++script_->destroyed;
  script_->destroyedOn = std::this_thread::get_id();
}

// The blocking counterpart of respond(). Only Reply::refuse has an effect, as an exception thrown
// from the call; in every other mode the call goes on and answers at once. Methods call this
// first, so a refused call is recorded but changes neither state nor output arguments.
void FakeBlockingConnection::called(const char* name) const {
  script_->record(name);
  if (script_->reply == Reply::refuse) {
    refuse(name);
  }
}

std::unique_ptr<ClientConnection> FakeBlockingConnection::clone() const {
  // Records directly instead of through called(), so cloning succeeds even while the script
  // refuses everything else.
  script_->record("clone");
  return std::make_unique<FakeBlockingConnection>(script_);
}

void FakeBlockingConnection::connect(const std::string&, std::uint16_t, QVAPIVersion_enum) {
  called("connect");
  // Each connect uses up one queued failure. With two queued that both throw, the first two
  // attempts fail and the third connects. A refusal by the reply mode comes earlier and leaves the
  // queue as it is.
  if (!script_->connectFailures.empty()) {
    // Taken off the queue before it runs: if it throws, the entry is already gone and the next
    // attempt meets the following one. A failure that returns without throwing lets the connect
    // succeed.
    auto failure = std::move(script_->connectFailures.front());
    script_->connectFailures.pop_front();
    failure();
  }
  connected_ = true;
}

// Unlike its asynchronous counterpart, this throws when the script refuses.
bool FakeBlockingConnection::isConnected() {
  called("isConnected");
  return connected_;
}

std::int64_t FakeBlockingConnection::getIntegerData(const NodePath&) {
  called("getIntegerData");
  return kInteger;
}

// A refused disconnect throws before the state changes, so the connection still counts as
// connected.
void FakeBlockingConnection::disconnect() {
  called("disconnect");
  connected_ = false;
}

bool FakeBlockingConnection::isKrtServer() const {
  called("isKrtServer");
  return true;
}

void FakeBlockingConnection::setCancelCallback(std::weak_ptr<CancelCallback>) {
  called("setCancelCallback");
}

void FakeBlockingConnection::setProgressCallback(std::weak_ptr<ProgressCallback>) {
  called("setProgressCallback");
}

// Level 5 whatever connect() was given, the same as the asynchronous fake.
QVAPIVersion_enum FakeBlockingConnection::getApiLevel() {
  called("getApiLevel");
  return QV_API_LEVEL_5;
}

void FakeBlockingConnection::updateDevices() { called("updateDevices"); }

void FakeBlockingConnection::disconnectDevice(const DeviceSerial&) { called("disconnectDevice"); }

void FakeBlockingConnection::sync() { called("sync"); }

void FakeBlockingConnection::echoDevice(const DeviceSerial&) { called("echoDevice"); }

void FakeBlockingConnection::connectDevice(const DeviceSerial&, DeviceInterface,
                                           const std::string&) {
  called("connectDevice");
}

std::vector<std::string> FakeBlockingConnection::listNodes(const NodePaths&, std::uint32_t) {
  called("listNodes");
  return kPaths;
}

JsonString FakeBlockingConnection::listNodesJson(const NodePaths&, std::uint32_t) {
  called("listNodesJson");
  return JsonString("{\"/dev1/a\":{}}");
}

bool FakeBlockingConnection::hasHighLevelGetSupport() {
  called("hasHighLevelGetSupport");
  return true;
}

// Builds a new event per call, since the caller takes ownership of it.
std::vector<std::unique_ptr<LazyNodeEvent>> FakeBlockingConnection::getNodes(const NodePaths&,
                                                                             std::uint32_t) {
  called("getNodes");
  return oneEvent();
}

void FakeBlockingConnection::getSample(const NodePath&, void* buffer, std::uint64_t bufferSize,
                                       std::uint16_t) {
  // Checked before the buffer is written, so a refused call leaves it untouched. The asynchronous
  // fake fills it in either case.
  called("getSample");
  std::memset(buffer, kSampleByte, bufferSize);
}

double FakeBlockingConnection::getDoubleData(const NodePath&) {
  called("getDoubleData");
  return kDouble;
}

std::complex<double> FakeBlockingConnection::getComplexData(const NodePath&) {
  called("getComplexData");
  return {1, 2};
}

std::vector<std::uint8_t> FakeBlockingConnection::getBinaryData(const NodePath&) {
  called("getBinaryData");
  return {1, 2};
}

// As in the asynchronous fake, setters with a result hand back the value they were given; path and
// mode play no part.
std::optional<double> FakeBlockingConnection::setDoubleData(const NodePath&, double value,
                                                            SetValueMode) {
  called("setDoubleData");
  return value;
}

std::optional<std::complex<double>> FakeBlockingConnection::setComplexData(
    const NodePath&, const std::complex<double>& value, SetValueMode) {
  called("setComplexData");
  return value;
}

std::optional<std::int64_t> FakeBlockingConnection::setIntegerData(const NodePath&,
                                                                   std::int64_t value,
                                                                   SetValueMode) {
  called("setIntegerData");
  return value;
}

std::optional<std::vector<std::uint8_t>> FakeBlockingConnection::setBinaryData(
    const NodePath&, const std::vector<std::uint8_t>& value, SetValueMode) {
  called("setBinaryData");
  return value;
}

void FakeBlockingConnection::setStringData(const NodePath&, const std::string&, SetValueMode) {
  called("setStringData");
}

bool FakeBlockingConnection::hasTransactionSupport() const {
  called("hasTransactionSupport");
  return true;
}

void FakeBlockingConnection::beginTransaction() { called("beginTransaction"); }

void FakeBlockingConnection::endTransaction() { called("endTransaction"); }

// The timeout is ignored: an event is there at once, so a caller that polls in a loop never has to
// wait.
void FakeBlockingConnection::poll(QVEvent& event, std::chrono::milliseconds) {
  called("poll");
  fillEvent(event);
}

void FakeBlockingConnection::pollWithYield(QVEvent& event, std::chrono::milliseconds timeout,
                                           ExecutionFlow& flow) {
  called("pollWithYield");
  // A test can supply its own body to control the event, the waiting and the use of the flow; the
  // event is then filled only as far as that body does it. Without one this behaves like poll().
  if (script_->pollBody) {
    script_->pollBody(event, timeout, flow);
  } else {
    fillEvent(event);
  }
}

void FakeBlockingConnection::setVector(const NodePath&, const void*, QVVectorElementType_enum,
                                       std::uint64_t, SetValueMode) {
  called("setVector");
}

void FakeBlockingConnection::subscribe(const NodePath&) { called("subscribe"); }

std::vector<std::string> FakeBlockingConnection::unsubscribe(const NodePath&) {
  called("unsubscribe");
  return kPaths;
}

bool FakeBlockingConnection::asyncSubscribe(const NodePath&, bool, std::uint32_t) {
  called("asyncSubscribe");
  return true;
}

void FakeBlockingConnection::getValueAsPollData(const NodePath&) {
  called("getValueAsPollData");
}

bool FakeBlockingConnection::asyncGetValueAsPollData(const NodePath&, std::uint32_t) {
  called("asyncGetValueAsPollData");
  return true;
}

bool FakeBlockingConnection::requiresRevisionCheck() {
  called("requiresRevisionCheck");
  return true;
}

// One entry for each method of the blocking interface that the fake implements, except clone().
// The name of an entry equals the one the fake records, so a test can run the whole table and
// compare it with the script's calls. A method added to the fake needs an entry here to be
// covered, under exactly the recorded name.
std::vector<BlockingCall> blockingCalls() {
  // Static, so the lambdas can use the arrays without capturing them and the pointers stay valid
  // after this function has returned. All copies of the table write to the same buffer.
  static std::uint8_t buffer[16];
  static const std::uint8_t vector[4] = {};
  // Shared ownership keeps the event alive as long as any entry that captured it, and lets those
  // entries be copied, which a captured unique_ptr would prevent. The two poll entries use the
  // same event.
  auto event = std::make_shared<std::unique_ptr<QVEvent>>(std::make_unique<QVEvent>());
  return {
      {"connect", [](ClientConnection& c) { c.connect("localhost", 8004, QV_API_LEVEL_6); }},
      {"isConnected", [](ClientConnection& c) { c.isConnected(); }},
      {"getIntegerData", [](ClientConnection& c) { c.getIntegerData(path()); }},
      {"disconnect", [](ClientConnection& c) { c.disconnect(); }},
      {"isKrtServer", [](ClientConnection& c) { c.isKrtServer(); }},
      {"setCancelCallback", [](ClientConnection& c) { c.setCancelCallback({}); }},
      {"setProgressCallback", [](ClientConnection& c) { c.setProgressCallback({}); }},
      {"getApiLevel", [](ClientConnection& c) { c.getApiLevel(); }},
      {"updateDevices", [](ClientConnection& c) { c.updateDevices(); }},
      {"disconnectDevice", [](ClientConnection& c) { c.disconnectDevice(DeviceSerial("dev1")); }},
      {"sync", [](ClientConnection& c) { c.sync(); }},
      {"echoDevice", [](ClientConnection& c) { c.echoDevice(DeviceSerial("dev1")); }},
      {"connectDevice",
       [](ClientConnection& c) { c.connectDevice(DeviceSerial("dev1"), DeviceInterface::usb, ""); }},
      {"listNodes", [](ClientConnection& c) { c.listNodes(paths(), 0); }},
      {"listNodesJson", [](ClientConnection& c) { c.listNodesJson(paths(), 0); }},
      {"hasHighLevelGetSupport", [](ClientConnection& c) { c.hasHighLevelGetSupport(); }},
      {"getNodes", [](ClientConnection& c) { c.getNodes(paths(), 0); }},
      {"getSample", [](ClientConnection& c) { c.getSample(path(), buffer, sizeof buffer, 3); }},
      {"getDoubleData", [](ClientConnection& c) { c.getDoubleData(path()); }},
      {"getComplexData", [](ClientConnection& c) { c.getComplexData(path()); }},
      {"getBinaryData", [](ClientConnection& c) { c.getBinaryData(path()); }},
      {"setDoubleData",
       [](ClientConnection& c) { c.setDoubleData(path(), 1, SetValueMode::synchronous); }},
      {"setComplexData",
       [](ClientConnection& c) { c.setComplexData(path(), {1, 1}, SetValueMode::plain); }},
      {"setIntegerData",
       [](ClientConnection& c) { c.setIntegerData(path(), 1, SetValueMode::plain); }},
      {"setBinaryData",
       [](ClientConnection& c) { c.setBinaryData(path(), {1}, SetValueMode::plain); }},
      {"setStringData",
       [](ClientConnection& c) { c.setStringData(path(), "x", SetValueMode::plain); }},
      {"hasTransactionSupport", [](ClientConnection& c) { c.hasTransactionSupport(); }},
      {"beginTransaction", [](ClientConnection& c) { c.beginTransaction(); }},
      {"endTransaction", [](ClientConnection& c) { c.endTransaction(); }},
      {"poll", [event](ClientConnection& c) { c.poll(**event, std::chrono::milliseconds(0)); }},
      {"pollWithYield",
       [event](ClientConnection& c) {
         // A new flow for each run, so no state passes from one run of the entry to the next.
         BlockingExecutionFlow flow;
         c.pollWithYield(**event, std::chrono::milliseconds(0), flow);
       }},
      {"setVector",
       [](ClientConnection& c) {
         // The size, 4, matches the four one-byte elements of the array above.
         c.setVector(path(), vector, QV_VECTOR_ELEMENT_TYPE_UINT8, 4, SetValueMode::plain);
       }},
      {"subscribe", [](ClientConnection& c) { c.subscribe(path()); }},
      {"unsubscribe", [](ClientConnection& c) { c.unsubscribe(path()); }},
      {"asyncSubscribe", [](ClientConnection& c) { c.asyncSubscribe(path(), true, 1); }},
      {"getValueAsPollData", [](ClientConnection& c) { c.getValueAsPollData(path()); }},
      {"asyncGetValueAsPollData",
       [](ClientConnection& c) { c.asyncGetValueAsPollData(path(), 1); }},
      {"requiresRevisionCheck", [](ClientConnection& c) { c.requiresRevisionCheck(); }},
  };
}

// The asynchronous counterpart of blockingCalls(). Each entry starts the call, runs the event loop
// with wait() until the promise resolves, and opens the result with get(). Without the get() a
// refusal held in the result would go unnoticed. Methods that return plain values are left out
// because they have nothing to wait for; onDisconnect() and poll() are not in the table either.
std::vector<AsyncCall> asyncCalls() {
  // Separate from the arrays of the blocking table, and static for the same reason: the lambdas
  // have no captures and outlive this function.
  static std::uint8_t buffer[16];
  static const std::uint8_t vector[4] = {};
  using C = AsyncClientConnection;
  using W = kj::WaitScope;
  // The names must match what respond() records. The exception text of a refusal is that same
  // name, so it can be checked against the entry too.
  return {
      {"connect", [](C& c, W& w) { c.connect("localhost", 8004, QV_API_LEVEL_6).wait(w).get(); }},
      {"getIntegerData", [](C& c, W& w) { c.getIntegerData(path()).wait(w).get(); }},
      {"isKrtServer", [](C& c, W& w) { c.isKrtServer().wait(w).get(); }},
      {"setCancelCallback", [](C& c, W& w) { c.setCancelCallback({}).wait(w).get(); }},
      {"setProgressCallback", [](C& c, W& w) { c.setProgressCallback({}).wait(w).get(); }},
      {"updateDevices", [](C& c, W& w) { c.updateDevices().wait(w).get(); }},
      {"disconnectDevice", [](C& c, W& w) { c.disconnectDevice(DeviceSerial("dev1")).wait(w).get(); }},
      {"sync", [](C& c, W& w) { c.sync().wait(w).get(); }},
      {"echoDevice", [](C& c, W& w) { c.echoDevice(DeviceSerial("dev1")).wait(w).get(); }},
      {"connectDevice",
       [](C& c, W& w) {
         // An exception may leave at three points: the call itself with refuseAtCall, wait() with
         // breakLoop, and get() with refuse.
         c.connectDevice(DeviceSerial("dev1"), DeviceInterface::usb, "").wait(w).get();
       }},
      {"listNodes", [](C& c, W& w) { c.listNodes(paths(), 0).wait(w).get(); }},
      {"listNodesJson", [](C& c, W& w) { c.listNodesJson(paths(), 0).wait(w).get(); }},
      {"asyncGetValueAsPollData",
       [](C& c, W& w) { c.asyncGetValueAsPollData(path(), 1).wait(w).get(); }},
      {"getNodes", [](C& c, W& w) { c.getNodes(paths(), 0).wait(w).get(); }},
      {"getSample",
       [](C& c, W& w) { c.getSample(path(), buffer, sizeof buffer, 3).wait(w).get(); }},
      {"getDoubleData", [](C& c, W& w) { c.getDoubleData(path()).wait(w).get(); }},
      {"getComplexData", [](C& c, W& w) { c.getComplexData(path()).wait(w).get(); }},
      {"getBinaryData", [](C& c, W& w) { c.getBinaryData(path()).wait(w).get(); }},
      {"setDoubleData",
       [](C& c, W& w) { c.setDoubleData(path(), 1, SetValueMode::plain).wait(w).get(); }},
      {"setComplexData",
       [](C& c, W& w) { c.setComplexData(path(), {1, 1}, SetValueMode::plain).wait(w).get(); }},
      {"setIntegerData",
       [](C& c, W& w) { c.setIntegerData(path(), 1, SetValueMode::plain).wait(w).get(); }},
      {"setBinaryData",
       [](C& c, W& w) { c.setBinaryData(path(), {1}, SetValueMode::plain).wait(w).get(); }},
      {"setStringData",
       [](C& c, W& w) { c.setStringData(path(), "x", SetValueMode::plain).wait(w).get(); }},
      {"hasTransactionSupport", [](C& c, W& w) { c.hasTransactionSupport().wait(w).get(); }},
      {"beginTransaction", [](C& c, W& w) { c.beginTransaction().wait(w).get(); }},
      {"endTransaction", [](C& c, W& w) { c.endTransaction().wait(w).get(); }},
      {"setVector",
       [](C& c, W& w) {
         // The vector is static, so it is still there while wait() runs the loop, even if an
         // implementation reads it only after the call has returned.
         c.setVector(path(), vector, QV_VECTOR_ELEMENT_TYPE_UINT8, 4, SetValueMode::plain)
             .wait(w)
             .get();
       }},
      {"subscribe", [](C& c, W& w) { c.subscribe(path()).wait(w).get(); }},
      {"unsubscribe", [](C& c, W& w) { c.unsubscribe(path()).wait(w).get(); }},
      {"asyncSubscribe", [](C& c, W& w) { c.asyncSubscribe(path(), true, 1).wait(w).get(); }},
      {"getValueAsPollData", [](C& c, W& w) { c.getValueAsPollData(path()).wait(w).get(); }},
  };
}

}  // namespace qvn::test
