#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "connection/client_connection.hpp"
#include "foundation/time/time_tracker.hpp"
#include "foundation/utils/clonable.hpp"
#include "paths/node_props.hpp"
#include "qvn/qv_types.h"
#include "session/api_command_info.hpp"
#include "session/device_timestamp_table.hpp"
#include "session/request_tracker.hpp"

namespace qvn {

// The session over one connection to a data server: forwards every
// operation to the connection it owns, hands a record of each API command
// to its command-log sink (when it has one) before calling the connection,
// numbers tagged requests and keeps what the polls and reads share: the
// request tracker, the device time stamps, one event buffer and the value
// caches. Takes no lock: one thread at a time drives a session.
class ClientSession : public utils::Clonable<ClientSession> {
 public:
  // Does not connect. The first session of the process builds the shared
  // node properties.
  ClientSession(std::string host, std::uint16_t port, std::unique_ptr<ClientConnection> connection,
                std::uint32_t apiLevel);
  // Disconnects when connect was called, even after a failed connect.
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Unconnected, over a clone of the connection, with the same host, port
  // and level; no sink, empty caches, tags from 0 and a clock of its own.
  std::unique_ptr<ClientSession> clone() const override;

  // Connects unless the connection is connected already; a successful
  // connect hands a ConnectServerInfo to the sink. Failures become a
  // QVAPIException naming host and port.
  void connect();
  // Disconnects when connect was called since the last disconnect. Caches,
  // tag counter and device time stamps stay.
  void disconnect();

  // May be null; not owned.
  void setCommandLogSink(ApiCommandInfoSink* sink) { sink_ = sink; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // The level asked for at construction.
  std::uint32_t apiLevel() const { return apiLevel_; }
  bool requiresRevisionCheck() { return connection_->requiresRevisionCheck(); }

  // One poll of the connection into the caller's event, without a record;
  // whether the event holds data.
  bool pollEvent(QVEvent& event, std::uint64_t timeoutMs);

  // The next request tag: 1 to 4294967295, then 1 again; never 0.
  std::uint32_t nextTag();
  // Test seam: the counter that nextTag steps from.
  void setTagCounter(std::uint32_t counter) { tagCounter_ = counter; }

  const NodeProps& nodeProps() const { return *nodeProps_; }
  DeviceTimestampTable& deviceTimestamps() { return deviceTimestamps_; }
  RequestTracker& requestTracker() { return requestTracker_; }
  const std::shared_ptr<TimeTracker>& timeTracker() const { return timeTracker_; }
  ClientConnection& connection() { return *connection_; }

 protected:
  // Hands the record to the sink, when there is one.
  void record(const ApiCommandInfo& info) {
    if (sink_ != nullptr) {
      sink_->consume(info);
    }
  }

 private:
  [[noreturn]] void rethrowConnectFailure() const;

  std::unique_ptr<ClientConnection> connection_;
  std::string host_;
  std::uint16_t port_;
  std::uint32_t apiLevel_;
  bool connectCalled_ = false;
  std::map<std::string, double> timeBases_;
  std::map<std::string, double> maxDemodRates_;
  std::uint64_t lastPollEnd_;
  ApiCommandInfoSink* sink_ = nullptr;
  std::unique_ptr<QVEvent> eventBuffer_;
  std::uint32_t tagCounter_ = 0;
  std::shared_ptr<TimeTracker> timeTracker_;
  RequestTracker requestTracker_;
  DeviceTimestampTable deviceTimestamps_;
  const NodeProps* nodeProps_;
};

// The node properties shared read-only by every session of the process,
// built on first use from the built-in description (or node_props.xml of
// the working directory), with the WMB waveform preprocessor registered.
const NodeProps& processNodeProps();

}  // namespace qvn
