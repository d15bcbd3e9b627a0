#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/streambuf.hpp>

#include "binmsg/session_raw_sequence.hpp"
#include "binmsg/state_engine.hpp"
#include "binmsg/tcp_handle.hpp"

namespace qvn::binmsg {

// The receive side of a session: thirteen receives posted at all times,
// completed receives handed to the state engine in stream order. A payload
// that a short receive began is completed in the same buffer when it fits,
// and a longer one is received into the engine's assembly: neither is
// copied out of a receive buffer. The bytes that follow the newest messages
// are received into the room behind them while there is enough of it, so
// that the messages of many short receives share one buffer: what unpolled
// messages hold stays near their size, not a buffer per receive.
class ReadBufferPool : public SocketReceiver {
 public:
  static constexpr std::size_t kPendingReceives = 13;
  static constexpr std::size_t kShrinkFrom = 15;
  // Less room than this behind the newest messages is left unused.
  static constexpr std::size_t kMinAppendRoom = 0x10000;

  enum BufferState : std::int32_t {
    New = 1,
    Free = 2,
    ReceivePending = 16,
    Received = 32,
    Held = 64
  };

  ReadBufferPool(std::shared_ptr<HandleTcpIp> handle, std::size_t bufferSize);
  ~ReadBufferPool() override;
  ReadBufferPool(const ReadBufferPool&) = delete;
  ReadBufferPool& operator=(const ReadBufferPool&) = delete;

  // Whether a started receive waits for data.
  bool wantsData() const;
  // Receives into the started receives in their order, as far as the socket
  // has data: a receive that does not fill its buffer has emptied the socket.
  // The rest of a payload that the engine of the last collect has begun is
  // received straight into it.
  void receiveReady();
  // While a write waits nobody collects: what arrives goes behind the
  // completed receives, into the room of the last one and then into new
  // receives, so that a peer that writes before it reads can go on. Once
  // receiving has started, the pool never stops taking data in.
  bool takesDataWhileWriting() const override;
  void receiveWhileWriting() override;

  void startReads();
  // Bytes that arrived before the first receive (behind a text line): they
  // are parsed ahead of every receive.
  void inject(const std::uint8_t* bytes, std::size_t size);
  void collect(session_protocol::StateEngine& engine, SequenceQueue& queue);
  // Gives a receive buffer back to the pool.
  void release(std::uint16_t id);

  std::size_t bufferCount() const { return buffers_.size(); }
  // Every byte the receives have taken in.
  std::uint64_t receivedBytes() const { return receivedBytes_; }
  // The received bytes of the buffers that messages still use.
  std::size_t heldBytes() const;
  std::size_t pendingCount() const { return pending_.size(); }
  // Whether a receive has completed that collect has not handed over yet.
  bool hasArrivals() const;
  BufferState state(std::size_t id) const { return static_cast<BufferState>(states_[id]); }

 private:
  void post(std::size_t id);
  // Starts a receive on a free buffer, or on a new one.
  void postFresh();
  void takeFinishedReceives();
  void shrink();
  void parse(std::size_t id, bool last, session_protocol::StateEngine& engine,
             SequenceQueue& queue);
  void drain(std::size_t id, bool heldBefore, bool mayWait, session_protocol::StateEngine& engine,
             SequenceQueue& queue);
  ReceiveTarget payloadTarget() const;
  void appendBehindNewest(const session_protocol::StateEngine& engine);

  std::vector<std::shared_ptr<ReadBufferTcpIp>> buffers_;
  std::vector<std::int32_t> states_;
  std::deque<std::size_t> pending_;
  std::deque<std::size_t> received_;
  std::shared_ptr<HandleTcpIp> handle_;
  std::size_t bufferSize_;
  session_protocol::StateEngine* engine_ = nullptr;
  // The buffer into whose room the next bytes of the stream go (its last
  // payload waits for its rest there, or its messages are the newest), and
  // whether messages still use its earlier bytes.
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t continued_ = kNone;
  bool continuedHeld_ = false;
  bool started_ = false;
  std::uint64_t receivedBytes_ = 0;
};

// The socket side of a raw session: two write buffers used in turn (one
// filling while the other is on the wire) and the receive pool.
class TcpIpSessionRaw {
 public:
  explicit TcpIpSessionRaw(const SessionLimits& limits);
  ~TcpIpSessionRaw();
  TcpIpSessionRaw(const TcpIpSessionRaw&) = delete;
  TcpIpSessionRaw& operator=(const TcpIpSessionRaw&) = delete;

  // Connects, logging "Opening session: <address>", and sizes the socket
  // buffers.
  void open(const boost::asio::ip::tcp::endpoint& endpoint);
  // Takes over a socket that a listener accepted.
  void adopt(int nativeSocket);
  void close() noexcept;

  void transfer(const char* data, std::uint64_t size);
  // The header, then the message (taken over; left empty with its storage).
  void transferMessage(std::uint16_t type, std::uint16_t reference,
                       std::vector<std::uint8_t>& message);
  void flush();
  bool wouldBlock();
  // Waits until data arrives for a started receive or the write on the wire
  // progresses, until the deadline at most.
  void awaitCompletion(std::chrono::steady_clock::time_point deadline);
  // Pushes a write that the socket did not take whole on, without waiting.
  void progressWrite();
  std::string readLine();
  // Hands the bytes read past the last line to the receive pool.
  void passLineRest();

  int nativeHandle() { return handle_->socket().native_handle(); }
  ReadBufferPool& pool() { return pool_; }
  const ReadBufferPool& pool() const { return pool_; }
  const WriteBufferTcpIp& currentWriteBuffer() const { return *current_; }

 private:
  void makeRoom();
  void configureSocket();

  // Shared with every buffer; declared first so that it is made first.
  std::shared_ptr<HandleTcpIp> handle_;
  std::unique_ptr<WriteBufferTcpIp> current_;
  std::unique_ptr<WriteBufferTcpIp> previous_;
  ReadBufferPool pool_;
  // A line read may take bytes past its line feed: they stay here.
  boost::asio::streambuf lineBuffer_;
};

}  // namespace qvn::binmsg
