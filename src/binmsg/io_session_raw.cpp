/*
 * Drives one TCP session and ties its receive pool to the engine that builds messages. Transfers,
 * receives and waits run through guarded, which closes the socket on the first exception and
 * records its text; checkUsable then refuses later calls with that text. A receive first returns
 * the buffers of processed messages, then moves the pending write and the reads along and collects
 * what has arrived. Outgoing messages are composed in messageBuffer_, framed by transfer and put
 * on the wire by flush.
 */
#include "binmsg/io_session_raw.hpp"

#include <new>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "binmsg/hello.hpp"
#include "binmsg/message_format.hpp"
#include "binmsg/tcp_session_raw.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::binmsg {
namespace {

// Ids below the pool's buffer count belong to the pool and the rest to the engine's temporary
// buffers, so the pool must stay below this number for the two ranges not to overlap.
constexpr std::uint32_t kFirstTemporaryId = 0x8000;

const char* const kVerifyHint =
    " encountered during connection. Verify that:\n - Server is running;\n - Destination host "
    "is reachable;\n - Ports are open in firewalls;\n - Server OPEN mode is ON.";

}  // namespace

void throwClosedAfter(const std::string& failure) {
  BOOST_THROW_EXCEPTION(
      QVIOException("The session to the data server was closed after an error: " + failure));
}

// When connect throws, the session built so far is destroyed on the way out. System errors keep
// their text in the new exception, other errors do not, and lack of memory passes through
// unlogged.
std::unique_ptr<TcpIpSessionRaw> detail::openSession(
    const SessionLimits& limits, const std::function<void(TcpIpSessionRaw&)>& connect) {
  try {
    auto tcp = std::make_unique<TcpIpSessionRaw>(limits);
    connect(*tcp);
    return tcp;
  } catch (const boost::system::system_error& e) {
    logging::LogRecord(logging::error)
        << "System error " << e.code().category().name() << ":" << e.code().value() << " ("
        << e.code().message() << ")" << kVerifyHint;
    BOOST_THROW_EXCEPTION(QVSocketException(e.what()));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    logging::LogRecord(logging::error) << "An error" << kVerifyHint;
    BOOST_THROW_EXCEPTION(QVSocketException());
  }
}

IoSessionRaw::IoSessionRaw(const Endpoint& endpoint, const SessionLimits& limits)
    : tcp_(detail::openSession(limits, [&](TcpIpSessionRaw& tcp) { tcp.open(endpoint); })),
      engine_(kFirstTemporaryId, limits.maxMessageLength) {}

IoSessionRaw::IoSessionRaw(AcceptedSocket socket, const SessionLimits& limits)
    : tcp_(detail::openSession(limits,
                               [&](TcpIpSessionRaw& tcp) { tcp.adopt(socket.nativeHandle); })),
      engine_(kFirstTemporaryId, limits.maxMessageLength) {}

// Defined here because the header only declares TcpIpSessionRaw, while destroying the unique_ptr
// needs the complete type.
IoSessionRaw::~IoSessionRaw() = default;

bool IoSessionRaw::serveHello() {
  extensionsEnabled_ = sendHelloMsg(*this);
  return extensionsEnabled_;
}

void IoSessionRaw::checkUsable() const {
  if (!failure_.empty()) {
    throwClosedAfter(failure_);
  }
}

// A failed transfer or a broken frame leaves the stream at an unknown place:
// close it rather than read on.
template <class F>
void IoSessionRaw::guarded(F&& operation) {
  // Stands outside the try block, so a call on a closed session neither replaces the first failure
  // nor wraps its text once more.
  checkUsable();
  try {
    operation();
  } catch (const std::exception& e) {
    failure_ = e.what();
    // Remembered separately because failure_ keeps only the text and not the type of the
    // exception.
    outOfMemory_ = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    tcp_->close();
    throw;
  }
}

void IoSessionRaw::receive(SequenceQueue& queue) {
  guarded([&] {
    // Buffers go back first, so that the reads started below can use them again in this same call.
    releaseBuffers(queue, [this](std::uint16_t id) {
      if (id < tcp_->pool().bufferCount()) {
        tcp_->pool().release(id);
      } else {
        engine_.temporaryBuffers().release(id);
      }
    });
    tcp_->passLineRest();
    tcp_->progressWrite();
    tcp_->pool().startReads();
    tcp_->pool().collect(engine_, queue);
  });
}

// Runs outside guarded: an exception from reading a line is passed on without being recorded in
// failure_.
std::string IoSessionRaw::readLine() {
  checkUsable();
  return tcp_->readLine();
}

void IoSessionRaw::transfer(const char* data, std::uint64_t size) {
  guarded([&] { tcp_->transfer(data, size); });
}

void IoSessionRaw::transfer(std::uint16_t type, std::uint16_t reference) {
  // A message that does not go out is dropped: the next one is composed in
  // this buffer and would go out behind it.
  try {
    // Checked outside guarded, because an oversized message has put nothing into the stream: it is
    // dropped and the session stays open.
    checkFramedPayloadSize(messageBuffer_.size());
    guarded([&] { tcp_->transferMessage(type, reference, messageBuffer_); });
  } catch (...) {
    messageBuffer_.clear();
    throw;
  }
}

void IoSessionRaw::flush() {
  guarded([&] { tcp_->flush(); });
}

void IoSessionRaw::waitForTransfer(std::chrono::nanoseconds limit) {
  guarded([&] {
    // Reads are started first, so that arriving data can end the wait.
    tcp_->pool().startReads();
    // Data that a former wait took in and no receive has handed over yet
    // ends the wait before it starts.
    if (!tcp_->pool().hasArrivals()) {
      tcp_->awaitCompletion(std::chrono::steady_clock::now() + limit);
    }
  });
}

bool IoSessionRaw::hasArrivals() const { return tcp_->pool().hasArrivals(); }

int IoSessionRaw::nativeHandle() const { return tcp_->nativeHandle(); }

// Adds up the pool's buffers, the temporary buffers and the bytes the engine has accumulated.
std::size_t IoSessionRaw::heldBytes() const {
  return tcp_->pool().heldBytes() + engine_.temporaryBuffers().heldBytes() +
         engine_.accumulatedBytes();
}

std::uint64_t IoSessionRaw::receivedBytes() const { return tcp_->pool().receivedBytes(); }

std::size_t IoSessionRaw::receiveBufferCount() const { return tcp_->pool().bufferCount(); }

bool IoSessionRaw::wouldBlock() {
  checkUsable();
  return tcp_->wouldBlock();
}

}  // namespace qvn::binmsg
