#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "modules/sweeper/wmb_sweeper_parameters.hpp"

// Chooses the filter time constant and order of every demodulator a WMB
// sweep records, writes them to the devices and publishes what is in force as
// the demodulatorProperties value. Module thread or an API thread under the
// module's lock; never both at once.

namespace qvn {

class ClientSession;

class DemodulatorsMastermind {
 public:
  // The bandwidth control of one mode; a true result of a setting change
  // means the sweep it runs changes.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual void refresh() = 0;
    virtual void onGridPointIndex() = 0;
    virtual bool onBandwidth() = 0;
    virtual bool onOrder() = 0;
    virtual bool onOmegaSuppression() = 0;
    virtual bool onBandwidthOverlap() = 0;
    virtual bool onMaxBandwidth() = 0;
  };

  // The settings the modes read, as the sweep parameters set them.
  struct Settings {
    // Noise-equivalent bandwidth of fixed mode, Hz.
    double bandwidth = 100;
    // 0 keeps each demodulator's own order.
    std::uint64_t order = 0;
    // dB.
    double omegaSuppression = 60;
    double maxBandwidth = 1250000;
    bool bandwidthOverlap = false;
  };

  // Starts in automatic mode and publishes an empty demodulator map.
  DemodulatorsMastermind(ClientSession& session, const ConstWmbSweeperParameters& constParameters,
                         WmbSweeperParameters& parameters);
  ~DemodulatorsMastermind();

  // 0 manual, 1 fixed (applied at once), 2 automatic; throws Exception
  // "Unsupported bandwidth mode." for any other and keeps the mode.
  void setMode(std::int64_t mode);

  bool setBandwidth(double bandwidth);
  bool setOrder(std::uint64_t order);
  bool setOmegaSuppression(double suppressionDb);
  bool setBandwidthOverlap(bool overlap);
  bool setMaxBandwidth(double bandwidth);

  void addDemodulator(const DeviceSerial& serial, std::uint64_t index);
  void removeDemodulator(const DeviceSerial& serial, std::uint64_t index);
  void clearDemodulators();

 private:
  ClientSession& session_;
  const ConstWmbSweeperParameters& constParameters_;
  WmbSweeperParameters& parameters_;
  Settings settings_;
  std::set<DemodulatorKey> demodulators_;
  std::unique_ptr<Impl> mode_;
  ScopedSubscription gridPointSubscription_;
};

}  // namespace qvn
