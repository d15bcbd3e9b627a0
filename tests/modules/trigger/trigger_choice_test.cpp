/*
 * Pins down which evaluator class makeTriggerEvaluator builds from a module, a value type and a
 * trigger type. A table holds the expected dynamic type for the two modules, and one loop runs its
 * rows through both, comparing either typeid or the text of the exception. Two smaller tests cover
 * what is settled apart from the table: a path that is not the configured node, trigger type 0,
 * and a time base that cannot convert ticks. Each test owns one settings object and passes its
 * address, so the fields must be set before the call that reads them.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "foundation/exception.hpp"
#include "modules/trigger/trigger_choice.hpp"
#include "modules/trigger/trigger_evaluators.hpp"

namespace qvn {
namespace {

// Lower case on purpose of the table test, which asks for the same path in upper case: a row that
// names a derived evaluator passes only if the comparison of paths ignores case.
constexpr const char* kSource = "/dev1/demods/0/sample";

// nullptr: "Unknown event type.".
struct ChoiceRow {
  std::uint32_t valueType;
  std::uint64_t triggerType;
  // The two modules have separate columns because they disagree on some value types: for 47 and 34
  // data acquisition gets an evaluator while the recorder throws.
  const std::type_info* dataAcquisition;
  const std::type_info* recorder;
};

// Expected where the value type is accepted but has no evaluator for the trigger type, as in {3,
// 5}, instead of a failure.
const std::type_info* const kBase = &typeid(qvTrigger);

template <class T>
const std::type_info* both() {
  // The type_info object lives until the program ends, so its address may be kept in the table.
  // Equal types need not share one address, which is why the check below compares the objects and
  // not the pointers.
  return &typeid(T);
}

TEST(TriggerChoiceTest, EvaluatorByValueTypeAndTriggerType) {
  const ChoiceRow rows[] = {
      {1, 1, both<qvAnalogTrigger<double>>(), both<qvAnalogTrigger<double>>()},
      {32, 1, both<qvAnalogTrigger<double>>(), both<qvAnalogTrigger<double>>()},
      {1, 5, both<qvChangeTrigger<double>>(), both<qvChangeTrigger<double>>()},
      {32, 5, both<qvChangeTrigger<double>>(), both<qvChangeTrigger<double>>()},
      {1, 2, kBase, kBase},
      {2, 1, both<qvAnalogTrigger<std::int64_t>>(), both<qvAnalogTrigger<std::int64_t>>()},
      {33, 1, both<qvAnalogTrigger<std::int64_t>>(), both<qvAnalogTrigger<std::int64_t>>()},
      {2, 5, both<qvChangeTrigger<std::int64_t>>(), both<qvChangeTrigger<std::int64_t>>()},
      {33, 8, kBase, kBase},
      {3, 1, both<qvAnalogTrigger<CoreDemodSample>>(), both<qvAnalogTrigger<CoreDemodSample>>()},
      {3, 2, both<qvDigitalTrigger<CoreDemodSample>>(), both<qvDigitalTrigger<CoreDemodSample>>()},
      {3, 3, both<qvPulseTrigger<CoreDemodSample>>(), both<qvPulseTrigger<CoreDemodSample>>()},
      {3, 4, both<qvTrackingEdgeTrigger<CoreDemodSample>>(),
       both<qvTrackingEdgeTrigger<CoreDemodSample>>()},
      {3, 5, kBase, kBase},
      {3, 6, both<qvHWTrigger<CoreDemodSample>>(), both<qvHWTrigger<CoreDemodSample>>()},
      {3, 7, both<qvTrackingPulseTrigger<CoreDemodSample>>(),
       both<qvTrackingPulseTrigger<CoreDemodSample>>()},
      {3, 8, kBase, kBase},
      {3, 9, kBase, kBase},
      {4, 1, both<qvAnalogTrigger<CoreScopeWave>>(), both<qvAnalogTrigger<CoreScopeWave>>()},
      {35, 1, both<qvAnalogTrigger<CoreScopeWave>>(), both<qvAnalogTrigger<CoreScopeWave>>()},
      {36, 1, both<qvAnalogTrigger<CoreScopeWave>>(), both<qvAnalogTrigger<CoreScopeWave>>()},
      {36, 3, kBase, kBase},
      {5, 1, both<qvAnalogTrigger<CoreAuxInSample>>(), both<qvAnalogTrigger<CoreAuxInSample>>()},
      {5, 2, kBase, kBase},
      {5, 3, both<qvPulseTrigger<CoreAuxInSample>>(), both<qvPulseTrigger<CoreAuxInSample>>()},
      {5, 4, both<qvTrackingEdgeTrigger<CoreAuxInSample>>(),
       both<qvTrackingEdgeTrigger<CoreAuxInSample>>()},
      {5, 6, kBase, kBase},
      {5, 7, both<qvTrackingPulseTrigger<CoreAuxInSample>>(),
       both<qvTrackingPulseTrigger<CoreAuxInSample>>()},
      {6, 2, both<qvDigitalTrigger<CoreDioSample>>(), both<qvDigitalTrigger<CoreDioSample>>()},
      {6, 1, kBase, kBase},
      {8, 1, both<qvAnalogTrigger<CorePwaWave>>(), both<qvAnalogTrigger<CorePwaWave>>()},
      {8, 3, kBase, kBase},
      {46, 8, both<qvEventCountTrigger>(), both<qvEventCountTrigger>()},
      {46, 6, both<qvHWTrigger<CoreCounterSample>>(), both<qvHWTrigger<CoreCounterSample>>()},
      {46, 1, kBase, kBase},
      {47, 1, both<qvHWTrigger<CoreTriggerSample>>(), nullptr},
      {47, 5, both<qvHWTrigger<CoreTriggerSample>>(), nullptr},
      {47, 6, both<qvHWTrigger<CoreTriggerSample>>(), nullptr},
      {47, 12, both<qvHWTrigger<CoreTriggerSample>>(), nullptr},
      {68, 1, both<qvAnalogTrigger<CoreImpedanceSample>>(),
       both<qvAnalogTrigger<CoreImpedanceSample>>()},
      {68, 2, both<qvDigitalTrigger<CoreImpedanceSample>>(),
       both<qvDigitalTrigger<CoreImpedanceSample>>()},
      {68, 3, both<qvPulseTrigger<CoreImpedanceSample>>(),
       both<qvPulseTrigger<CoreImpedanceSample>>()},
      {68, 4, both<qvTrackingEdgeTrigger<CoreImpedanceSample>>(),
       both<qvTrackingEdgeTrigger<CoreImpedanceSample>>()},
      {68, 5, kBase, kBase},
      {68, 6, both<qvHWTrigger<CoreImpedanceSample>>(), both<qvHWTrigger<CoreImpedanceSample>>()},
      {68, 7, both<qvTrackingPulseTrigger<CoreImpedanceSample>>(),
       both<qvTrackingPulseTrigger<CoreImpedanceSample>>()},
      {34, 1, kBase, nullptr},
      {34, 5, kBase, nullptr},
      {7, 1, kBase, kBase},
      {16, 5, kBase, kBase},
      {38, 1, kBase, kBase},
      {48, 1, kBase, kBase},
      {50, 2, kBase, kBase},
      {67, 1, kBase, kBase},
      {0, 1, nullptr, nullptr},
      {9, 1, nullptr, nullptr},
      {64, 1, nullptr, nullptr},
      {69, 1, nullptr, nullptr},
      {72, 1, nullptr, nullptr},
  };
  TriggerSettings settings(0);
  settings.nodePath = kSource;
  for (const ChoiceRow& row : rows) {
    settings.type = row.triggerType;
    for (const auto module : {TriggerModule::dataAcquisition, TriggerModule::recorder}) {
      const std::type_info* expected =
          module == TriggerModule::dataAcquisition ? row.dataAcquisition : row.recorder;
      SCOPED_TRACE(std::to_string(row.valueType) + "/" + std::to_string(row.triggerType) +
                   (module == TriggerModule::recorder ? " recorder" : " data acquisition"));
      // These combinations must throw, so they need their own branch: the plain call further down
      // would let the exception end the whole test at the first such row.
      if (expected == nullptr) {
        try {
          makeTriggerEvaluator(module, "/DEV1/DEMODS/0/SAMPLE", row.valueType, 1e-6, &settings);
          // ADD_FAILURE records the failure and goes on, so one bad row does not hide the rows
          // after it.
          ADD_FAILURE() << "no failure";
        } catch (const QVAPIException&) {
          // Handlers are tried in order, so an API error stops here and never reaches the text
          // check below.
          ADD_FAILURE() << "an API error";
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Unknown event type.");
        }
        continue;
      }
      const auto made =
          makeTriggerEvaluator(module, "/DEV1/DEMODS/0/SAMPLE", row.valueType, 1e-6, &settings);
      // typeid gives the dynamic type only for an object of a polymorphic class; applied to the
      // pointer itself it would name the pointer's type.
      const auto& evaluator = *made;
      EXPECT_EQ(typeid(evaluator), *expected) << typeid(evaluator).name();
    }
  }
}

// Value types 9 and 47 make the recorder throw in the table above, yet here they yield the base
// evaluator. The path must therefore be compared before the value type is judged.
TEST(TriggerChoiceTest, OtherPathsAndContinuousModeGetTheBaseEvaluator) {
  TriggerSettings settings(0);
  settings.nodePath = kSource;
  for (const std::uint32_t valueType : {3U, 9U, 47U}) {
    const auto other = makeTriggerEvaluator(TriggerModule::recorder, "/dev1/demods/1/sample",
                                            valueType, 1e-6, &settings);
    const auto& evaluator = *other;
    EXPECT_EQ(typeid(evaluator), typeid(qvTrigger));
  }
  // Here the path does match and value type 3 has evaluators of its own, so the base class can
  // only come from trigger type 0.
  settings.type = 0;
  const auto continuous =
      makeTriggerEvaluator(TriggerModule::dataAcquisition, kSource, 3, 1e-6, &settings);
  const auto& evaluator = *continuous;
  EXPECT_EQ(typeid(evaluator), typeid(qvTrigger));
}

TEST(TriggerChoiceTest, RefusesATimeBaseThatNoConversionCouldUse) {
  TriggerSettings settings(0);
  settings.nodePath = kSource;
  // NaN compares false with everything, so a test for timeBase <= 0 would let it through; the
  // condition has to be that the time base is greater than 0.
  for (const double timeBase : {0.0, -1e-6, std::nan("")}) {
    EXPECT_THROW(
        makeTriggerEvaluator(TriggerModule::dataAcquisition, kSource, 3, timeBase, &settings),
        QVAPIException);
  }
}

}  // namespace
}  // namespace qvn
