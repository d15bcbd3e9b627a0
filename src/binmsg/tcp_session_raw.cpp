#include "binmsg/tcp_session_raw.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/read_until.hpp>

#include "binmsg/message_format.hpp"
#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::binmsg {
namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kSocketBufferSize = 0x100000;

template <class Option>
int readBack(tcp::socket& socket) {
  Option option;
  socket.get_option(option);
  return static_cast<int>(option.value());
}

}  // namespace

ReadBufferPool::ReadBufferPool(std::shared_ptr<HandleTcpIp> handle, std::size_t bufferSize)
    : handle_(std::move(handle)), bufferSize_(bufferSize) {
  handle_->setReceiver(this);
}

ReadBufferPool::~ReadBufferPool() { handle_->setReceiver(nullptr); }

bool ReadBufferPool::wantsData() const {
  return !pending_.empty() && !buffers_[pending_.back()]->event().finished();
}

void ReadBufferPool::receiveReady() {
  ReceiveTarget target = payloadTarget();
  for (std::size_t id : pending_) {
    ReadBufferTcpIp& buffer = *buffers_[id];
    if (buffer.event().finished()) {
      continue;
    }
    const bool full = buffer.receiveNow(target);
    // The engine counts these bytes only when it parses the buffer: the
    // next receive goes on behind them.
    const std::size_t taken = buffer.targetBytes();
    target = {target.data + taken, target.size - taken};
    if (!full) {
      return;
    }
  }
}

// The room of the buffer that waits for the rest of its payload or holds the
// newest messages, or else the rest of the payload the engine assembles, is
// where the next bytes of the stream go, but only while every completed
// receive has been parsed.
ReceiveTarget ReadBufferPool::payloadTarget() const {
  const bool parsedUpToNow = received_.empty() && !pending_.empty() &&
                             !buffers_[pending_.front()]->event().finished();
  if (engine_ == nullptr || !parsedUpToNow) {
    return {};
  }
  if (continued_ != kNone) {
    return buffers_[continued_]->room();
  }
  return engine_->payloadRest();
}

bool ReadBufferPool::takesDataWhileWriting() const {
  return started_ && (pending_.empty() || !buffers_[pending_.back()]->event().error());
}

void ReadBufferPool::receiveWhileWriting() {
  if (!takesDataWhileWriting()) {
    return;
  }
  receiveReady();
  while (!wantsData()) {
    if (!pending_.empty()) {
      boost::system::error_code failure;
      const bool full = buffers_[pending_.back()]->receiveMore(failure);
      if (failure) {
        postFresh();
        buffers_[pending_.back()]->fail(failure);
      }
      if (!full) {
        return;
      }
    }
    postFresh();
    receiveReady();
  }
}

void ReadBufferPool::startReads() {
  started_ = true;
  for (std::size_t id = 0; id < buffers_.size() && pending_.size() < kPendingReceives; ++id) {
    if (states_[id] == New || states_[id] == Free) {
      post(id);
    }
  }
  while (pending_.size() < kPendingReceives) {
    postFresh();
  }
}

void ReadBufferPool::postFresh() {
  for (std::size_t id = 0; id < buffers_.size(); ++id) {
    if (states_[id] == New || states_[id] == Free) {
      post(id);
      return;
    }
  }
  buffers_.push_back(std::make_shared<ReadBufferTcpIp>(handle_, bufferSize_));
  states_.push_back(New);
  post(buffers_.size() - 1);
}

void ReadBufferPool::inject(const std::uint8_t* bytes, std::size_t size) {
  buffers_.push_back(std::make_shared<ReadBufferTcpIp>(handle_, bufferSize_));
  states_.push_back(Received);
  ReadBufferTcpIp& buffer = *buffers_.back();
  std::memcpy(buffer.data().data(), bytes, size);
  buffer.setValid(size);
  received_.push_front(buffers_.size() - 1);
}

void ReadBufferPool::post(std::size_t id) {
  pending_.push_back(id);
  buffers_[id]->readAsync();
  states_[id] = ReceivePending;
}

void ReadBufferPool::collect(session_protocol::StateEngine& engine, SequenceQueue& queue) {
  engine_ = &engine;
  // A look at the socket is a system call: none when a wait has just
  // completed a receive.
  if (!hasArrivals()) {
    receiveReady();
  }
  std::exception_ptr failure;
  try {
    takeFinishedReceives();
  } catch (...) {
    // What arrived before the failure is still handed to the caller.
    failure = std::current_exception();
  }
  shrink();
  for (std::size_t i = 0; i < received_.size(); ++i) {
    parse(received_[i], i + 1 == received_.size(), engine, queue);
  }
  received_.clear();
  appendBehindNewest(engine);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

bool ReadBufferPool::hasArrivals() const {
  return !received_.empty() ||
         (!pending_.empty() && buffers_[pending_.front()]->event().finished());
}

void ReadBufferPool::takeFinishedReceives() {
  while (!pending_.empty() && buffers_[pending_.front()]->event().finished()) {
    const std::size_t id = pending_.front();
    waitForTransfer(*buffers_[id]);
    receivedBytes_ += buffers_[id]->validSize() + buffers_[id]->targetBytes();
    states_[id] = Received;
    pending_.pop_front();
    received_.push_back(id);
  }
}

void ReadBufferPool::shrink() {
  if (buffers_.size() >= kShrinkFrom && (states_.back() == New || states_.back() == Free)) {
    buffers_.pop_back();
    states_.pop_back();
  }
}

void ReadBufferPool::parse(std::size_t id, bool last, session_protocol::StateEngine& engine,
                           SequenceQueue& queue) {
  ReadBufferTcpIp& buffer = *buffers_[id];
  const std::size_t targetBytes = buffer.takeTargetBytes();
  if (continued_ != kNone) {
    // What this receive put into the room of the waiting buffer comes first.
    const std::size_t continued = std::exchange(continued_, kNone);
    buffers_[continued]->extend(targetBytes);
    drain(continued, continuedHeld_, last && !buffer.hasData(), engine, queue);
  } else {
    engine.payloadReceived(targetBytes, queue);
  }
  drain(id, false, last, engine, queue);
}

// A buffer may wait for the rest of its last payload only when it holds the
// latest bytes of the stream: the next receive then goes into its room.
void ReadBufferPool::drain(std::size_t id, bool heldBefore, bool mayWait,
                           session_protocol::StateEngine& engine, SequenceQueue& queue) {
  ReadBufferTcpIp& buffer = *buffers_[id];
  engine.setCurrentBufferId(static_cast<std::uint16_t>(id));
  engine.allowWaitingInBuffer(mayWait);
  while (buffer.hasData()) {
    engine.process(buffer, queue);
    if (engine.waitsInBuffer()) {
      break;
    }
  }
  const bool held = heldBefore || engine.held();
  engine.clearHeld();
  if (buffer.hasData()) {
    continued_ = id;
    continuedHeld_ = held;
    states_[id] = Held;
    return;
  }
  if (!held) {
    buffer.reset();
  }
  states_[id] = held ? Held : Free;
}

// Only behind the newest messages: the messages of the appended bytes follow
// them in the queue, and the buffer is released with the last of them. A
// payload under way keeps going to its assembly.
void ReadBufferPool::appendBehindNewest(const session_protocol::StateEngine& engine) {
  if (continued_ != kNone || engine.state() == session_protocol::StateEngine::Payload) {
    return;
  }
  const std::size_t id = engine.newestBufferId();
  if (id >= buffers_.size() || states_[id] != Held || buffers_[id]->hasData() ||
      buffers_[id]->room().size < kMinAppendRoom) {
    return;
  }
  continued_ = id;
  continuedHeld_ = true;
}

std::size_t ReadBufferPool::heldBytes() const {
  std::size_t bytes = 0;
  for (std::size_t id = 0; id < buffers_.size(); ++id) {
    if (states_[id] == Held) {
      bytes += buffers_[id]->validSize();
    }
  }
  return bytes;
}

void ReadBufferPool::release(std::uint16_t id) {
  // The engine still reads a waiting payload there, or a receive may have
  // gone into its room already; it is freed once parsed. A buffer kept only
  // for its room is freed now.
  if (id == continued_) {
    continuedHeld_ = false;
    const bool roomMayBeUsed = !pending_.empty() && buffers_[pending_.front()]->event().finished();
    if (buffers_[id]->hasData() || roomMayBeUsed) {
      return;
    }
    continued_ = kNone;
  }
  buffers_.at(id)->reset();
  states_[id] = Free;
}

TcpIpSessionRaw::TcpIpSessionRaw(const SessionLimits& limits)
    : handle_(std::make_shared<HandleTcpIp>(limits)),
      current_(std::make_unique<WriteBufferTcpIp>(handle_)),
      previous_(std::make_unique<WriteBufferTcpIp>(handle_)),
      pool_(handle_, ReadBufferTcpIp::kCapacity),
      lineBuffer_(limits.maxLineLength) {}

TcpIpSessionRaw::~TcpIpSessionRaw() {
  try {
    close();
  } catch (...) {
    logException(std::current_exception(), "InterfaceSessionRaw dtor");
  }
}

void TcpIpSessionRaw::open(const tcp::endpoint& endpoint) {
  logging::LogRecord(logging::status) << "Opening session: " << endpoint.address().to_string();
  handle_->connect(endpoint);
  configureSocket();
}

void TcpIpSessionRaw::adopt(int nativeSocket) {
  handle_->adopt(nativeSocket);
  configureSocket();
}

void TcpIpSessionRaw::configureSocket() {
  tcp::socket& socket = handle_->socket();
  socket.set_option(tcp::socket::send_buffer_size(kSocketBufferSize));
  socket.set_option(tcp::socket::receive_buffer_size(kSocketBufferSize));
  logging::LogRecord(logging::debug) << "Send buffer size (SOL_SOCKET/SO_SNDBUF): "
                                     << readBack<tcp::socket::send_buffer_size>(socket);
  logging::LogRecord(logging::debug) << "Receive buffer size (SOL_SOCKET/SO_RCVBUF): "
                                     << readBack<tcp::socket::receive_buffer_size>(socket);
  logging::LogRecord(logging::debug)
      << "No delay (IPPROTO_TCP/TCP_NODELAY): " << readBack<tcp::no_delay>(socket);
}

void TcpIpSessionRaw::close() noexcept { handle_->close(); }

void TcpIpSessionRaw::makeRoom() {
  if (current_->isFull()) {
    flush();
  }
}

void TcpIpSessionRaw::transfer(const char* data, std::uint64_t size) {
  makeRoom();
  std::vector<std::uint8_t>& piece = current_->nextPiece();
  piece.assign(data, data + size);
  current_->commitPiece();
}

void TcpIpSessionRaw::transferMessage(std::uint16_t type, std::uint16_t reference,
                                      std::vector<std::uint8_t>& message) {
  makeRoom();
  appendMessageHeader(current_->nextPiece(), type,
                      static_cast<std::uint32_t>(message.size() + kHeaderSize), reference);
  current_->commitPiece();
  if (!message.empty()) {
    current_->nextPiece().swap(message);
    current_->commitPiece();
  }
  message.clear();
}

void TcpIpSessionRaw::flush() {
  if (current_->count() == 0) {
    return;
  }
  waitForTransfer(*previous_);
  previous_->clear();
  std::swap(current_, previous_);
  previous_->writeAsync();
  // Completions only run inside our polls: push what the socket did not
  // take at once as far as it goes now, so that it does not wait for the
  // next call.
  if (!previous_->event().finished()) {
    handle_->poll();
  }
}

void TcpIpSessionRaw::awaitCompletion(Clock::time_point deadline) {
  const bool writing = previous_->pending() && !previous_->event().finished();
  const short events = handle_->waitReady(deadline, pool_.wantsData(), writing);
  if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) {
    pool_.receiveReady();
  }
  if (writing && events != 0) {
    handle_->poll();
  }
}

void TcpIpSessionRaw::progressWrite() {
  if (previous_->pending() && !previous_->event().finished()) {
    handle_->poll();
  }
}

bool TcpIpSessionRaw::wouldBlock() {
  handle_->poll();
  return current_->isFull() && previous_->pending() && !previous_->event().finished();
}

std::string TcpIpSessionRaw::readLine() {
  const SessionLimits& limits = handle_->limits();
  bool done = false;
  boost::system::error_code error;
  std::size_t length = 0;
  boost::asio::async_read_until(handle_->socket(), lineBuffer_, '\n',
                                [&](const boost::system::error_code& e, std::size_t n) {
                                  error = e;
                                  length = n;
                                  done = true;
                                });
  if (!handle_->runUntilDone(done, Clock::now() + limits.lineTimeout,
                             [this] { handle_->socket().cancel(); })) {
    BOOST_THROW_EXCEPTION(QVTimeoutException("No complete line received within " +
                                             std::to_string(limits.lineTimeout.count()) + " ms."));
  }
  if (error == boost::asio::error::not_found) {
    BOOST_THROW_EXCEPTION(QVIOException("No line feed within the first " +
                                        std::to_string(limits.maxLineLength) + " bytes received."));
  }
  if (error == boost::asio::error::eof) {
    BOOST_THROW_EXCEPTION(QVIOConnectionResetException(
        "The connection was closed before a complete line was received."));
  }
  if (error) {
    handleError(error, "line read");
  }
  const char* text = static_cast<const char*>(lineBuffer_.data().data());
  std::string line(text, length - 1);
  lineBuffer_.consume(length);
  return line;
}

void TcpIpSessionRaw::passLineRest() {
  if (lineBuffer_.size() == 0) {
    return;
  }
  pool_.inject(static_cast<const std::uint8_t*>(lineBuffer_.data().data()), lineBuffer_.size());
  lineBuffer_.consume(lineBuffer_.size());
}

}  // namespace qvn::binmsg
