#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "binmsg/io_session_raw.hpp"
#include "foundation/version.hpp"
#include "simserver/device_model.hpp"
#include "simserver/fault_socket.hpp"
#include "simserver/server_family.hpp"
#include "simserver/stop_signal.hpp"

namespace qvn::simserver {

// Serves one accepted connection on a thread of its own: the hello
// exchange, then requests and streamed data until the client goes, a fault
// ends the connection or the server stops.
class SimConnection {
 public:
  // Takes over the socket.
  SimConnection(int socket, DeviceModel& model, const StopSignal& stop, const Faults& faults,
                const Version& version, ServerFamily family);
  // Ends the connection and waits for its thread.
  ~SimConnection();
  SimConnection(const SimConnection&) = delete;
  SimConnection& operator=(const SimConnection&) = delete;

  void setFaults(const Faults& faults) { faults_.set(faults); }
  // Waits until the connection has taken count requests (answered, dropped
  // or kept for the end of a transaction) or has ended, at most the limit;
  // whether it has taken them.
  bool awaitRequests(std::size_t count, std::chrono::milliseconds limit);
  // The requests taken, once the connection has ended; its thread then
  // ends without waiting for anything.
  std::optional<std::size_t> requestsIfEnded();
  // Makes every transfer of the connection fail, so that its thread ends
  // soon; any thread.
  void shutdown();

 private:
  void run();
  void hello(FaultSocket& socket);
  void serve(FaultSocket& socket);
  void end(bool reset);
  void countRequests(std::size_t taken, bool ended);

  int socket_;
  DeviceModel& model_;
  const StopSignal& stop_;
  FaultState faults_;
  Version version_;
  ServerFamily family_;
  std::mutex socketMutex_;
  bool open_ = true;
  std::unique_ptr<binmsg::IoSessionRaw> session_;
  std::mutex countMutex_;
  std::condition_variable counted_;
  std::size_t requests_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace qvn::simserver
