#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/utils/typed_value.hpp"
#include "modules/sweeper/device_paths.hpp"
#include "paths/device_serial.hpp"
#include "paths/device_type.hpp"

// The values the WMB sweeper's components share: those that change while a
// sweep runs, each with a change signal, and the settings fixed for a sweep.
// The components never call one another; they publish here and react to the
// signals. No lock: the module serialises every writer.

namespace qvn {

class ClientSession;

// Disconnects its callback when destroyed; a subscription outliving its value
// is harmless. Move-only.
class ScopedSubscription {
 public:
  ScopedSubscription();
  ScopedSubscription(ScopedSubscription&&) noexcept;
  ScopedSubscription& operator=(ScopedSubscription&&) noexcept;
  ~ScopedSubscription();

  struct Connection;
  explicit ScopedSubscription(std::unique_ptr<Connection> connection);

 private:
  std::unique_ptr<Connection> connection_;
};

struct DemodulatorIndexTag {};
using DemodulatorIndex = utils::TypedValue<std::uint64_t, DemodulatorIndexTag>;

// One demodulator of one device; ordered by serial, then index.
using DemodulatorKey = std::pair<DeviceSerial, DemodulatorIndex>;

struct DemodulatorProperties {
  // Seconds.
  double timeConstant;
  // Noise-equivalent, Hz.
  double bandwidth;
  std::uint64_t order;
};

using DemodulatorPropertiesMap = std::map<DemodulatorKey, DemodulatorProperties>;

// Equal sizes and, entry by entry, equal keys and orders and almost equal
// time constants and bandwidths (NaN never equal).
bool sameDemodulatorProperties(const DemodulatorPropertiesMap& a,
                               const DemodulatorPropertiesMap& b);

// An optional value with a change signal. A set equal to the held value does
// nothing; any other set stores it and runs the callbacks in the setting
// thread, by ascending group and, within a group, in subscription order.
// Instantiated for std::uint64_t, double and DemodulatorPropertiesMap.
template <class T>
class ObservedValue {
 public:
  using Callback = std::function<void(const T&)>;

  ObservedValue();
  ~ObservedValue();
  ObservedValue(const ObservedValue&) = delete;
  ObservedValue& operator=(const ObservedValue&) = delete;

  void set(const T& value);
  bool hasValue() const { return value_.has_value(); }
  // Drops the value without a signal, so that the next set signals.
  void forget() { value_.reset(); }
  // Requires a value.
  const T& get() const { return *value_; }
  ScopedSubscription subscribe(Callback callback, int group = 0);

 private:
  struct Signal;
  std::optional<T> value_;
  std::unique_ptr<Signal> signal_;
};

extern template class ObservedValue<std::uint64_t>;
extern template class ObservedValue<double>;
extern template class ObservedValue<DemodulatorPropertiesMap>;

// The values that change while a sweep runs; all start without a value.
struct WmbSweeperParameters {
  ObservedValue<std::uint64_t> gridPointIndex;
  // Device ticks.
  ObservedValue<std::uint64_t> settledTimestamp;
  ObservedValue<std::uint64_t> latestTimestamp;
  // Seconds.
  ObservedValue<double> settlingTime;
  ObservedValue<DemodulatorPropertiesMap> demodulatorProperties;
};

struct DeviceSerialHash {
  std::size_t operator()(const DeviceSerial& serial) const {
    return std::hash<std::uint32_t>()(serial.number());
  }
};

// Time base and type of each device, read through the session on the first
// request for that device and kept.
class DeviceInfoCache {
 public:
  explicit DeviceInfoCache(ClientSession& session) : session_(session) {}

  // Seconds per tick. Const because readers hold the settings const; the
  // cache is filled on demand.
  double timeBase(const DeviceSerial& serial) const;
  const DeviceType& deviceType(const DeviceSerial& serial) const;

 private:
  ClientSession& session_;
  mutable std::unordered_map<DeviceSerial, double, DeviceSerialHash> timeBases_;
  mutable std::unordered_map<DeviceSerial, DeviceType, DeviceSerialHash> types_;
};

// The settings that stay fixed during one sweep; the parameter set writes
// them, every component reads them.
struct ConstWmbSweeperParameters {
  explicit ConstWmbSweeperParameters(ClientSession& session) : deviceInfo(session) {}

  std::uint64_t pollTimeout = 500;
  // In measurement order.
  std::vector<double> gridPoints;
  GridNodeAssignments gridNodeAssignments;
  std::uint64_t averagingSamples = 1;
  // Seconds.
  double averagingTime = 0.001;
  // Time constants.
  double averagingTc = 5.0;
  std::unordered_set<DeviceSerial, DeviceSerialHash> devices;
  DeviceInfoCache deviceInfo;
  std::unordered_set<std::string> subscribedPaths;
  bool phaseUnwrap = false;
  std::int64_t scan = 0;
  std::int64_t bandwidthControl = 2;
};

}  // namespace qvn
