#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "binmsg/client_socket.hpp"
#include "binmsg/session_limits.hpp"
#include "binmsg/state_engine.hpp"

namespace boost::asio::ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace boost::asio::ip

namespace qvn::binmsg {

class TcpIpSessionRaw;

// The error of every call on a session that was closed after the failure
// given.
[[noreturn]] void throwClosedAfter(const std::string& failure);

namespace detail {
// Builds the TCP session and runs connect on it. A failure is logged with the
// checks a user can make and thrown as QVSocketException.
std::unique_ptr<TcpIpSessionRaw> openSession(const SessionLimits& limits,
                                             const std::function<void(TcpIpSessionRaw&)>& connect);
}  // namespace detail

// A socket that a listener has accepted, handed over to a server-side session.
struct AcceptedSocket {
  int nativeHandle;
};

// One TCP connection to a data server, open from construction to destruction.
// It starts no thread: completions run inside the calls of the thread that
// drives it. After a failed receive or write (peer closed, framing error,
// stalled transfer) the socket is closed and every later call throws.
class IoSessionRaw : public ClientSocket {
 public:
  using Endpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

  // Connects; any failure is logged and thrown as QVSocketException.
  explicit IoSessionRaw(const Endpoint& endpoint, const SessionLimits& limits = {});
  // Server side: takes over an accepted socket.
  explicit IoSessionRaw(AcceptedSocket socket, const SessionLimits& limits = {});
  ~IoSessionRaw() override;

  bool serveHello() override;
  void receive(SequenceQueue& queue) override;
  std::string readLine() override;
  void transfer(const char* data, std::uint64_t size) override;
  void transfer(std::uint16_t type, std::uint16_t reference) override;
  void flush() override;
  bool extensionsEnabled() const override { return extensionsEnabled_; }
  std::uint64_t sessionValue() const override { return sessionValue_; }
  std::vector<std::uint8_t>& messageBuffer() override { return messageBuffer_; }

  // True when one more message would force a flush that has to wait.
  bool wouldBlock();
  // Waits until a receive or write of the session completes, at most for the
  // time given: data that arrives ends the wait at once.
  void waitForTransfer(std::chrono::nanoseconds limit);
  // Whether a receive has completed that no receive call has handed over.
  bool hasArrivals() const;
  // The socket, for waiting on it elsewhere; only this session reads it.
  int nativeHandle() const;
  // The memory that received messages still hold.
  std::size_t heldBytes() const;
  // Every byte received, and the receive buffers that took them in.
  std::uint64_t receivedBytes() const;
  std::size_t receiveBufferCount() const;
  // Judges the headers that arrive from now on by a new length limit.
  void limitMessageLength(std::uint32_t length) { engine_.setMaxMessageLength(length); }
  // As StateEngine::dropRepliesWhere.
  void dropRepliesWhere(std::function<bool(std::uint16_t)> isStray) {
    engine_.dropRepliesWhere(std::move(isStray));
  }
  std::uint64_t takeDroppedReplies() { return engine_.takeDroppedReplies(); }
  // Whether the session was closed because memory ran out.
  bool closedForWantOfMemory() const { return outOfMemory_; }

 private:
  void checkUsable() const;
  template <class F>
  void guarded(F&& operation);

  std::unique_ptr<TcpIpSessionRaw> tcp_;
  session_protocol::StateEngine engine_;
  bool extensionsEnabled_ = false;
  std::uint64_t sessionValue_ = 0;
  std::vector<std::uint8_t> messageBuffer_;
  bool outOfMemory_ = false;
  std::string failure_;
};

}  // namespace qvn::binmsg
