#pragma once

#include <string>

namespace qvn::korl {

// Names of predefined constants that the static scope defines, its lookup
// watches (the sample rate marks the program, the other three are
// deprecated) and a builtin reads.
inline const std::string kAwgIntegrationArm = "AWG_INTEGRATION_ARM";
inline const std::string kAwgIntegrationTrigger = "AWG_INTEGRATION_TRIGGER";
inline const std::string kAwgMonitorTrigger = "AWG_MONITOR_TRIGGER";
inline const std::string kDeviceSampleRate = "DEVICE_SAMPLE_RATE";

}  // namespace qvn::korl
