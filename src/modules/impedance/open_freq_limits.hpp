#pragma once

#include <string>

#include "foundation/path_substitutions.hpp"
#include "modules/impedance/impedance_calibration.hpp"

namespace qvn {

class ClientSession;

// While an open is measured, the device's current-range frequency limits
// are replaced by limits suited to an open; the tables in force come back at
// scope end, also when the measurement throws. A failed restore is logged,
// never thrown; a failure while saving or setting is thrown.
class SetOpenFreqLimits {
 public:
  SetOpenFreqLimits(ClientSession& session, const std::string& device);
  ~SetOpenFreqLimits();
  SetOpenFreqLimits(const SetOpenFreqLimits&) = delete;
  SetOpenFreqLimits& operator=(const SetOpenFreqLimits&) = delete;

 private:
  // The settings node pair of one entry, frequency first.
  void writeLimit(const char* table, int index, ValuePair limit);

  ClientSession& session_;
  PathSubstitutions paths_;
  // Only its two tables: what was in force.
  ImpedanceCalibration saved_;
};

}  // namespace qvn
