#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kj/async.h>

#include "foundation/version.hpp"
#include "simserver/capnp_options.hpp"
#include "simserver/device_model.hpp"

// The Cap'n Proto side of the simulated server: an orchestrator and its
// data-server kernels on 127.0.0.1, all served by one kj event-loop thread
// over the one DeviceModel that the binary-message side serves too.

namespace qvn::simserver {

struct KernelState {
  KernelSetup setup;
  std::uint16_t port;  // 0 while stopped
};

// Construction starts the loop thread, the orchestrator and every kernel
// (QVSocketException when a port cannot be had); destruction stops them.
// All operations may be called from any thread.
class CapnpServer {
 public:
  CapnpServer(DeviceModel& model, const CapnpOptions& options, const Version& release);
  ~CapnpServer();
  CapnpServer(const CapnpServer&) = delete;
  CapnpServer& operator=(const CapnpServer&) = delete;

  // 0 while the orchestrator is stopped.
  std::uint16_t orchestratorPort() const;
  std::vector<KernelState> kernels() const;
  // The kernel serving the device (a serial in any case) or, for "qv", the
  // main kernel; std::out_of_range when none does.
  KernelState kernelFor(const std::string& level) const;

  // Loss and restore: a stopped kernel closes its listener and its
  // connections; started again it listens on a new port. Unknown uids:
  // std::out_of_range.
  void stopKernel(const KernelUid& uid);
  std::uint16_t startKernel(const KernelUid& uid);
  void stopOrchestrator();
  std::uint16_t startOrchestrator();

  // Scripted orchestrator: an answer set here replaces the orchestrator's
  // own until it is reset with nullopt. Device ids in any case.
  void setSelfKernelAnswer(std::optional<KernelAnswer> answer);
  void setKernelAnswer(const std::string& deviceId, std::optional<KernelAnswer> answer);
  std::vector<OrchestratorRequest> orchestratorRequests() const;

  // Connections of all roles, numbered from 0 in the order of acceptance.
  std::size_t connectionCount() const;
  bool awaitConnections(std::size_t count, std::chrono::milliseconds limit) const;
  // std::out_of_range for a connection not accepted yet; a closed
  // connection ignores its switches.
  void setFaults(std::size_t connection, const CapnpFaults& faults);
  void setDefaultFaults(const CapnpFaults& faults);
  // What the connection received as a kernel, and the failures of its
  // pushes (kj's text of each); std::out_of_range as setFaults.
  std::vector<SessionRequest> sessionRequests(std::size_t connection) const;
  std::vector<std::string> pushFailures(std::size_t connection) const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// The uid of the kernel of the default layout: the main kernel has 0, the
// kernel of the n-th device n + 1, in the last byte.
KernelUid defaultKernelUid(std::size_t index);

}  // namespace qvn::simserver
