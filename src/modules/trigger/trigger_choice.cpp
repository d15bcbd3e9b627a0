/*
 * Chooses the evaluator class for one event path from a constant table. A path that is not the
 * trigger source, or the continuous type, gets the base evaluator at once. Otherwise rowOf finds
 * the row of the value type, the module picks that row's outcome, and the trigger type indexes the
 * maker to call. An empty cell leads to the base evaluator, while a value type without a row or
 * with an error outcome throws.
 */
#include "modules/trigger/trigger_choice.hpp"

#include <algorithm>
#include <array>

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/exception.hpp"
#include "foundation/time/time_utils.hpp"
#include "modules/trigger/trigger_evaluators.hpp"

namespace qvn {
namespace {

using Maker = std::unique_ptr<qvTrigger> (*)(double, const TriggerSettings*);

// Gives every evaluator's construction the same signature, so that its address can stand in a
// table cell.
template <class Evaluator>
std::unique_ptr<qvTrigger> make(double timeBase, const TriggerSettings* settings) {
  return std::make_unique<Evaluator>(timeBase, settings);
}

// What a module does with the events of a value type.
enum class Outcome { choose, none, error };

// Types 0 to 8 index byType. A larger type takes no maker from it and ends with the base
// evaluator.
constexpr std::size_t kTriggerTypes = 9;

struct ValueTypeRow {
  std::array<std::uint32_t, 6> valueTypes;  // 0 pads
  Outcome dataAcquisition;
  Outcome recorder;
  // By trigger type; none keeps the base evaluator.
  std::array<Maker, kTriggerTypes> byType;
  // For every trigger type but 0, where set.
  Maker everyType;
};

// For records that carry both signal values and bit words. Cells 5 and 8 stay empty, as change and
// event count triggers are made for other value types.
template <class Sample>
constexpr std::array<Maker, kTriggerTypes> levelAndBitTriggers() {
  return {nullptr,
          make<qvAnalogTrigger<Sample>>,
          make<qvDigitalTrigger<Sample>>,
          make<qvPulseTrigger<Sample>>,
          make<qvTrackingEdgeTrigger<Sample>>,
          nullptr,
          make<qvHWTrigger<Sample>>,
          make<qvTrackingPulseTrigger<Sample>>,
          nullptr};
}

template <class Value>
constexpr std::array<Maker, kTriggerTypes> valueTriggers() {
  return {nullptr, make<qvAnalogTrigger<Value>>, nullptr, nullptr, nullptr,
          make<qvChangeTrigger<Value>>, nullptr, nullptr, nullptr};
}

constexpr Outcome kChoose = Outcome::choose;
constexpr Outcome kNone = Outcome::none;
constexpr Outcome kError = Outcome::error;

// Cells left out of a shorter list are null, so the scope row serves type 1 and gives the base
// evaluator for types 2 to 8. A new maker also needs its class instantiated where evaluate is
// defined, or linking fails.
const ValueTypeRow kRows[] = {
    {{QV_VALUE_TYPE_DOUBLE_DATA, QV_VALUE_TYPE_DOUBLE_DATA_TS}, kChoose, kChoose,
     valueTriggers<double>(), nullptr},
    {{QV_VALUE_TYPE_INTEGER_DATA, QV_VALUE_TYPE_INTEGER_DATA_TS}, kChoose, kChoose,
     valueTriggers<std::int64_t>(), nullptr},
    {{QV_VALUE_TYPE_DEMOD_SAMPLE}, kChoose, kChoose, levelAndBitTriggers<CoreDemodSample>(),
     nullptr},
    {{QV_VALUE_TYPE_SCOPE_WAVE_OLD, QV_VALUE_TYPE_SCOPE_WAVE, QV_VALUE_TYPE_SCOPE_WAVE_EX},
     kChoose, kChoose, {nullptr, make<qvAnalogTrigger<CoreScopeWave>>}, nullptr},
    {{QV_VALUE_TYPE_AUXIN_SAMPLE}, kChoose, kChoose,
     {nullptr, make<qvAnalogTrigger<CoreAuxInSample>>, nullptr,
      make<qvPulseTrigger<CoreAuxInSample>>, make<qvTrackingEdgeTrigger<CoreAuxInSample>>,
      nullptr, nullptr, make<qvTrackingPulseTrigger<CoreAuxInSample>>},
     nullptr},
    {{QV_VALUE_TYPE_DIO_SAMPLE}, kChoose, kChoose,
     {nullptr, nullptr, make<qvDigitalTrigger<CoreDioSample>>}, nullptr},
    {{QV_VALUE_TYPE_PWA_WAVE}, kChoose, kChoose, {nullptr, make<qvAnalogTrigger<CorePwaWave>>},
     nullptr},
    {{QV_VALUE_TYPE_CNT_SAMPLE}, kChoose, kChoose,
     {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      make<qvHWTrigger<CoreCounterSample>>, nullptr, make<qvEventCountTrigger>},
     nullptr},
    {{QV_VALUE_TYPE_TRIG_SAMPLE}, kChoose, kError, {}, make<qvHWTrigger<CoreTriggerSample>>},
    {{QV_VALUE_TYPE_IMPEDANCE_SAMPLE}, kChoose, kChoose,
     levelAndBitTriggers<CoreImpedanceSample>(), nullptr},
    {{QV_VALUE_TYPE_COMPLEX_DATA}, kNone, kError, {}, nullptr},
    {{QV_VALUE_TYPE_BYTE_ARRAY, QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD, QV_VALUE_TYPE_BYTE_ARRAY_TS,
      QV_VALUE_TYPE_TREE_CHANGE_DATA, QV_VALUE_TYPE_ASYNC_REPLY, QV_VALUE_TYPE_VECTOR_DATA},
     kNone, kNone, {}, nullptr},
};

// The search includes the padding, so 0 would match the first row. makeTriggerEvaluator therefore
// handles QV_VALUE_TYPE_NONE before calling.
const ValueTypeRow* rowOf(std::uint32_t valueType) {
  for (const ValueTypeRow& row : kRows) {
    if (std::find(row.valueTypes.begin(), row.valueTypes.end(), valueType) !=
        row.valueTypes.end()) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<qvTrigger> makeTriggerEvaluator(TriggerModule module, const std::string& eventPath,
                                                std::uint32_t valueType, double timeBase,
                                                const TriggerSettings* settings) {
  const std::uint64_t type = settings->type;
  // Tested before the value type, so an unsupported type on another path does not throw. Only
  // eventPath is lowered here; nodePath must already be lower case to match.
  if (type == trigger_type::continuous ||
      boost::algorithm::to_lower_copy(eventPath) != settings->nodePath) {
    return std::make_unique<qvTrigger>(timeBase, settings);
  }
  const ValueTypeRow* row = valueType == QV_VALUE_TYPE_NONE ? nullptr : rowOf(valueType);
  // A trigger stream sample, for example, gives data acquisition its qvHWTrigger but makes the
  // recorder throw.
  const Outcome outcome =
      row == nullptr ? kError
                     : (module == TriggerModule::dataAcquisition ? row->dataAcquisition
                                                                  : row->recorder);
  if (outcome == kError) {
    BOOST_THROW_EXCEPTION(Exception("Unknown event type."));
  }
  Maker maker = nullptr;
  if (outcome == kChoose) {
    // everyType takes precedence over the cells, and the bound is checked before byType is
    // indexed.
    maker = row->everyType != nullptr ? row->everyType
                                      : (type < kTriggerTypes ? row->byType[type] : nullptr);
  }
  if (maker == nullptr) {
    return std::make_unique<qvTrigger>(timeBase, settings);
  }
  // Refuses a time base that no conversion of seconds could use.
  secondsToTicks(0.0, timeBase);
  return maker(timeBase, settings);
}

}  // namespace qvn
