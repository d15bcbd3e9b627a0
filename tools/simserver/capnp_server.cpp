/*
 * Runs a simulated orchestrator and its kernels on loopback ports, all on one event loop thread. A
 * client that connects is accepted, gets the hello frame and is then handed the RPC capability of
 * its role, unless a fault takes the place of one of these steps. The outer methods carry their
 * work to the loop thread and wait for it; counting and awaiting connections use a mutex instead.
 * The kernel list has to be complete before the thread starts, and the constructor returns once
 * the ports listen.
 */
#include "simserver/capnp_server.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <stdexcept>

#include <sys/socket.h>

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>
#include <nlohmann/json.hpp>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/buffered_stream.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/device_serial.hpp"
#include "qvn/common/hello_msg.capnp.h"
#include "qvn/orchestrator/orchestrator.capnp.h"
#include "simserver/capnp_session.hpp"
#include "simserver/loopback_listener.hpp"

namespace qvn::simserver {
namespace {

using Orchestrator = qvn_capnp::Orchestrator;
using ErrorCode = Orchestrator::ErrorCode;

// Decides the hello's kind, the capability a client is given, and which connections close when a
// listener is stopped.
enum class Role { orchestrator, kernel };

constexpr std::uint16_t kSessionProtocolVersion = 1;

std::string kindName(Role role, HelloFault fault) {
  const bool kernel = role == Role::kernel;
  // The inequality acts as an exclusive or: a kernel with otherKind gives true != true, so it
  // announces "orchestrator", while an orchestrator with otherKind gives false != true and
  // announces "mxr".
  return kernel != (fault == HelloFault::otherKind) ? "mxr" : "orchestrator";
}

// The JSON text of the hello padded with NUL bytes to its fixed length.
std::string helloFrame(Role role, HelloFault fault, const std::string& schema,
                       const Version& release) {
  nlohmann::ordered_json hello{{"kind", kindName(role, fault)},
                               {"protocol", fault == HelloFault::http ? "http" : "capnp"}};
  if (fault != HelloFault::noSchema) {
    hello["schema"] = fault == HelloFault::schema2 ? "2.0.0" : schema;
  }
  hello["orvionVer"] = release.toString();
  std::string frame = hello.dump();
  // Fills up with NULs, but would equally cut a longer text, which then ends without a NUL.
  frame.resize(qvn_capnp::HelloMsg::FIXED_LENGTH, '\0');
  if (fault == HelloFault::noFinalNul) {
    frame.back() = ' ';
  }
  return frame;
}

// Results: the results of getKernelInfo or getSelfKernelInfo, whose result
// stays absent unless an answer fills it.
template <class Results>
void setError(Results results, std::uint16_t code, const std::string& message) {
  auto error = results.initResult().initErr();
  // The cast checks nothing, so a scripted number outside the enum goes on the wire as it is.
  error.setCode(static_cast<ErrorCode>(code));
  error.setMessage(message);
}

// Turns an answer into a result: err goes through setError, empty returns before initResult so
// that the result stays absent, and ok copies the fields unchecked, so a test can send a malformed
// descriptor.
template <class Results>
void setDescriptor(Results results, const KernelAnswer& answer) {
  switch (answer.kind) {
    case KernelAnswer::Kind::err:
      return setError(results, answer.code, answer.message);
    case KernelAnswer::Kind::empty:
      return;
    default: {
      auto descriptor = results.initResult().initOk();
      descriptor.setHost(answer.host);
      descriptor.setPort(answer.port);
      descriptor.setProtocol(static_cast<qvn_capnp::ClientWireProtocol>(answer.protocol));
      descriptor.setSessionProtocolVersion(answer.sessionProtocolVersion);
      // The length comes from the string and not from KernelUid, so a uid of 3 or 40 bytes is sent
      // as such.
      descriptor.setUid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(answer.uid.data()),
                                     answer.uid.size()));
      descriptor.setIsRemote(answer.isRemote);
    }
  }
}

// Lets the exception for an unusable id pass; kernelInfo turns it into ILLEGAL_DEVICE_IDENTIFIER.
std::string lowercaseSerial(const std::string& deviceId) {
  return DeviceSerial(deviceId).toLowercaseString();
}

}  // namespace

// The index goes into the last two bytes, high byte first: 258 gives 1 in uid[14] and 2 in
// uid[15]. Uids repeat from index 65536 on.
KernelUid defaultKernelUid(std::size_t index) {
  KernelUid uid{0x5a, 0x17, 0x3c, 0x90, 0x0e, 0x2b, 0x4d, 0x61,
                0x8f, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  uid[15] = static_cast<std::uint8_t>(index);
  uid[14] = static_cast<std::uint8_t>(index >> 8);
  return uid;
}

// The state behind CapnpServer. Once the thread runs, this state belongs to the loop thread,
// because kj objects are tied to the thread of their event loop; links_ is the exception and has
// countMutex_.
class CapnpServer::Loop {
  // A port of 0 means that the kernel is not running. The accept loop refers to the receiver, so
  // accepting is declared after it and is destroyed before it.
  struct Kernel {
    KernelSetup setup;
    std::uint16_t port;
    kj::Own<kj::ConnectionReceiver> receiver;
    kj::Promise<void> accepting;
  };

  // Members are destroyed from the last to the first, and the order counts: running uses all the
  // others, rpc uses network, and network uses stream. The hello text is kept here because its
  // write finishes later.
  struct Connection {
    Role role;
    KernelUid uid;
    kj::Own<CapnpLink> link;
    std::string hello;
    kj::Own<kj::AsyncIoStream> stream;
    kj::Own<capnp::TwoPartyVatNetwork> network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc;
    kj::Promise<void> running = nullptr;
  };

  // A failed background task is only logged and leaves the server running.
  class ErrorLog : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override {
      logging::LogRecord(logging::debug)
          << "Simulated Cap'n Proto server task failed: " << exception.getDescription().cStr();
    }
  };

 public:
  // Fills in the default kernels when the options list none. With two devices the main kernel gets
  // uid index 0 and the devices' kernels 1 and 2, since the size is read before the new entry is
  // added.
  Loop(DeviceModel& model, const CapnpOptions& options, const Version& release)
      : model_(model), options_(options), release_(release), defaultFaults_(options.faults) {
    if (options_.kernels.empty()) {
      options_.kernels.push_back({defaultKernelUid(0), {}, true});
      for (const std::string& device : deviceSerials()) {
        if (options_.oneKernel) {
          options_.kernels.front().devices.push_back(device);
        } else {
          options_.kernels.push_back(
              {defaultKernelUid(options_.kernels.size()), {device}, false});
        }
      }
    }
  }

  // The loop thread: starts, tells the creator, serves until the stop.
  void run(std::promise<void>& started) {
    // Declared before the promise, so that the promise is destroyed while the event loop still
    // exists.
    std::optional<kj::AsyncIoContext> io;
    kj::Promise<void> stopped = nullptr;
    try {
      io.emplace(kj::setupAsyncIo());
      lowLevel_ = io->lowLevelProvider.get();
      timer_ = &io->provider->getTimer();
      tasks_ = kj::heap<kj::TaskSet>(errorLog_);
      auto stop = kj::newPromiseAndFulfiller<void>();
      stopper_ = kj::mv(stop.fulfiller);
      stopped = kj::mv(stop.promise);
      startOrchestratorHere();
      for (Kernel& kernel : kernels_) {
        startKernelHere(kernel);
      }
      // Gives other threads their way in, through call() and stop(). It has to be set before the
      // creator is told that the start succeeded.
      executor_ = kj::getCurrentThreadExecutor().addRef();
    } catch (...) {
      // Whatever was already started has to go while io is alive. The creator then gets the
      // exception from its future and joins the thread.
      release();
      started.set_exception(std::current_exception());
      return;
    }
    started.set_value();
    // This wait is what drives the event loop: accepting, RPC and the functions handed over by
    // call() all run inside it until stop() fulfils the promise.
    stopped.wait(io->waitScope);
    release();
  }

  // Runs the function on the loop thread and blocks until it is done, so lambdas may capture the
  // caller's locals by reference. Exceptions travel as an exception_ptr, which lets the caller
  // catch the original type, such as std::out_of_range from kernel().
  template <class F>
  auto call(F&& function) {
    using T = decltype(function());
    if constexpr (std::is_void_v<T>) {
      std::exception_ptr failure;
      executor_->executeSync([&] {
        try {
          function();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      if (failure) {
        std::rethrow_exception(failure);
      }
    } else {
      // Holds a value and not a reference, so the result is copied on the loop thread and the
      // caller never reads loop state directly.
      std::optional<T> result;
      call([&] { result.emplace(function()); });
      return std::move(*result);
    }
  }

  // The fulfiller belongs to the loop thread and therefore has to be used there.
  void stop() {
    executor_->executeSync([this] { stopper_->fulfill(); });
  }

  // Called before the thread starts. The vector must not grow afterwards, because references to
  // its elements are held while requests are answered.
  void prepareKernels() {
    for (const KernelSetup& setup : options_.kernels) {
      kernels_.push_back(Kernel{setup, 0, {}, nullptr});
    }
  }

  std::uint16_t orchestratorPort() const { return orchestratorPort_; }

  std::vector<KernelState> kernelStates() const {
    std::vector<KernelState> states;
    for (const Kernel& kernel : kernels_) {
      states.push_back({kernel.setup, kernel.port});
    }
    return states;
  }

  // Loop thread.
  Kernel& kernelFor(const std::string& level) {
    // "qv" stands for the main kernel and is not parsed as a serial. If several kernels match, the
    // first one in the list wins.
    const std::string wanted = level == "qv" ? level : lowercaseSerial(level);
    for (Kernel& kernel : kernels_) {
      const auto& devices = kernel.setup.devices;
      if ((wanted == "qv" && kernel.setup.main) ||
          std::find(devices.begin(), devices.end(), wanted) != devices.end()) {
        return kernel;
      }
    }
    throw std::out_of_range("No kernel serves '" + level + "'.");
  }

  Kernel& kernel(const KernelUid& uid) {
    for (Kernel& kernel : kernels_) {
      if (kernel.setup.uid == uid) {
        return kernel;
      }
    }
    throw std::out_of_range("No kernel has the uid asked for.");
  }

  void stopKernel(Kernel& kernel) {
    // Cancels the pending accept before the receiver it refers to is dropped.
    kernel.accepting = nullptr;
    kernel.receiver = nullptr;
    kernel.port = 0;
    closeWhere([&](const Connection& c) { return c.role == Role::kernel && c.uid == kernel.setup.uid; });
  }

  // Leaves a running kernel alone and returns its port. A stopped one listens on a newly picked
  // port, so clients must not assume the earlier number.
  std::uint16_t startKernelHere(Kernel& kernel) {
    if (kernel.port == 0) {
      kernel.receiver = listen(kernel.port);
      // Nobody waits for this promise, so without eager evaluation no accepted stream would be
      // taken up. An error in accepting ends the loop silently.
      kernel.accepting = acceptLoop(*kernel.receiver, Role::kernel, kernel.setup.uid)
                             .eagerlyEvaluate([](kj::Exception&&) {});
    }
    return kernel.port;
  }

  void stopOrchestratorHere() {
    orchestratorAccepting_ = nullptr;
    orchestrator_ = nullptr;
    orchestratorPort_ = 0;
    closeWhere([](const Connection& c) { return c.role == Role::orchestrator; });
  }

  // Unlike a kernel, the orchestrator asks for its configured port again after a stop; with 0 in
  // the options it may come back on another one.
  std::uint16_t startOrchestratorHere() {
    if (orchestratorPort_ == 0) {
      orchestrator_ = listen(orchestratorPort_, options_.orchestratorPort);
      orchestratorAccepting_ = acceptLoop(*orchestrator_, Role::orchestrator, KernelUid{})
                                   .eagerlyEvaluate([](kj::Exception&&) {});
    }
    return orchestratorPort_;
  }

  void setSelfKernelAnswer(std::optional<KernelAnswer> answer) { selfAnswer_ = std::move(answer); }
  // The key is the id in lower case, not a parsed serial, so an answer can be set even for an id
  // that is no valid serial. An empty optional brings back the orchestrator's own answer.
  void setKernelAnswer(const std::string& deviceId, std::optional<KernelAnswer> answer) {
    std::string key = deviceId;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (answer) {
      kernelAnswers_[key] = std::move(*answer);
    } else {
      kernelAnswers_.erase(key);
    }
  }
  const std::vector<OrchestratorRequest>& requests() const { return requests_; }

  // Counts connections accepted since the start, closed ones included, because links_ does not
  // shrink.
  std::size_t connectionCount() const {
    std::lock_guard<std::mutex> lock(countMutex_);
    return links_.size();
  }
  // Blocks the calling thread and so must not run on the loop thread, which could then accept
  // nothing. Returns false if the limit passes first.
  bool awaitConnections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(countMutex_);
    return accepted_.wait_for(lock, limit, [&] { return links_.size() >= count; });
  }
  void setFaults(std::size_t connection, const CapnpFaults& faults) {
    link(connection).setFaults(faults);
  }
  // Connections are numbered in the order of acceptance, orchestrator and kernels together. The
  // reference outlives the lock because links_ keeps the link even after its connection has
  // closed.
  CapnpLink& link(std::size_t connection) {
    std::lock_guard<std::mutex> lock(countMutex_);
    if (connection >= links_.size()) {
      throw std::out_of_range("No connection '" + std::to_string(connection) +
                              "' accepted yet.");
    }
    return *links_[connection];
  }
  void setDefaultFaults(const CapnpFaults& faults) { defaultFaults_ = faults; }

  // The answers of the orchestrator: the scripted ones first, then its own.
  void selfKernelInfo(Orchestrator::GetSelfKernelInfoResults::Builder result) {
    recordRequest("getSelfKernelInfo");
    if (selfAnswer_) {
      return setDescriptor(result, *selfAnswer_);
    }
    // Throws if the options list no main kernel. A main kernel that is stopped is reported as not
    // found and, unlike in kernelInfo, not launched.
    const Kernel& main = kernelFor("qv");
    if (main.port == 0) {
      return setError(result, static_cast<std::uint16_t>(ErrorCode::KERNEL_NOT_FOUND),
                      "The main kernel is not running.");
    }
    setDescriptor(result, describe(main));
  }

  // Tries a scripted answer first, then parses the id, looks for the kernel and, if it is stopped
  // and the request allows it, launches it. The request is recorded before all this, so refused
  // ones are listed too.
  void kernelInfo(Orchestrator::GetKernelInfoParams::Reader params,
                  Orchestrator::GetKernelInfoResults::Builder result) {
    const auto settings = params.getDevConnSettings();
    const std::string deviceId = params.getDevice().getDeviceId().cStr();
    requests_.push_back({"getKernelInfo", deviceId, static_cast<std::uint16_t>(settings.getInterface()),
                         settings.getDisableKernelAutoLaunch(), settings.getApiLevel()});
    const bool mayLaunch = !settings.getDisableKernelAutoLaunch();
    std::string key = deviceId;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (auto scripted = kernelAnswers_.find(key); scripted != kernelAnswers_.end()) {
      KernelAnswer& answer = scripted->second;
      if (answer.needsLaunch && !mayLaunch) {
        return notRunning(result, deviceId);
      }
      // Changes the stored answer. A request without launch is refused at first; after one that
      // allows the launch, the same request without launch gets the descriptor.
      answer.needsLaunch = false;
      return setDescriptor(result, answer);
    }
    std::string serial;
    try {
      serial = lowercaseSerial(deviceId);
    } catch (const std::exception&) {
      return setError(result, static_cast<std::uint16_t>(ErrorCode::ILLEGAL_DEVICE_IDENTIFIER),
                      "Device id '" + deviceId + "' is not valid.");
    }
    Kernel* kernel = nullptr;
    try {
      kernel = &kernelFor(serial);
    } catch (const std::out_of_range&) {
      return setError(result, static_cast<std::uint16_t>(ErrorCode::DEVICE_NOT_FOUND),
                      "Device '" + deviceId + "' not found.");
    }
    if (kernel->port == 0) {
      if (!mayLaunch) {
        return notRunning(result, deviceId);
      }
      startKernelHere(*kernel);
    }
    // Has to follow the launch, since the descriptor reads the kernel's current port.
    setDescriptor(result, describe(*kernel));
  }

  void recordRequest(const std::string& method) {
    OrchestratorRequest request;
    request.method = method;
    requests_.push_back(request);
  }

  kj::Timer& timer() { return *timer_; }

 private:
  friend class CapnpServer;
  class OrchestratorServer;

  // Everything of the loop goes before the loop itself.
  void release() {
    // Connections go first: when a session ends, its continuation adds to tasks_, which must still
    // exist then.
    connections_.clear();
    kernels_.clear();
    orchestratorAccepting_ = nullptr;
    orchestrator_ = nullptr;
    tasks_ = nullptr;
    stopper_ = nullptr;
  }

  std::vector<std::string> deviceSerials() const {
    std::vector<std::string> serials;
    for (NodeId id : model_.find("/*/features/serial")) {
      const std::string& path = model_.path(id);
      // Takes the text between the first two slashes: in "/dev1234/features/serial" the second
      // slash is at 8, so 7 characters from position 1 give "dev1234".
      serials.push_back(path.substr(1, path.find('/', 1) - 1));
    }
    return serials;
  }

  // Sets what differs from the defaults of KernelAnswer, which already stand for a local kernel
  // that speaks Cap'n Proto.
  KernelAnswer describe(const Kernel& kernel) const {
    KernelAnswer answer;
    answer.port = kernel.port;
    answer.uid.assign(kernel.setup.uid.begin(), kernel.setup.uid.end());
    answer.sessionProtocolVersion = kSessionProtocolVersion;
    return answer;
  }

  void notRunning(Orchestrator::GetKernelInfoResults::Builder result,
                  const std::string& deviceId) {
    setError(result, static_cast<std::uint16_t>(ErrorCode::KERNEL_NOT_FOUND),
             "The kernel of device '" + deviceId + "' is not running.");
  }

  // The port in use is expected back in the first parameter, where 0 means "not listening" to the
  // callers. The receiver owns the descriptor and closes it; close-on-exec has to be set by
  // listenOnLoopback, as kj is told that it is.
  kj::Own<kj::ConnectionReceiver> listen(std::uint16_t& port, std::uint16_t wanted = 0) {
    port = wanted;
    const int descriptor = listenOnLoopback(port);
    return lowLevel_->wrapListenSocketFd(descriptor,
                                         kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                                             kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC);
  }

  // Serves one stream and then calls itself for the next. serve() only sets the session going, so
  // a slow client does not hold up later ones. The receiver must outlive the promise.
  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& receiver, Role role, KernelUid uid) {
    return receiver.accept().then([this, &receiver, role, uid](kj::Own<kj::AsyncIoStream> stream) {
      serve(kj::mv(stream), role, uid);
      return acceptLoop(receiver, role, uid);
    });
  }

  void serve(kj::Own<kj::AsyncIoStream> stream, Role role, const KernelUid& uid);
  kj::Promise<void> afterHello(Connection& c, HelloFault fault);
  capnp::Capability::Client bootstrap(Connection& connection);

  // Destroying a connection cancels its promise and closes its stream. Must not be used from
  // within a connection's own promise. The entries of links_ stay.
  template <class Test>
  void closeWhere(Test test) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      it = test(*it->second) ? connections_.erase(it) : std::next(it);
    }
  }

  DeviceModel& model_;
  CapnpOptions options_;
  Version release_;
  CapnpFaults defaultFaults_;
  kj::LowLevelAsyncIoProvider* lowLevel_ = nullptr;
  kj::Timer* timer_ = nullptr;
  kj::Own<const kj::Executor> executor_;
  kj::Own<kj::PromiseFulfiller<void>> stopper_;
  ErrorLog errorLog_;
  kj::Own<kj::TaskSet> tasks_;
  std::vector<Kernel> kernels_;
  kj::Own<kj::ConnectionReceiver> orchestrator_;
  kj::Promise<void> orchestratorAccepting_ = nullptr;
  std::uint16_t orchestratorPort_ = 0;
  // The open connections, keyed by their index in links_.
  std::map<std::size_t, kj::Own<Connection>> connections_;
  // Guards links_, which threads other than the loop's read directly.
  mutable std::mutex countMutex_;
  mutable std::condition_variable accepted_;
  std::vector<kj::Own<CapnpLink>> links_;
  std::optional<KernelAnswer> selfAnswer_;
  std::map<std::string, KernelAnswer> kernelAnswers_;
  std::vector<OrchestratorRequest> requests_;
};

// What an orchestrator connection offers. Each method hands link_->answer two functions, one for
// the regular answer and one that fills in an error with a given code and text. The context is
// captured by value because the answer may be delayed beyond the method's return.
class CapnpServer::Loop::OrchestratorServer final : public Orchestrator::Server {
 public:
  OrchestratorServer(Loop& loop, kj::Own<CapnpLink> link) : loop_(loop), link_(kj::mv(link)) {}

 protected:
  kj::Promise<void> getCapabilityVersion(GetCapabilityVersionContext context) override {
    return link_->answer(
        loop_.timer(),
        [this, context]() mutable {
          loop_.recordRequest("getCapabilityVersion");
          context.getResults().setVersion(Orchestrator::CAPABILITY_VERSION);
        },
        failCall);
  }
  kj::Promise<void> getKernelInfo(GetKernelInfoContext context) override {
    return link_->answer(
        loop_.timer(),
        [this, context]() mutable {
          loop_.kernelInfo(context.getParams(), context.getResults());
        },
        [context](std::uint32_t code, const std::string& message) mutable {
          setError(context.getResults(), static_cast<std::uint16_t>(code), message);
        });
  }
  kj::Promise<void> getSelfKernelInfo(GetSelfKernelInfoContext context) override {
    return link_->answer(
        loop_.timer(),
        [this, context]() mutable { loop_.selfKernelInfo(context.getResults()); },
        [context](std::uint32_t code, const std::string& message) mutable {
          setError(context.getResults(), static_cast<std::uint16_t>(code), message);
        });
  }
  kj::Promise<void> getJqrKernelInfo(GetJqrKernelInfoContext context) override {
    return link_->answer(
        loop_.timer(),
        [this, context]() mutable {
          loop_.recordRequest("getJqrKernelInfo");
          // The regular answer is this error for every request, since no such kernel is simulated.
          setError(context.getResults(), static_cast<std::uint16_t>(ErrorCode::KERNEL_NOT_FOUND),
                   "No such kernel runs here.");
        },
        [context](std::uint32_t code, const std::string& message) mutable {
          setError(context.getResults(), static_cast<std::uint16_t>(code), message);
        });
  }

 private:
  Loop& loop_;
  kj::Own<CapnpLink> link_;
};

// The link is shared by reference count between the connection, links_ and the served object, so
// its record survives the session. If no kernel has the uid, the exception ends the session and
// the connection is closed.
capnp::Capability::Client CapnpServer::Loop::bootstrap(Connection& connection) {
  if (connection.role == Role::orchestrator) {
    return Orchestrator::Client(kj::heap<OrchestratorServer>(*this, kj::addRef(*connection.link)));
  }
  for (Kernel& kernel : kernels_) {
    if (kernel.setup.uid == connection.uid) {
      return qvn_capnp::Session::Client(
          kj::heap<SessionServer>(model_, *timer_, kernel.setup, kj::addRef(*connection.link)));
    }
  }
  KJ_FAIL_REQUIRE("kernel of the connection is gone");
}

// Two-party RPC with the role's capability, until the client goes, or what
// the fault puts in its place. A connection whose session ends is closed.
kj::Promise<void> CapnpServer::Loop::afterHello(Connection& c, HelloFault fault) {
  switch (fault) {
    case HelloFault::silentAfter:
      return kj::NEVER_DONE;
    case HelloFault::resetAfter:
      KJ_IF_MAYBE(fd, c.stream->getFd()) {
        // Lingering for zero seconds makes the close send a reset instead of an orderly end. The
        // close follows because the finished promise ends the session.
        const linger reset{1, 0};
        ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      }
      return kj::READY_NOW;
    case HelloFault::endlessSegments: {
      // The segment count word, then the first segment's size.
      static const std::uint8_t kFrame[8] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
      return c.stream->write(kFrame, sizeof(kFrame)).then([] { return kj::Promise<void>(kj::NEVER_DONE); });
    }
    default:
      // The order is fixed: the network refers to the buffered stream and the RPC system to the
      // network. The session lasts until the client disconnects.
      c.stream = kj::heap<kj_asio::BufferedStream>(kj::mv(c.stream));
      c.network = kj::heap<capnp::TwoPartyVatNetwork>(*c.stream, capnp::rpc::twoparty::Side::SERVER);
      c.rpc = kj::heap(capnp::makeRpcServer(*c.network, bootstrap(c)));
      return c.network->onDisconnect();
  }
}

// The hello first, then the session after it.
void CapnpServer::Loop::serve(kj::Own<kj::AsyncIoStream> stream, Role role, const KernelUid& uid) {
  // Gives the link a way to end the session from its side, through the join below.
  auto closing = kj::newPromiseAndFulfiller<void>();
  auto connection = kj::heap<Connection>();
  connection->role = role;
  connection->uid = uid;
  connection->link = kj::refcounted<CapnpLink>(defaultFaults_, kj::mv(closing.fulfiller));
  connection->stream = kj::mv(stream);
  std::size_t number = 0;
  {
    std::lock_guard<std::mutex> lock(countMutex_);
    // Read under the same lock as the push, so the number is the link's index.
    number = links_.size();
    links_.push_back(kj::addRef(*connection->link));
    accepted_.notify_all();
  }
  Connection& c = *connection;
  // Read once at this point, so faults set on the connection later do not change its hello.
  const HelloFault fault = c.link->faults.hello;
  kj::Promise<void> session = nullptr;
  if (fault == HelloFault::silent) {
    session = kj::NEVER_DONE;
  } else {
    c.hello = helloFrame(role, fault, options_.schema, release_);
    session = c.stream->write(c.hello.data(), c.hello.size()).then([this, &c, fault] {
      return afterHello(c, fault);
    });
  }
  // The session or the link's closing promise ends the connection, whichever comes first, and
  // errors count as an end. Erasing is left to tasks_ in a later turn, because erasing here would
  // destroy the promise whose continuation is running. If the entry is already gone, the erase
  // does nothing.
  c.running = session.exclusiveJoin(kj::mv(closing.promise))
                  .then([] {}, [](kj::Exception&&) {})
                  .then([this, number] {
                    tasks_->add(kj::evalLater([this, number] { connections_.erase(number); }));
                  })
                  .eagerlyEvaluate(nullptr);
  // The continuations above wait for a turn of the event loop, so the entry is in place before
  // anything can erase it.
  connections_.emplace(number, kj::mv(connection));
}

CapnpServer::CapnpServer(DeviceModel& model, const CapnpOptions& options, const Version& release)
    : loop_(std::make_unique<Loop>(model, options, release)) {
  loop_->prepareKernels();
  std::promise<void> started;
  std::future<void> startup = started.get_future();
  thread_ = std::thread([this, &started] { loop_->run(started); });
  try {
    // Waits until the ports listen, or rethrows what stopped the start.
    startup.get();
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a thread that was
    // not joined would terminate the program.
    thread_.join();
    throw;
  }
}

CapnpServer::~CapnpServer() {
  loop_->stop();
  thread_.join();
}

std::uint16_t CapnpServer::orchestratorPort() const {
  return loop_->call([&] { return loop_->orchestratorPort(); });
}

std::vector<KernelState> CapnpServer::kernels() const {
  return loop_->call([&] { return loop_->kernelStates(); });
}

// Returns a copy of the setup and port, which does not follow later stops and starts.
KernelState CapnpServer::kernelFor(const std::string& level) const {
  return loop_->call([&] {
    const auto& kernel = loop_->kernelFor(level);
    return KernelState{kernel.setup, kernel.port};
  });
}

void CapnpServer::stopKernel(const KernelUid& uid) {
  loop_->call([&] { loop_->stopKernel(loop_->kernel(uid)); });
}

std::uint16_t CapnpServer::startKernel(const KernelUid& uid) {
  return loop_->call([&] { return loop_->startKernelHere(loop_->kernel(uid)); });
}

void CapnpServer::stopOrchestrator() {
  loop_->call([&] { loop_->stopOrchestratorHere(); });
}

std::uint16_t CapnpServer::startOrchestrator() {
  return loop_->call([&] { return loop_->startOrchestratorHere(); });
}

void CapnpServer::setSelfKernelAnswer(std::optional<KernelAnswer> answer) {
  loop_->call([&] { loop_->setSelfKernelAnswer(std::move(answer)); });
}

void CapnpServer::setKernelAnswer(const std::string& deviceId, std::optional<KernelAnswer> answer) {
  loop_->call([&] { loop_->setKernelAnswer(deviceId, std::move(answer)); });
}

std::vector<OrchestratorRequest> CapnpServer::orchestratorRequests() const {
  return loop_->call([&] { return loop_->requests(); });
}

// Takes the mutex and not the loop, as does awaitConnections, whose wait would otherwise block
// accepting.
std::size_t CapnpServer::connectionCount() const { return loop_->connectionCount(); }

bool CapnpServer::awaitConnections(std::size_t count, std::chrono::milliseconds limit) const {
  return loop_->awaitConnections(count, limit);
}

void CapnpServer::setFaults(std::size_t connection, const CapnpFaults& faults) {
  loop_->call([&] { loop_->setFaults(connection, faults); });
}

void CapnpServer::setDefaultFaults(const CapnpFaults& faults) {
  loop_->call([&] { loop_->setDefaultFaults(faults); });
}

// Copies the requests on the loop thread, where they are recorded. Works for closed connections
// too and throws std::out_of_range for a number not yet accepted.
std::vector<SessionRequest> CapnpServer::sessionRequests(std::size_t connection) const {
  return loop_->call([&] {
    const auto& requests = loop_->link(connection).requests;
    return std::vector<SessionRequest>(requests.begin(), requests.end());
  });
}

std::vector<std::string> CapnpServer::pushFailures(std::size_t connection) const {
  return loop_->call([&] { return loop_->link(connection).pushFailures; });
}

}  // namespace qvn::simserver
