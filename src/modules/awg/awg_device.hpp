#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "modules/awg/awg_core_targets.hpp"
#include "modules/awg/awg_device_props.hpp"

namespace qvn {

class ClientSession;

namespace awg {
namespace detail {

// What the AWG module needs to know of one device's AWG cores: its kind's
// properties, the sample rate, FIFO play and which cores a compile and an
// upload address. Holds the module's session without owning it; used on the
// module's thread only. Session errors pass through every operation.
class AwgDevice {
 public:
  AwgDevice(AwgDeviceProps props, ClientSession& session, std::string deviceName)
      : props_(std::move(props)), session_(&session), deviceName_(std::move(deviceName)) {}
  virtual ~AwgDevice() = default;

  virtual bool fifoPlay() const = 0;
  // Hz; NaN where the kind has no sample-clock node.
  virtual double sampleRate() = 0;
  // Appends the target cores to `targets` (whose lists the caller emptied)
  // and sets its devices and coreCount. False when a synchronised group is
  // unusable and `strict` is clear; with `strict` set that throws instead.
  virtual bool collectCores(AwgCoreTargets& targets, bool strict) = 0;

  ClientSession& session() const { return *session_; }
  const AwgDeviceProps& props() const { return props_; }
  const std::string& deviceName() const { return deviceName_; }

 private:
  AwgDeviceProps props_;
  ClientSession* session_;
  std::string deviceName_;
};

// A kind with exactly one core per selection; never reads the device.
class BasicAwgDevice : public AwgDevice {
 public:
  using AwgDevice::AwgDevice;
  bool fifoPlay() const override { return false; }
  double sampleRate() override;
  bool collectCores(AwgCoreTargets& targets, bool strict) override;
  virtual std::shared_ptr<AwgDevice> clone() const = 0;
};

template <class Kind, AwgDeviceProps (*build)(LazyDeviceType&)>
class BasicAwgKind : public BasicAwgDevice {
 public:
  BasicAwgKind(const std::string& deviceName, ClientSession& session);
  std::shared_ptr<AwgDevice> clone() const override {
    return std::make_shared<Kind>(static_cast<const Kind&>(*this));
  }
};

class PellaroAwg final : public BasicAwgKind<PellaroAwg, propsForPellaro> {
  using BasicAwgKind::BasicAwgKind;
};
class TessmarAwg final : public BasicAwgKind<TessmarAwg, propsForTessmar> {
  using BasicAwgKind::BasicAwgKind;
};
class OstrandQaAwg final : public BasicAwgKind<OstrandQaAwg, propsForOstrandQa> {
  using BasicAwgKind::BasicAwgKind;
};
class OstrandSgAwg final : public BasicAwgKind<OstrandSgAwg, propsForOstrandSg> {
  using BasicAwgKind::BasicAwgKind;
};
class OstrandQcSgAwg final : public BasicAwgKind<OstrandQcSgAwg, propsForOstrandQcSg> {
  using BasicAwgKind::BasicAwgKind;
};

// The NORAX kind: its cores form channel groups, or join the cores of the
// other devices of a multi-device-sync group.
class VandorAwg final : public AwgDevice {
 public:
  // Reads the device's type and options and its FIFO-play node.
  VandorAwg(std::int32_t modelCode, const std::string& deviceName, ClientSession& session);

  bool fifoPlay() const override { return fifoPlay_; }
  // The sample clock as the device reports it at each call.
  double sampleRate() override;
  bool collectCores(AwgCoreTargets& targets, bool strict) override;

  std::uint64_t numCombinedCores() const { return numCombinedCores_; }
  std::uint64_t masterIndex() const { return masterIndex_; }

 private:
  void collectGroupedCores(AwgCoreTargets& targets, std::int64_t grouping) const;
  bool checkMdsGroup(AwgCoreTargets& targets, bool strict) const;
  void collectGroupCores(AwgCoreTargets& targets) const;

  std::uint64_t numCombinedCores_;
  std::uint64_t masterIndex_;
  bool fifoPlay_;
};

// Cores per NORAX device, and its master core; Exception with the
// unsupported-device text for any other model.
std::uint64_t getNumCombinedCores(std::int32_t modelCode);
std::uint64_t getMasterIndex(std::int32_t modelCode);
// Whether the device plays through its raw FIFO: false where it has no such
// node.
bool readFifoPlay(const std::string& deviceName, ClientSession& session);
// Throws Exception with the message when strict; false otherwise.
bool handleError(bool strict, const std::string& message);

}  // namespace detail

// The object of the core kind; Exception with the unsupported-device text for
// a kind without one.
std::unique_ptr<detail::AwgDevice> makeAwgDevice(const std::string& deviceName,
                                                 std::int32_t modelCode, std::uint32_t coreKind,
                                                 SequencerType sequencer, ClientSession& session);

// The AWG module's current device object, rebuilt on every change of the
// device or sequencer type; knows why there is none.
class AwgDeviceAccessor {
 public:
  // Errors of the lookup and the construction pass; the accessor is empty
  // then.
  void update(ClientSession& session, const std::string& device, SequencerType sequencer);
  bool hasDevice() const { return awgDevice_ != nullptr; }
  // The device object; QVAPIException when a parameter is missing,
  // Exception when the device has no such cores.
  detail::AwgDevice& handleNoValue() const;

 private:
  ClientSession* session_ = nullptr;
  std::string device_;
  SequencerType sequencerType_ = sequencer_type::automatic;
  std::optional<std::pair<std::int32_t, std::uint32_t>> kind_;
  std::unique_ptr<detail::AwgDevice> awgDevice_;
};

}  // namespace awg
}  // namespace qvn
