#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/client_connection.hpp"
#include "foundation/time/time_tracker.hpp"
#include "foundation/utils/clonable.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/session_queries.hpp"
#include "paths/device_type.hpp"
#include "paths/node_props.hpp"
#include "qvn/qv_types.h"
#include "session/api_command_info.hpp"
#include "session/client_command.hpp"
#include "session/client_command_processor.hpp"
#include "session/device_timestamp_table.hpp"
#include "session/request_tracker.hpp"

namespace qvn {

// The session over one connection to a data server: forwards every
// operation to the connection it owns, hands a record of each API command
// to its command-log sink (when it has one) before calling the connection,
// numbers tagged requests and keeps what the polls and reads share: the
// request tracker, the device time stamps, one event buffer and the value
// caches. Takes no lock: one thread at a time drives a session. The
// connection's exceptions pass unchanged; a failed command is still recorded.
class ClientSession : public utils::Clonable<ClientSession>, public SessionQueries {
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
  void setCommandLogSink(ApiCommandInfoSink* sink) {
    sink_ = sink;
    processor_.setCommandLogSink(sink);
  }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // The level asked for at construction.
  std::uint32_t apiLevel() const { return apiLevel_; }
  bool requiresRevisionCheck() { return connection_->requiresRevisionCheck(); }

  void setDouble(const NodePath& path, double value);
  void setInt(const NodePath& path, std::int64_t value);
  void setComplex(const NodePath& path, const std::complex<double>& value);
  void setByte(const NodePath& path, const std::vector<std::uint8_t>& value);
  void setString(const NodePath& path, const std::string& value);
  // The value the server acknowledged when it reports one, else the written one.
  double syncSetDouble(const NodePath& path, double value);
  std::int64_t syncSetInt(const NodePath& path, std::int64_t value);
  // The bytes become the acknowledged bytes when the server reports them.
  void syncSetByte(const NodePath& path, std::vector<std::uint8_t>& value);
  void syncSetString(const NodePath& path, const std::string& value);
  void asyncSetDouble(const NodePath& path, double value);
  void asyncSetInt(const NodePath& path, std::int64_t value);
  void asyncSetByte(const NodePath& path, const std::vector<std::uint8_t>& value);
  void asyncSetString(const NodePath& path, const std::string& value);
  // Inside a transaction when the server supports them, else plain sets.
  void transactionalSetDouble(const NodePath& path, double value);
  void transactionalSetInt(const NodePath& path, std::int64_t value);
  void transactionalSetComplex(const NodePath& path, const std::complex<double>& value);
  void transactionalSetByte(const NodePath& path, const std::vector<std::uint8_t>& value);

  double getDouble(const NodePath& path);
  std::int64_t getInt(const NodePath& path);
  std::complex<double> getComplex(const NodePath& path);
  std::vector<std::uint8_t> getByte(const NodePath& path);
  std::string getString(const NodePath& path);
  void getAsEvent(const NodePath& path);
  // Under the next tag, tracked when the connection accepts the request.
  void asyncGetAsEvent(const NodePath& path);
  // Under the caller's tag, not tracked.
  void asyncGetAsEvent(const NodePath& path, std::uint32_t tag);
  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags);
  JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags);

  void subscribe(const NodePath& path);
  void unsubscribe(const NodePath& path);
  void asyncSubscribe(const NodePath& path, std::uint32_t tag);
  void asyncUnsubscribe(const NodePath& path, std::uint32_t tag);
  // Nothing at all without transaction support.
  void beginTransaction();
  void endTransaction();
  void sync();
  // On a session that is not connected, connectDevice fails with
  // ApiConnectionException, as a device it made would be reported as made;
  // the other two do nothing.
  void updateDevices();
  void connectDevice(const std::string& device, const std::string& interfaces,
                     const std::string& parameters);
  void disconnectDevice(const std::string& device);
  void echoDevice(const std::string& device);
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  // Writes a MEM file as the real-time program of the device (such as
  // dev99) after checking it fits the memory the device reports.
  void programRt(const std::string& deviceId, const std::string& fileName);

  // Seconds per tick of the path's device, the server (/qv/, /session/),
  // read once per base and cached.
  double getTimeBase(const std::string& path) override;
  // Samples per second at the path's device's highest demodulator rate,
  // read once per device and cached.
  double getMaxDemodRate(const std::string& path) override;
  DeviceType deviceType(const std::string& deviceId) override;

  // Synchronous (mode 1), through the preprocessor that the node properties
  // name for the path's device family; the record carries the caller's
  // type and count.
  void setVector(const NodePath& path, const void* data, std::uint32_t elementType,
                 std::uint64_t count);
  // Inside a transaction when the server supports them, else as setVector.
  void transactionalSetVector(const NodePath& path, const void* data, std::uint32_t elementType,
                              std::uint64_t count);

  // Lets the command processor carry out the command.
  void processCommand(ClientCommand& command) { command.accept(processor_); }
  // Polls for the recording time (at least once) into a new tree; nodes
  // that received no data are left out. A negative recording time throws.
  NodeTree poll(double recordingTime, std::uint64_t timeoutMs, std::int32_t flags);
  // The same into the caller's tree, which keeps every entry.
  void pollAndAppend(double recordingTime, std::uint64_t timeoutMs, NodeTree& tree,
                     std::int32_t flags);
  // The node of one polled event, stamped and read-processed; an empty
  // QvNodeNone when nothing came. A vector in several frames comes whole,
  // with its last frame; the frames before it take no event of their own.
  std::shared_ptr<QvNode> pollEventNode(std::uint64_t timeoutMs);
  // A new node for the event's value type with the path's time base and
  // the poll flags' sample-loss settings; the event's lower-case path.
  std::pair<std::string, std::unique_ptr<QvNode>> eventToNode(const QVEvent& event,
                                                             std::int32_t flags,
                                                             std::uint64_t chunkCount);

  // The time limits of a get by polling; tests shorten them.
  struct GetLimits {
    std::chrono::milliseconds overall{60000};
    // Without any arriving event.
    std::chrono::milliseconds idle{10000};
    std::chrono::milliseconds waitStep{100};
  };
  void setGetLimits(const GetLimits& limits) { getLimits_ = limits; }

  // The values of every node the paths select, one node per leaf path in
  // listing order (a multi-node get gives one node per run of events of one
  // path). Paths that do not answer in time are left out and named in a
  // warning.
  std::vector<std::unique_ptr<QvNode>> get(const NodePaths& paths, std::uint32_t flags);
  // Paths without "/demods/" are refused after the record.
  CoreDemodSample getSample(const NodePath& path);
  CoreAuxInSample getAuxInSample(const NodePath& path);
  CoreDioSample getDIOSample(const NodePath& path);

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
  void setByteImpl(const NodePath& path, const std::vector<std::uint8_t>& value,
                   SetValueMode mode);
  void checkConnectedFor(const char* command);
  void setVectorImpl(const NodePath& path, const void* data, std::uint32_t elementType,
                     std::uint64_t count, SetValueMode mode);
  std::vector<std::unique_ptr<QvNode>> getFromNodes(const NodePaths& paths, std::uint32_t flags);
  std::vector<std::unique_ptr<QvNode>> getByPolling(const NodePaths& paths, std::uint32_t flags);
  // A zeroed record of the value type's size filled by the connection, in
  // the event buffer.
  const QVEvent& readSample(const NodePath& path, std::uint16_t valueType, std::size_t size);
  // A positive finite number read from the node, else an error naming both.
  double readPositive(const std::string& path);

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
  // The nodes of vectors whose last frame has not come yet, by path and
  // value type, for pollEventNode.
  std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<QvNode>> vectorsInTransfer_;
  std::uint32_t tagCounter_ = 0;
  std::shared_ptr<TimeTracker> timeTracker_;
  RequestTracker requestTracker_;
  DeviceTimestampTable deviceTimestamps_;
  const NodeProps* nodeProps_;
  detail::ClientCommandProcessor processor_;
  GetLimits getLimits_;
};

// The type of the device (lower case, such as dev1234) read from its
// features nodes; unknown types and options are logged, not thrown. The
// empty id gives the unknown type without a read.
DeviceType getDeviceType(ClientSession& session, const std::string& deviceId);
// The options reported that the type does not hold, sorted, joined by ", ".
std::string unrecognizedOptions(const std::vector<std::string>& optionNames,
                                const DeviceType& type);
// The family name ("WMB", "KRT", ...) of the path's device, read from the
// server on every call; empty for paths outside the device branches.
std::string getDeviceFamilyFromPath(ClientSession& session, const NodePath& path);

// A device type read only when first needed. A failed read leaves it
// unresolved; the session must outlive an unresolved holder.
class LazyDeviceType {
 public:
  LazyDeviceType(ClientSession& session, std::string deviceId)
      : session_(&session), deviceId_(std::move(deviceId)) {}
  explicit LazyDeviceType(DeviceType type) : type_(std::move(type)) {}

  const DeviceType& resolve();

 private:
  ClientSession* session_ = nullptr;
  std::string deviceId_;
  std::optional<DeviceType> type_;
};

// The node properties shared read-only by every session of the process,
// built on first use from the built-in description (or node_props.xml of
// the working directory), with the WMB waveform preprocessor registered.
const NodeProps& processNodeProps();

}  // namespace qvn
