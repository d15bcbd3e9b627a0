#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "qvn/orchestrator/orchestrator.capnp.h"
#include "qvn/session/session_protocol.capnp.h"

// A plain Cap'n Proto client of the simulated server, written from the
// schema alone: its own event loop on the test's thread, the hello read by
// hand, two-party RPC on the stream.

namespace qvn::test {

// A value as a subscriber received it.
struct Pushed {
  std::string path;
  std::uint64_t timestamp;
  qvn_capnp::Value::Which member;
  std::int64_t integer = 0;    // int64, or the counter of a cntSample
  double real = 0;             // double
  std::size_t bytes = 0;       // length of a string or of vector data
  std::uint16_t valueType = 0; // of vector data
  std::uint32_t extraHeaderInfo = 0;
  std::uint64_t firstSample = 0;  // time stamp in the demodulator vector's header
};

class CapnpLoop {
 public:
  CapnpLoop() : io_(kj::setupAsyncIo()) {}
  // The test fixture's destructor may not throw.
  ~CapnpLoop() noexcept {}

  kj::WaitScope& waitScope() { return io_.waitScope; }
  kj::Timer& timer() { return io_.provider->getTimer(); }
  kj::Own<kj::AsyncIoStream> connect(std::uint16_t port);
  // Turns the loop until the condition holds or the limit has passed;
  // whether it holds.
  bool waitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  template <class T>
  T wait(kj::Promise<T>&& promise) {
    return promise.wait(io_.waitScope);
  }

 private:
  kj::AsyncIoContext io_;
};

// One connection: the hello frame as received, then the server's
// capability.
class CapnpPeer {
 public:
  // Reads the hello for at most the limit; what came by then is hello().
  CapnpPeer(CapnpLoop& loop, std::uint16_t port,
            std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& hello() const { return hello_; }
  // Starts RPC after the hello.
  capnp::Capability::Client bootstrap();
  qvn_capnp::Session::Client session() {
    return bootstrap().castAs<qvn_capnp::Session>();
  }
  qvn_capnp::Orchestrator::Client orchestrator() {
    return bootstrap().castAs<qvn_capnp::Orchestrator>();
  }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  std::string hello_;
  kj::Own<capnp::TwoPartyClient> rpc_;
};

// The streaming handle a subscriber hands to the kernel: records every
// value, or refuses every push once told to.
class Recorder final : public qvn_capnp::StreamingHandle::Server {
 public:
  struct State {
    std::vector<Pushed> values;
    std::size_t batches = 0;
    bool refuse = false;
  };
  explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 protected:
  kj::Promise<void> sendValues(SendValuesContext context) override;

 private:
  std::shared_ptr<State> state_;
};

Pushed toPushed(qvn_capnp::AnnotatedValue::Reader value);
std::string clientIdOf(char fill);


inline constexpr std::uint64_t kTicksPerMs = 60000;

inline capnp::Data::Reader dataOf(const std::string& bytes) {
  return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
}

// A subscriber with its streaming handle on the test's loop.
struct Subscriber {
  std::shared_ptr<Recorder::State> state = std::make_shared<Recorder::State>();
  qvn_capnp::StreamingHandle::Client handle = kj::heap<Recorder>(state);
};

}  // namespace qvn::test
