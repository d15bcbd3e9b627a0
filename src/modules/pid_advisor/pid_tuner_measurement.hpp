#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/path_substitutions.hpp"
#include "modules/pid_advisor/pid_loop_model.hpp"
#include "qvn/qv_types.h"

namespace qvn {

class ClientSession;
class NodePath;

// What tune minimises: the noise of a device PID's streamed error signal for trial
// coefficients (the bits of "tuner/mode") written into the PID. Subscribes the error
// stream for its lifetime and sets the stream's rate; not copyable. Used on one thread;
// the interrupt flag may be set by any thread and ends a measurement with
// QVInterruptException.
class PidTunerMeasurement {
 public:
  PidTunerMeasurement(ClientSession& session, const std::string& device, std::uint64_t pidIndex,
                      const PidAdvisorParams& params, const PidAdvisorSettings& settings,
                      const std::atomic<bool>* interruptFlag);
  // Unsubscribes; a failure is logged.
  ~PidTunerMeasurement();
  PidTunerMeasurement(const PidTunerMeasurement&) = delete;
  PidTunerMeasurement& operator=(const PidTunerMeasurement&) = delete;

  // The PID's enabled coefficients as the device has them.
  std::vector<double> readDeviceCoefficients();
  // Writes the coefficients into the PID.
  void writeCoefficients(const std::vector<double>& coefficients);
  // Writes the coefficients, then measures "tuner/averagetime" of the error signal:
  // the squared variance plus the squared mean (NaN without samples).
  double noiseCost(const std::vector<double>& coefficients);

 private:
  NodePath coefficientPath(std::size_t index) const;

  ClientSession& session_;
  PathSubstitutions substitutions_;
  PidAdvisorParams params_;
  PidAdvisorSettings settings_;
  const std::atomic<bool>* interruptFlag_;
  std::shared_ptr<QVEvent> event_;
  std::string errorPath_;
};

}  // namespace qvn
