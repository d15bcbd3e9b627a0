#pragma once

#include <cstdint>
#include <vector>

#include "modules/framework/module_param_descriptions.hpp"
#include "modules/sweeper/module_param_builder.hpp"

// The general sweeper's parameters as constant records; the empty sweeper
// lists the same records, so the two never drift apart.
namespace qvn::sweeper_params {

using DoubleRecord = ModuleParamRecord<double>;
using IntRecord = ModuleParamRecord<std::int64_t>;

extern const ModuleStringRecord kDevice;
extern const ModuleStringRecord kGridNode;
extern const DoubleRecord kStart;
extern const DoubleRecord kStop;
extern const IntRecord kLoopCount;
extern const IntRecord kEndless;
extern const IntRecord kSampleCount;
extern const DoubleRecord kSettlingTime;
extern const DoubleRecord kSettlingTc;
extern const DoubleRecord kSettlingInaccuracy;
extern const IntRecord kXMapping;
extern const IntRecord kPhaseUnwrap;
extern const IntRecord kScan;
extern const IntRecord kOrder;
extern const DoubleRecord kBandwidth;
extern const DoubleRecord kMaxBandwidth;
extern const IntRecord kBandwidthOverlap;
extern const DoubleRecord kOmegaSuppression;
extern const DoubleRecord kAveragingTc;
extern const IntRecord kAveragingSample;
extern const DoubleRecord kAveragingTime;
extern const IntRecord kBandwidthControl;
extern const IntRecord kSincFilter;
extern const IntRecord kClearHistory;
extern const IntRecord kHistoryLength;
extern const DoubleRecord kRemainingTime;
extern const IntRecord kAwgControl;
extern const IntRecord kFilterMode;

}  // namespace qvn::sweeper_params

namespace qvn {

// The sweeper's 35 parameters ("/device", ... "/save/saveonread") in
// declaration order: the records above, then the module saves'.
const std::vector<ModuleParamDescriptionEntry>& sweeperParameterEntries();

}  // namespace qvn
