/*
 * Carries the bytes of one TCP session through a private I/O context that runs only while a caller
 * polls or waits. A transfer is started by writeAsync or readAsync, which mark it pending, and is
 * settled by waitForTransfer, which waits if needed and turns a failure into an exception. Both
 * try the socket directly with non-blocking system calls; only the unsent rest of a write becomes
 * an asynchronous operation. Each buffer has one completion record, shared with the handlers,
 * while the socket and the slow-transfer timer in the handle are common to all its buffers. A
 * write that waits also lets the registered receiver take incoming data.
 */
#include "binmsg/tcp_handle.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"

namespace qvn::binmsg {
namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Longest single wait in the loop of runUntilDone that collects the completion of an abandoned
// operation.
constexpr auto kDestructorPoll = std::chrono::milliseconds(5);

// Cancelling or re-arming the timer also runs this handler, with operation_aborted. That case must
// leave the record alone, because the record may already serve a later transfer.
void onTransferTimeout(EventHandleTcpIp& event, const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  event.setTimedOut();
  if (!event.finished()) {
    logging::LogRecord(logging::warning)
        << "Timeout is over but transfer is not marked as finished!";
  }
}

// Asio needs the protocol to take over a native socket. It is read from the socket's own local
// address, and any family other than AF_INET6 is treated as IPv4.
tcp protocolOf(int nativeSocket) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(nativeSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "getsockname");
  }
  return address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
}

// One receive without waiting: the byte count, 0 when the socket holds
// nothing now, or the failure (the end of the stream included).
std::size_t receiveWithoutWaiting(int socket, iovec* pieces, std::size_t count,
                                  boost::system::error_code& failure) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  ssize_t received;
  // A signal can end the call before any data arrives; that is neither a failure nor an empty
  // socket, so the call is repeated.
  do {
    received = ::recvmsg(socket, &message, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received > 0) {
    return static_cast<std::size_t>(received);
  }
  // On a stream socket a result of 0 means that the peer has ended its side, provided the pieces
  // offer room for at least one byte. It is reported as eof, since the returned 0 alone also
  // stands for "nothing now".
  if (received == 0) {
    failure = boost::asio::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    failure = boost::system::error_code(errno, boost::system::system_category());
  }
  return 0;
}

}  // namespace

HandleTcpIp::HandleTcpIp(const SessionLimits& limits) : limits_(limits) {}

// An exception leaving a destructor would terminate the program, so it is logged instead.
HandleTcpIp::~HandleTcpIp() {
  try {
    timer_.cancel();
    close();
  } catch (...) {
    logException(std::current_exception(), "HandleSocket dtor");
  }
}

void HandleTcpIp::connect(const tcp::endpoint& endpoint) {
  socket_.open(endpoint.protocol());
  openedBy_ = ::getpid();
  socket_.set_option(tcp::no_delay(true));
  socket_.set_option(tcp::socket::reuse_address(true));
  bool done = false;
  boost::system::error_code error;
  // The handler writes to the locals error and done through references. That is valid only because
  // runUntilDone does not return, even at the deadline or on an interruption, before the handler
  // has run.
  socket_.async_connect(endpoint, [&](const boost::system::error_code& e) {
    error = e;
    done = true;
  });
  const bool completed = runUntilDone(done, Clock::now() + limits_.connect, [this] {
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
  if (!completed) {
    throw boost::system::system_error(
        boost::asio::error::timed_out,
        "No answer within the connect limit of " + std::to_string(limits_.connect.count()) +
            " ms");
  }
  if (error) {
    throw boost::system::system_error(error);
  }
}

void HandleTcpIp::adopt(int nativeSocket) {
  socket_.assign(protocolOf(nativeSocket), nativeSocket);
  // Records the adopting process as the owner, so close() in this process shuts the connection
  // down as it does for a socket opened by connect().
  openedBy_ = ::getpid();
  socket_.set_option(tcp::no_delay(true));
}

void HandleTcpIp::poll() {
  // A context that ran out of work is stopped, and polling it would return at once without running
  // newer handlers until it is restarted.
  if (context_.stopped()) {
    context_.restart();
  }
  context_.poll();
}

void HandleTcpIp::runOneUntil(Clock::time_point deadline) {
  if (context_.stopped()) {
    context_.restart();
  }
  context_.run_one_until(deadline);
}

// The operation's handler must set done, and abandon must make that handler complete soon, because
// the drain loop has no deadline of its own.
bool HandleTcpIp::runUntilDone(const bool& done, Clock::time_point deadline,
                               const std::function<void()>& abandon) {
  const auto drain = [&] {
    abandon();
    while (!done) {
      runOneUntil(Clock::now() + kDestructorPoll);
    }
  };
  try {
    while (!done && Clock::now() < deadline) {
      // The wait is cut into slices so that an interruption is noticed between them, even if no
      // completion arrives for the whole time.
      runOneUntil(std::min(deadline, Clock::now() + threading::kInterruptionSlice));
      if (!done) {
        threading::checkInterruption();
      }
    }
  } catch (const threading::InterruptedException&) {
    drain();
    throw;
  }
  if (done) {
    return true;
  }
  drain();
  return false;
}

short HandleTcpIp::waitReady(Clock::time_point deadline, bool readable, bool writable) {
  if (!socket_.is_open() || (!readable && !writable)) {
    return 0;
  }
  pollfd watched{socket_.native_handle(),
                 static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0};
  // A deadline already past gives a zero wait, which still looks at the socket once; a negative
  // time would make ppoll fail. The rest is split for timespec: 1.5 s becomes 1 second and
  // 500000000 nanoseconds.
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec limit{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
  // An interrupted wait counts as an early end; the callers look again.
  return ::ppoll(&watched, 1, &limit, nullptr) > 0 ? watched.revents : 0;
}

bool HandleTcpIp::receiverTakesData() const {
  return receiver_ != nullptr && receiver_->takesDataWhileWriting();
}

void HandleTcpIp::receiveForReceiver() {
  if (receiverTakesData()) {
    receiver_->receiveWhileWriting();
  }
}

void HandleTcpIp::close() noexcept {
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  if (socket_.is_open()) {
    // A child made by fork() shares the socket with its parent: a shutdown
    // there would end the parent's connection, a close ends only its own.
    if (openedBy_ == ::getpid()) {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
  }
  // Every aborted transfer completes now, so no handler outlives its buffer.
  context_.restart();
  // Runs until no work is left, which ends because the socket and the timer were cancelled above.
  // The restart comes first, since run() returns immediately on a stopped context.
  context_.run(ignored);
}

void EventHandleTcpIp::reset() {
  finished_ = false;
  bytes_ = 0;
  error_.clear();
  timedOut_ = false;
}

void EventHandleTcpIp::setFinished(const boost::system::error_code& error, std::uint64_t bytes) {
  error_ = error;
  bytes_ = bytes;
  finished_ = true;
}

TcpTransfer::TcpTransfer(std::shared_ptr<HandleTcpIp> handle) : handle_(std::move(handle)) {}

void TcpTransfer::throwIfTransferPending() const {
  if (pending_) {
    BOOST_THROW_EXCEPTION(QVIOException("Transfer is still pending!"));
  }
}

// The transfer stays pending until awaitTransfer collects it, even if its record is finished
// earlier. The returned pointer lets a handler keep the record alive by itself.
std::shared_ptr<EventHandleTcpIp> TcpTransfer::startTransfer() {
  event_->reset();
  pending_ = true;
  return event_;
}

// Until the slow-transfer timer's handler has run, its expiry ends the wait:
// one that expired before the wait began makes it return at once, or the
// handler would run only at the stall limit and the slow transfer would go
// unlogged until then.
Clock::time_point TcpTransfer::wakeUpBy(Clock::time_point deadline) const {
  return event_->timedOut() ? deadline : std::min(deadline, handle_->timer().expiry());
}

// Without a commitPiece() in between, a second call returns the same piece, emptied again. Growing
// the list may move the pieces, so an earlier reference must not be kept across calls.
std::vector<std::uint8_t>& WriteBufferTcpIp::nextPiece() {
  if (pieces_.size() <= count_) {
    pieces_.resize(count_ + 1);
  }
  pieces_[count_].clear();
  return pieces_[count_];
}

// The size is counted here, so the piece must be filled before and left unchanged afterwards:
// writeAsync compares the bytes sent with this total.
void WriteBufferTcpIp::commitPiece() {
  total_ += pieces_[count_].size();
  ++count_;
}

void WriteBufferTcpIp::clear() {
  count_ = 0;
  total_ = 0;
  gatherList_.clear();
}

void WriteBufferTcpIp::writeAsync() {
  throwIfTransferPending();
  std::shared_ptr<EventHandleTcpIp> event = startTransfer();
  // A message mostly fits into the socket's buffer at once: one gathered
  // send, without a pass through the I/O context. Only what the socket did
  // not take goes on as an asynchronous write.
  std::vector<iovec>& pieces = ioVectors_;
  pieces.clear();
  for (std::size_t i = 0; i < count_; ++i) {
    if (!pieces_[i].empty()) {
      pieces.push_back({pieces_[i].data(), pieces_[i].size()});
    }
  }
  std::size_t sent = 0;
  if (!pieces.empty()) {
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    ssize_t result;
    do {
      // MSG_NOSIGNAL makes a connection closed by the peer show up as an error code here rather
      // than as a SIGPIPE that could end the process.
      result = ::sendmsg(handle_->socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      event->setFinished(boost::system::error_code(errno, boost::system::system_category()), 0);
      return;
    }
    sent = result < 0 ? 0 : static_cast<std::size_t>(result);
  }
  // Also true for a buffer without any bytes: nothing was sent, the total is 0, and the transfer
  // finishes successfully at once.
  if (sent == total_) {
    event->setFinished(boost::system::error_code(), sent);
    return;
  }
  gatherList_.clear();
  std::size_t skip = sent;
  // Drops what was already sent from the front. With pieces of 100, 50 and 200 bytes and 120 sent,
  // the first is skipped (20 left to skip), the second contributes its last 30 bytes and the third
  // goes whole. Empty pieces are passed over as well.
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t size = pieces_[i].size();
    if (skip >= size) {
      skip -= size;
      continue;
    }
    gatherList_.emplace_back(pieces_[i].data() + skip, size - skip);
    skip = 0;
  }
  // Asio copies the list of buffers but not the bytes they point to, so the pieces must stay
  // untouched until the record is finished. The handler adds the bytes of the direct send, making
  // the record cover the whole write.
  boost::asio::async_write(
      handle_->socket(), gatherList_,
      [event = std::move(event), sent](const boost::system::error_code& error, std::size_t bytes) {
        event->setFinished(error, sent + bytes);
      });
}

// Wakes for arriving data as well as for room to write: the data is taken
// in, so that a peer blocked on its own write to us can go on and read.
// The write and the slow-transfer timer complete in the I/O context.
void WriteBufferTcpIp::awaitProgress(Clock::time_point deadline) {
  handle_->receiveForReceiver();
  // Readability is watched only if the receiver will take the data. Otherwise unread bytes would
  // end each wait immediately and the loop in awaitTransfer would spin.
  handle_->waitReady(wakeUpBy(deadline), handle_->receiverTakesData(), true);
  handle_->receiveForReceiver();
  handle_->poll();
}

ReadBufferTcpIp::ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, std::size_t capacity)
    : ByteSource(capacity), TcpTransfer(std::move(handle)), capacity_(capacity) {}

void ReadBufferTcpIp::readAsync() {
  throwIfTransferPending();
  // Covers the whole capacity while the receive is outstanding; waitForTransfer sets it to the
  // number of bytes that really arrived.
  setValid(capacity_);
  targetBytes_ = 0;
  startTransfer();
}

// Does nothing unless a receive is started and unfinished, so received bytes are not overwritten
// by a second call. If the socket is empty, the record stays unfinished and the call can be
// repeated.
bool ReadBufferTcpIp::receiveNow(ReceiveTarget target) {
  if (event_->finished()) {
    return false;
  }
  iovec pieces[2] = {{target.data, target.size}, {data().data(), capacity_}};
  boost::system::error_code failure;
  const std::size_t count =
      receiveWithoutWaiting(handle_->socket().native_handle(), target.size > 0 ? pieces : pieces + 1,
                            target.size > 0 ? 2 : 1, failure);
  if (count > 0) {
    // The target is filled first, and the record counts only the buffer's own bytes. With a target
    // of 1000, a receive of 1500 gives 1000 and 500, while one of 600 gives 600 and 0, which is
    // still a finished receive.
    targetBytes_ = std::min(count, target.size);
    event_->setFinished(boost::system::error_code(), count - targetBytes_);
    return count - targetBytes_ == capacity_;
  }
  if (failure) {
    event_->setFinished(failure, 0);
  }
  return false;
}

bool ReadBufferTcpIp::receiveMore(boost::system::error_code& failure) {
  const std::size_t held = event_->bytesTransferred();
  if (!event_->finished() || event_->error() || held >= capacity_) {
    return held >= capacity_;
  }
  iovec room{data().data() + held, capacity_ - held};
  const std::size_t count =
      receiveWithoutWaiting(handle_->socket().native_handle(), &room, 1, failure);
  // The record stays a success even when this receive failed: the failure goes out through the
  // parameter, and count is then 0, so the earlier bytes remain deliverable. The caller can pass
  // the failure to fail() on a later receive.
  event_->setFinished(boost::system::error_code(), held + count);
  return held + count == capacity_;
}

// A receive that has already finished keeps its result.
void ReadBufferTcpIp::fail(const boost::system::error_code& failure) {
  if (!event_->finished()) {
    event_->setFinished(failure, 0);
  }
}

// Wakes for the slow-transfer timer as well, whose handler runs in the I/O
// context.
void ReadBufferTcpIp::awaitProgress(Clock::time_point deadline) {
  handle_->waitReady(wakeUpBy(deadline), true, false);
  receiveNow();
  handle_->poll();
}

// A transfer that was already collected returns at once with its record unchanged, so waiting
// again on a failed one reports the same error again.
void awaitTransfer(TcpTransfer& transfer, const char* name) {
  if (!transfer.pending_) {
    return;
  }
  transfer.pending_ = false;
  HandleTcpIp& handle = *transfer.handle_;
  EventHandleTcpIp& event = *transfer.event_;
  // Each look at the socket is a system call.
  if (!event.finished()) {
    handle.poll();
  }
  // The timer is set only for a transfer that is still unfinished after one poll, which spares
  // quick transfers the cost of arming and cancelling it.
  const bool armed = !event.finished();
  if (armed) {
    const auto stallDeadline = Clock::now() + handle.limits().transferStall;
    handle.timer().expires_after(handle.limits().slowTransfer);
    handle.timer().async_wait([event = transfer.event_](const boost::system::error_code& error) {
      onTransferTimeout(*event, error);
    });
    while (!event.finished()) {
      if (Clock::now() >= stallDeadline) {
        BOOST_THROW_EXCEPTION(QVIOInternalException(
            std::string("During a ") + name + ", the connection to the device stalled: no " +
            "progress within " + std::to_string(handle.limits().transferStall.count()) + " ms."));
      }
      transfer.awaitProgress(stallDeadline);
      // inTimeout_ outlives the single transfer, so a run of slow transfers logs this error once.
      // It is cleared further down by a transfer that needed no wait at all.
      if (event.timedOut() && !transfer.inTimeout_) {
        logging::LogRecord(logging::error) << "Timeout during TCP " << name << ".";
        transfer.inTimeout_ = true;
      }
    }
  }
  if (!event.timedOut()) {
    if (armed) {
      // The cancelled wait's handler still runs in a later poll, where operation_aborted makes it
      // return without marking the record.
      handle.timer().cancel();
    } else if (transfer.inTimeout_) {
      logging::LogRecord(logging::error) << "Recovered from timeout during TCP " << name << ".";
      transfer.inTimeout_ = false;
    }
  }
}

void waitForTransfer(WriteBufferTcpIp& buffer) {
  awaitTransfer(buffer, "Write");
  if (buffer.event().error()) {
    handleError(buffer.event().error(), "Write");
  }
}

void waitForTransfer(ReadBufferTcpIp& buffer) {
  awaitTransfer(buffer, "Read");
  if (buffer.event().error()) {
    buffer.reset();
    handleError(buffer.event().error(), "Read");
  }
  // Reached only after a success, because handleError always throws.
  buffer.setValid(buffer.event().bytesTransferred());
}

std::string lowLevelText(const boost::system::error_code& error) {
  return " Low level error: (" + std::string(error.category().name()) + ":" +
         std::to_string(error.value()) + ") " + error.message();
}

// A reset by the peer and an orderly end of the stream give the same exception type, so callers
// can treat both as a closed connection; other errors become QVIOInternalException. The low-level
// category, value and message are appended in each case.
void handleError(const boost::system::error_code& error, const char* name) {
  const std::string prefix = std::string("During a ") + name + ", the connection to the device ";
  if (error == boost::asio::error::connection_reset) {
    BOOST_THROW_EXCEPTION(
        QVIOConnectionResetException(prefix + "was reset." + lowLevelText(error)));
  }
  if (error == boost::asio::error::eof) {
    BOOST_THROW_EXCEPTION(
        QVIOConnectionResetException(prefix + "was closed." + lowLevelText(error)));
  }
  BOOST_THROW_EXCEPTION(QVIOInternalException(
      prefix + "was lost. This is usually due to a networking issue." + lowLevelText(error)));
}

}  // namespace qvn::binmsg
