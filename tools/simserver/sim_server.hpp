#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simserver/capnp_options.hpp"
#include "simserver/device_clock.hpp"
#include "simserver/device_model.hpp"
#include "simserver/faults.hpp"
#include "simserver/server_family.hpp"
#include "simserver/stop_signal.hpp"

// A simulated data server for tests and demonstrations: it listens on
// 127.0.0.1, speaks the server side of the binary message protocol and
// serves the node tree of DeviceModel; on request also the orchestrator and
// kernels of the Cap'n Proto side over the same tree.

namespace qvn::simserver {

struct SimServerOptions {
  // 0: an ephemeral port, which port() then tells.
  std::uint16_t port = 0;
  // Announced in the hello and served as /qv/about/revision.
  std::uint32_t revision = 240112345;
  // The simulated devices, SERIAL[:MODEL[:OPTION+OPTION...]], the serial in
  // any form it is written; without a model the serial's family range
  // chooses it (DeviceModel::modelTable lists the models).
  std::vector<std::string> devices{"dev2345"};
  // SERIAL/PATH=VALUE: values of the devices' system/properties nodes.
  std::vector<std::string> properties;
  // SERIAL:F0,Q,AMPLITUDE[,NOISE]: the resonator that a device's
  // demodulators measure in place of the beat (DeviceModel::setResonator).
  std::vector<std::string> resonators;
  // SERIAL:HZ,AMPLITUDE: the beat of a device without a resonator (default
  // 1 Hz, 1e-3).
  std::vector<std::string> beats;
  // Seconds between rising trigger edges of every device; 0: none.
  double triggerPeriod = 0;
  // The rows that the demodulators' trigger words carry in bits 18 and up
  // (as an AWG sets them), one per trigger period in turn; empty: none.
  std::vector<std::uint32_t> triggerRows;
  // SERIAL:R[,C[,L]]: the load a device's impedance analyzer measures
  // (DeviceModel::setImpedanceLoad).
  std::vector<std::string> impedanceLoads;
  // SERIAL/BRANCH/N: every node of unit 0 of a device's BRANCH (demods,
  // imps, ...) listed once more as unit N, as a server that names a unit
  // number no device has.
  std::vector<std::string> unitCopies;
  // Lower-case serials of the NORAX devices without the FIFO-play node, as
  // before it existed: the compiler refuses their cores.
  std::vector<std::string> withoutFifoPlay;
  // False: no frequency and time-constant nodes below system/properties (an
  // outdated server).
  bool propertyNodes = true;
  // Initial sample rate of every demodulator, per second.
  double demodRate = 1000;
  // The devices' time base; empty: real time.
  std::shared_ptr<const DeviceClock> clock;
  // The fault switches of every new connection.
  Faults faults;
  // What the server poses as: its hello, the requests it knows, how it
  // reports numbers.
  ServerFamily family = ServerFamily::dataServer;
  // Whether the Cap'n Proto side runs as well, and what it serves.
  bool capnp = false;
  CapnpOptions capnpOptions;
};

class CapnpServer;
class SimConnection;

// Serves every accepted connection on a thread of its own. Construction
// starts listening (QVSocketException when the port cannot be had);
// destruction stops. All operations may be called from any thread.
class SimServer {
 public:
  explicit SimServer(const SimServerOptions& options = {});
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Closes the listener and every connection and waits for their threads.
  void stop();

  // Connections accepted so far, numbered from 0 in the order of acceptance.
  // A connection counts from the moment the server has accepted it, before
  // its hello banner is sent.
  std::size_t connectionCount() const;
  // Switches the faults of one connection (nothing for one that has ended);
  // std::out_of_range for a number not accepted yet.
  void setFaults(std::size_t connection, const Faults& faults);
  // The faults of connections accepted from now on.
  void setDefaultFaults(const Faults& faults);
  // Waits until count connections have been accepted, at most the limit;
  // whether they have.
  bool awaitConnections(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until the connection has taken count requests (answered, dropped
  // or kept for the end of a transaction; the hello lines do not count), at
  // most the limit; whether it has. std::out_of_range as setFaults.
  bool awaitRequests(std::size_t connection, std::size_t count,
                     std::chrono::milliseconds limit) const;

  DeviceModel& model() { return *model_; }
  // The Cap'n Proto side; std::logic_error when it does not run.
  CapnpServer& capnp();

 private:
  void acceptConnections();
  void forgetEndedConnections();
  // Null for a connection that has ended and been forgotten.
  std::shared_ptr<SimConnection> connection(std::size_t number) const;

  std::shared_ptr<const DeviceClock> clock_;
  std::unique_ptr<DeviceModel> model_;
  std::uint32_t revision_;
  ServerFamily family_;
  StopSignal stop_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable accepted_;
  Faults defaultFaults_;
  // The connections not known to have ended, by number. An ended one is
  // joined and dropped at the next accept: each holds a thread, and a
  // server that users run for long accepts without end.
  std::map<std::size_t, std::shared_ptr<SimConnection>> connections_;
  // By number: the requests each connection took, once it was forgotten.
  std::vector<std::size_t> requestsTaken_;
  std::thread acceptor_;
  std::unique_ptr<CapnpServer> capnp_;
  std::once_flag stopped_;
};

}  // namespace qvn::simserver
