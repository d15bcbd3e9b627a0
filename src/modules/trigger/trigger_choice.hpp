#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modules/trigger/qv_trigger.hpp"

namespace qvn {

// The modules that evaluate software triggers; they differ in the value
// types they refuse.
enum class TriggerModule { dataAcquisition, recorder };

// The evaluator for the events of one path: the base evaluator (which does
// nothing) for a path other than settings->nodePath or for trigger type 0,
// else the one the value type and trigger type choose, or the base one when
// they choose none. Throws Exception "Unknown event type." for a value type
// the module cannot trigger on, QVAPIException for a time base that is not a
// positive finite number. `eventPath` is compared in lower case.
std::unique_ptr<qvTrigger> makeTriggerEvaluator(TriggerModule module, const std::string& eventPath,
                                                std::uint32_t valueType, double timeBase,
                                                const TriggerSettings* settings);

}  // namespace qvn
