#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simserver/mds_nodes.hpp"

namespace qvn::simserver {

// What a test makes a device do wrong.
struct MdsFaults {
  bool readyNever = false;         // start codes are never acknowledged
  bool referenceNeverLocks = false;  // the reference clock status stays 2 (busy)
  bool armedLost = false;          // raw/mds/armed reads 0
  std::int64_t clockOffset = 0;    // ticks added to every time stamp the device loads
  double drift = 0;                // ticks per second the clock gains from now on
  // The start code whose acknowledgement carries the error bit 3.
  std::optional<std::int64_t> errorCode;
};

// Timing of the devices' sync logic, in seconds.
struct MdsTiming {
  double readyDelay = 0;          // from a start code to ready bit 2
  double referenceLockTime = 0.2;  // reference clock status 2 before it reads 0
  double pulsePeriod = 0.5;        // between two sync pulses of a TV chain
};

// The instruments' own synchronisation logic behind their sync nodes, one
// behaviour per family:
// - KRT: syncreset 1 loads each device's synctime (seconds) into its clock,
//   on the firing device and on every device with syncenable and extclk on.
// - TV: syncvalid once a device is enabled with source 1 and some enabled
//   device drives; at every sync pulse each valid device latches its clock
//   into raw/mds/timestamp, or, after dspreset 1, loads the stamp written
//   last and reads armed 1 from then on.
// - PLX and NORAX: every start code clears raw/mds/ready and sets bit 2
//   after the ready delay. Trigger outputs drive the inputs they are wired
//   to (by default a ring per family in the server's device order); code 7
//   loads the written time stamps along the ring, code 15 sends the sync
//   pulse that sets bit 1 of trigger, a NORAX reference clock reads 2 for a
//   while after its source is written.
// Writes the logic does not expect are kept like any setting. Every call is
// made with the model's lock held.
class MdsDeviceLogic {
 public:
  // Ticks per second of the server clock that nodes.now() reads.
  explicit MdsDeviceLogic(double clockbase) : clockbase_(clockbase) {}

  void setTiming(const MdsTiming& timing);
  // Replaces the faults of the device; std::invalid_argument for a serial
  // that is not simulated.
  void setFaults(MdsNodes& nodes, const std::string& serial, const MdsFaults& faults);
  // The trigger output of each first device drives the input of the second;
  // replaces every earlier link.
  void setWiring(const std::vector<std::pair<std::string, std::string>>& links);

  // A written device node, its path below the device ("raw/mds/start").
  void written(MdsNodes& nodes, const SyncDevice& device, const std::string& path,
               const NodeValue& value);
  // Acknowledgements, locks and pulses that have come due.
  void advance(MdsNodes& nodes);

 private:
  struct Timed {
    std::uint64_t at;
    std::function<void(MdsNodes&)> action;
  };
  struct State {
    bool driving = false;
    bool pulseReceived = false;
    bool dspreset = false;
    std::int64_t writtenStamp = 0;
  };

  const MdsFaults& faultsOf(const std::string& serial) const;
  std::uint64_t ticks(double seconds) const;
  void after(MdsNodes& nodes, double seconds, std::function<void(MdsNodes&)> action);
  void load(MdsNodes& nodes, const std::string& serial, std::int64_t stamp, std::uint64_t at);
  void syncReset(MdsNodes& nodes, const SyncDevice& firing);
  void updateSyncValid(MdsNodes& nodes);
  void pulse(MdsNodes& nodes, std::uint64_t at);
  void startCode(MdsNodes& nodes, const SyncDevice& device, std::int64_t code);
  void selectReference(MdsNodes& nodes, const SyncDevice& device);
  // The devices the trigger output of the first one reaches, in order, and
  // whether the chain leads back to it.
  std::pair<std::vector<std::string>, bool> chainFrom(MdsNodes& nodes,
                                                      const std::string& serial) const;
  std::optional<std::string> wiredAfter(MdsNodes& nodes, const std::string& serial) const;
  void updateTriggerInputs(MdsNodes& nodes);

  double clockbase_;
  MdsTiming timing_;
  std::map<std::string, MdsFaults> faults_;
  std::map<std::string, State> states_;
  std::optional<std::map<std::string, std::string>> wiring_;
  std::vector<Timed> timed_;
  std::uint64_t nextPulse_ = 0;
};

}  // namespace qvn::simserver
