#include "simserver/sim_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include "binmsg/message_format.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/result_code.hpp"
#include "simserver/request_handler.hpp"

namespace qvn::simserver {
namespace {

using namespace std::chrono_literals;

// How long a connection sleeps between looks at its streams and its fault
// switches; new requests and the shutdown at the server's stop wake it at
// once.
constexpr auto kStreamInterval = 1ms;
constexpr auto kIdleInterval = 20ms;

// Takes the available requests from the queue; hands them to the handler,
// or drops them when there is none.
std::size_t takeRequests(binmsg::SequenceQueue& queue, RequestHandler* handler,
                         FaultSocket& socket) {
  std::size_t taken = 0;
  for (binmsg::SessionRawSequence& sequence : queue) {
    if (!sequence.isAvailable()) {
      continue;
    }
    sequence.markProcessed();
    ++taken;
    if (handler == nullptr) {
      continue;
    }
    const Request request{sequence.type(), sequence.reference(), sequence.path(),
                          sequence.payload(), sequence.payloadLength()};
    if (RequestHandler::expectsReply(request)) {
      socket.beginReply();
    }
    handler->handle(request);
    socket.endReply();
  }
  return taken;
}

}  // namespace

SimConnection::SimConnection(int socket, DeviceModel& model, const StopSignal& stop,
                             const Faults& faults, const Version& version,
                             ServerFamily family)
    : socket_(socket),
      model_(model),
      stop_(stop),
      faults_(faults),
      version_(version),
      family_(family),
      thread_([this] { run(); }) {}

SimConnection::~SimConnection() {
  shutdown();
  thread_.join();
}

void SimConnection::shutdown() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (open_) {
    ::shutdown(socket_, SHUT_RDWR);
  }
}

void SimConnection::run() {
  try {
    session_ = std::make_unique<binmsg::IoSessionRaw>(binmsg::AcceptedSocket{socket_});
  } catch (const std::exception& e) {
    logging::LogRecord(logging::warning)
        << "Simulated server cannot serve a connection: " << e.what();
    {
      std::lock_guard<std::mutex> lock(socketMutex_);
      ::close(socket_);
      open_ = false;
    }
    countRequests(0, true);
    return;
  }
  bool reset = false;
  try {
    FaultSocket socket(*session_, faults_, stop_, version_, family_);
    while (faults_.get().silent && !stop_.waitFor(kIdleInterval)) {
    }
    if (!stop_.isSet()) {
      hello(socket);
      serve(socket);
    }
  } catch (const ConnectionAbort& abort) {
    reset = abort.reset;
  } catch (const std::exception& e) {
    logging::LogRecord(logging::debug) << "Simulated server connection ended: " << e.what();
  }
  end(reset);
}

// A refused client learns why; on a broken connection this fails as well.
void SimConnection::hello(FaultSocket& socket) {
  try {
    socket.serveHello();
  } catch (const std::exception& e) {
    binmsg::buildErrorReply(socket.messageBuffer(), result::connectionInvalid,
                            std::string(e.what()));
    socket.transfer(binmsg::typeCode(binmsg::MessageType::error), 0);
    socket.flush();
    throw;
  }
}

// Flushes before it sleeps. The sleep is a wait inside the session, which
// ends at once when the flush's waits have taken in requests already.
void SimConnection::serve(FaultSocket& socket) {
  RequestHandler handler(model_, socket, family_);
  binmsg::SequenceQueue queue;
  while (!stop_.isSet()) {
    socket.receive(queue);
    // Read after the receive: a switch made before a request was sent acts
    // on that request.
    const Faults faults = faults_.get();
    handler.setUnansweredPath(faults.unansweredPath);
    handler.setReverseVectorBlocks(faults.reverseVectorBlocks);
    const std::size_t taken = takeRequests(queue, faults.silent ? nullptr : &handler, socket);
    countRequests(taken, false);
    bool backlog = false;
    if (!faults.silent) {
      if (const std::uint32_t skip = faults_.takeSkipSamples(model_.now(), kClockbase)) {
        handler.skipSamples(skip);
      }
      backlog = handler.stream();
    }
    socket.flush();
    if (!backlog) {
      const bool streaming = handler.hasStreams() && !faults.silent;
      session_->waitForTransfer(streaming ? kStreamInterval : kIdleInterval);
    }
  }
}

// A reset dissolves the association of the socket, which aborts an
// established connection with a reset segment; otherwise closing the
// session shuts the connection down in order.
void SimConnection::end(bool reset) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (reset) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(socket_, &unspecified, sizeof(unspecified));
  }
  session_.reset();
  open_ = false;
  countRequests(0, true);
}

void SimConnection::countRequests(std::size_t taken, bool ended) {
  if (taken == 0 && !ended) {
    return;
  }
  std::lock_guard<std::mutex> lock(countMutex_);
  requests_ += taken;
  ended_ = ended_ || ended;
  counted_.notify_all();
}

bool SimConnection::awaitRequests(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(countMutex_);
  counted_.wait_for(lock, limit, [&] { return requests_ >= count || ended_; });
  return requests_ >= count;
}

std::optional<std::size_t> SimConnection::requestsIfEnded() {
  std::lock_guard<std::mutex> lock(countMutex_);
  return ended_ ? std::optional<std::size_t>(requests_) : std::nullopt;
}

}  // namespace qvn::simserver
