#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "binmsg/byte_source.hpp"
#include "binmsg/session_limits.hpp"

// The socket of one raw TCP session and the buffers through which every
// asynchronous transfer on it runs. Everything here belongs to the thread that
// drives the session; completion handlers run only inside its own polls.

namespace qvn::binmsg {

// What receives socket data while a write waits: the receive pool.
class SocketReceiver {
 public:
  virtual ~SocketReceiver() = default;
  // Whether it takes in what arrives now.
  virtual bool takesDataWhileWriting() const = 0;
  // Receives what the socket holds, without waiting.
  virtual void receiveWhileWriting() = 0;
};

// The socket with an I/O context and a timer of its own, shared by the
// session's buffers.
class HandleTcpIp {
 public:
  explicit HandleTcpIp(const SessionLimits& limits);
  ~HandleTcpIp();
  HandleTcpIp(const HandleTcpIp&) = delete;
  HandleTcpIp& operator=(const HandleTcpIp&) = delete;

  // Opens the socket with its options and connects, blocking for at most the
  // connect limit; socket errors and the time-out are thrown as
  // boost::system::system_error.
  void connect(const boost::asio::ip::tcp::endpoint& endpoint);
  // Takes over a connected socket that a listener accepted.
  void adopt(int nativeSocket);

  // Runs the completions that are ready, without waiting.
  void poll();
  // Runs at most one completion, waiting for it until the deadline.
  void runOneUntil(std::chrono::steady_clock::time_point deadline);
  // Runs completions until `done` or the deadline; false at the deadline.
  // Unless done, `abandon` (a cancel or close) ends the operation and its
  // completion is run before returning; so too when the caller's front end
  // interrupts the wait (Ctrl-C), whose exception is then rethrown.
  bool runUntilDone(const bool& done, std::chrono::steady_clock::time_point deadline,
                    const std::function<void()>& abandon);
  // Waits until the socket is readable (when asked) or writable (when
  // asked) or the deadline; returns the poll events seen, 0 at the deadline.
  short waitReady(std::chrono::steady_clock::time_point deadline, bool readable, bool writable);
  // Receives are made by the receiver when the socket has data; it is
  // asked to while a write is waited for.
  void setReceiver(SocketReceiver* receiver) { receiver_ = receiver; }
  void receiveForReceiver();
  bool receiverTakesData() const;
  // Shuts the socket down (only in the process that opened it) and closes
  // it; every pending transfer then ends with an error. Runs the completions
  // that this produces. Never throws.
  void close() noexcept;

  boost::asio::io_context& context() { return context_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::asio::steady_timer& timer() { return timer_; }
  const SessionLimits& limits() const { return limits_; }

 private:
  SessionLimits limits_;
  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::socket socket_{context_};
  boost::asio::steady_timer timer_{context_};
  SocketReceiver* receiver_ = nullptr;
  pid_t openedBy_ = 0;
};

// Completion record of one asynchronous transfer.
class EventHandleTcpIp {
 public:
  void reset();
  void setFinished(const boost::system::error_code& error, std::uint64_t bytes);
  void setTimedOut() { timedOut_ = true; }

  bool finished() const { return finished_; }
  std::uint64_t bytesTransferred() const { return bytes_; }
  const boost::system::error_code& error() const { return error_; }
  bool timedOut() const { return timedOut_; }

 private:
  bool finished_ = true;
  std::uint64_t bytes_ = 0;
  boost::system::error_code error_;
  bool timedOut_ = false;
};

// What a write buffer and a receive buffer share: the socket, the completion
// record of their transfer and the state of its timed wait.
class TcpTransfer {
 public:
  explicit TcpTransfer(std::shared_ptr<HandleTcpIp> handle);
  virtual ~TcpTransfer() = default;
  TcpTransfer(const TcpTransfer&) = delete;
  TcpTransfer& operator=(const TcpTransfer&) = delete;

  bool pending() const { return pending_; }
  bool inTimeout() const { return inTimeout_; }
  const EventHandleTcpIp& event() const { return *event_; }

 protected:
  // Throws QVIOException "Transfer is still pending!" while a transfer runs.
  void throwIfTransferPending() const;
  // Resets the record for a new transfer and returns it for the handler.
  std::shared_ptr<EventHandleTcpIp> startTransfer();

  friend void awaitTransfer(TcpTransfer& transfer, const char* name);
  // Waits for the transfer to progress, until the deadline at most.
  virtual void awaitProgress(std::chrono::steady_clock::time_point deadline) = 0;
  // When a wait for progress must end: the deadline, or sooner the expiry
  // of the slow-transfer timer while its handler is still to run.
  std::chrono::steady_clock::time_point wakeUpBy(
      std::chrono::steady_clock::time_point deadline) const;

  std::shared_ptr<HandleTcpIp> handle_;
  std::shared_ptr<EventHandleTcpIp> event_ = std::make_shared<EventHandleTcpIp>();
  bool pending_ = false;
  bool inTimeout_ = false;
};

// One gather buffer: up to 64 pieces, flushed from 131072 bytes on.
class WriteBufferTcpIp : public TcpTransfer {
 public:
  static constexpr std::size_t kMaxPieces = 64;
  static constexpr std::size_t kCapacity = 0x20000;

  using TcpTransfer::TcpTransfer;

  // True when one more piece would need a flush first.
  bool isFull() const { return count_ + 1 >= kMaxPieces || total_ >= kCapacity; }
  std::size_t count() const { return count_; }
  std::size_t total() const { return total_; }
  // The storage of the next piece, emptied; the caller fills it and commits.
  std::vector<std::uint8_t>& nextPiece();
  void commitPiece();
  // Count 0, total 0; the pieces keep their storage.
  void clear();
  // Starts one gathered write of all pieces in use.
  void writeAsync();

 private:
  void awaitProgress(std::chrono::steady_clock::time_point deadline) override;

  std::vector<std::vector<std::uint8_t>> pieces_;
  std::size_t count_ = 0;
  std::size_t total_ = 0;
  std::vector<boost::asio::const_buffer> gatherList_;
  std::vector<iovec> ioVectors_;
};

// One receive buffer of up to 1 MiB; the receive state engine reads it.
// A started receive is made by receiveNow when the socket has data: a
// receive posted to the I/O context would cost a second look at the socket
// after every completed one.
class ReadBufferTcpIp : public ByteSource, public TcpTransfer {
 public:
  static constexpr std::size_t kCapacity = 0x100000;

  ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, std::size_t capacity);
  ReadBufferTcpIp(const ReadBufferTcpIp&) = delete;
  ReadBufferTcpIp& operator=(const ReadBufferTcpIp&) = delete;

  // Starts one receive of up to the capacity.
  void readAsync();
  // Receives what the socket holds, up to the target's size and then the
  // buffer's capacity, without waiting. True when the buffer was filled
  // whole, so that more may wait.
  bool receiveNow(ReceiveTarget target = {});
  // After a completed receive that nobody has taken yet: receives what the
  // socket holds into the room behind its bytes, without waiting. True when
  // the buffer is now full. A failure is returned, the bytes received before
  // it are kept.
  bool receiveMore(boost::system::error_code& failure);
  // Ends the started receive with the failure that an earlier receive met.
  void fail(const boost::system::error_code& failure);
  // The bytes the receive put into its target: they come before the
  // buffer's own. Taken once.
  std::size_t targetBytes() const { return targetBytes_; }
  std::size_t takeTargetBytes() { return std::exchange(targetBytes_, 0); }

 private:
  void awaitProgress(std::chrono::steady_clock::time_point deadline) override;

  std::size_t capacity_;
  std::size_t targetBytes_ = 0;
};

// Takes the result of the buffer's transfer, waiting for it when it has not
// finished: a transfer slower than the slow-transfer limit is logged, one that
// makes no progress within the stall limit throws QVIOInternalException. A
// failed transfer throws through handleError. A receive buffer then holds the
// received bytes.
void waitForTransfer(WriteBufferTcpIp& buffer);
void waitForTransfer(ReadBufferTcpIp& buffer);

// " Low level error: (<category>:<value>) <message>".
std::string lowLevelText(const boost::system::error_code& error);

// Translates a failed transfer into the library's exceptions; never returns.
[[noreturn]] void handleError(const boost::system::error_code& error, const char* name);

}  // namespace qvn::binmsg
