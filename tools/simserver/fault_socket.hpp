#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "binmsg/io_session_raw.hpp"
#include "foundation/version.hpp"
#include "simserver/faults.hpp"
#include "simserver/server_family.hpp"
#include "simserver/stop_signal.hpp"

namespace qvn::simserver {

// The fault switches of one connection, set by a test's thread and read by
// the connection's own.
class FaultState {
 public:
  explicit FaultState(const Faults& faults) : faults_(faults) {}
  void set(const Faults& faults);
  Faults get() const;
  // The one-shot fault, which is none from now on.
  ReplyFault takeNextReply();
  // The samples to leave out of the streams now (see takeSkipSamples).
  std::uint32_t takeSkipSamples(std::uint64_t now, std::uint64_t ticksPerSecond);

 private:
  mutable std::mutex mutex_;
  Faults faults_;
  std::uint64_t nextGapAt_ = 0;
};

// Thrown where a fault ends the connection instead of sending a reply; not a
// std::exception, so that no handler of request errors takes it.
struct ConnectionAbort {
  bool reset;
};

// The server side of one connection's transport, through which every byte
// the server sends passes, so that the fault switches can act on it. Between
// beginReply and endReply the first framed message is a reply: it waits for
// the reply delay and the one-shot fault takes its place.
class FaultSocket : public binmsg::ClientSocket {
 public:
  FaultSocket(binmsg::IoSessionRaw& session, FaultState& faults, const StopSignal& stop,
              const Version& version, ServerFamily family);

  void beginReply() { replying_ = true; }
  void endReply() { replying_ = false; }

  // The hello exchange as the reply to the client's line.
  bool serveHello() override;
  void receive(binmsg::SequenceQueue& queue) override { session_.receive(queue); }
  std::string readLine() override { return session_.readLine(); }
  void transfer(const char* data, std::uint64_t size) override;
  void transfer(std::uint16_t type, std::uint16_t reference) override;
  void flush() override { session_.flush(); }
  bool extensionsEnabled() const override { return extensions_; }
  std::uint64_t sessionValue() const override { return session_.sessionValue(); }
  std::vector<std::uint8_t>& messageBuffer() override { return session_.messageBuffer(); }

 private:
  ReplyFault replyFault();
  void sendFrame(std::uint16_t type, std::uint16_t reference, std::uint32_t totalLength);
  void sendBytes(const std::uint8_t* data, std::size_t size);

  binmsg::IoSessionRaw& session_;
  FaultState& faults_;
  const StopSignal& stop_;
  Version version_;
  ServerFamily family_;
  bool replying_ = false;
  bool extensions_ = false;
  std::vector<std::uint8_t> frame_;
};

}  // namespace qvn::simserver
