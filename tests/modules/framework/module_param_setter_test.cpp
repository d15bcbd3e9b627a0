/*
 * Checks how a typed value set on a module parameter is accepted, converted or refused, and how
 * vector data changes element type. A setter task is built for a value and a parameter, then run
 * directly on the test's thread; a refused set shows up as a type mismatch exception whose text is
 * compared word for word. Kinds supplies one parameter of each kind plus a readable form of what
 * it holds, so a refusal can also be shown to leave the old value alone. The conversion tests call
 * convertVectorElements directly, without a parameter.
 */
#include "modules/framework/module_param_setter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/framework/module_param.hpp"
#include "nodedata/qv_node.hpp"

namespace qvn {
namespace {

// A kind without a visitor slot of its own; it records its numeric sets.
class OtherParam : public ModuleParam {
 public:
  explicit OtherParam(std::mutex* mutex) : ModuleParam(mutex, "other", Normal, {}) {}
  std::shared_ptr<QvNode> makeNode() const override { return nullptr; }
  std::string typeName() const override { return "Other"; }
  // The prefix tells which overload ran: an int64 7 leaves "int 7", while a double 3.9 leaves
  // "double 3.900000".
  void set(std::int64_t value, bool) override { seen = "int " + std::to_string(value); }
  void set(double value, bool) override { seen = "double " + std::to_string(value); }
  std::string seen;
};

// One parameter of each kind; `state` shows what a parameter holds.
struct Kinds {
  // The map and the mutex come before the factory, which takes their addresses, and the factory
  // comes before the parameters, whose initializers call it. Members are initialized in
  // declaration order, so keep this order.
  ModuleParamMap parameters;
  std::mutex mutex;
  ModuleParamFactory factory{&parameters, &mutex};
  std::shared_ptr<ModuleParamVector<double>> vector = factory.makeVectorParam<double>(
      "precomp", {1.0}, std::make_unique<ModuleValueRefVoid<std::vector<double>>>());
  std::shared_ptr<ModuleParamCoreAdvisorWave> wave = factory.makeWaveParam("wave");
  std::shared_ptr<ModuleParamString> text = factory.makeVoidStringParam("save/filename", "old");
  std::shared_ptr<ModuleParamInt> integer = factory.makeVoidIntParam("count", {0, 100}, 1);
  std::shared_ptr<ModuleParamDouble> real = factory.makeVoidDoubleParam("rate", {0, 100}, 1);
  // Built directly and not through the factory, so it never enters the parameter map; the setter
  // reaches it only through the pointer.
  std::shared_ptr<OtherParam> other = std::make_shared<OtherParam>(&mutex);

  // The order here has to match the cases in state() and the columns, names and results arrays of
  // the table test; a new kind must be added at the same index in each.
  std::shared_ptr<ModuleParam> byColumn(int column) {
    const std::shared_ptr<ModuleParam> all[] = {vector, wave, text, integer, real, other};
    return all[column];
  }
  // The wave in column 1 has no text form and ends in the default branch, so for it the unchanged
  // check compares two empty strings and the error text carries the proof.
  std::string state(int column) {
    switch (column) {
      case 0: {
        std::string out;
        for (double v : vector->getVector()) {
          out += std::to_string(v) + ";";
        }
        return out;
      }
      case 2:
        return text->getString();
      case 3:
        return std::to_string(integer->getInt());
      case 4:
        return std::to_string(real->getDouble());
      case 5:
        return other->seen;
      default:
        return "";
    }
  }
};

// The text run() throws, or "" when it succeeds.
std::string runSetter(std::unique_ptr<threading::Task> task) {
  // Only the type mismatch is turned into text. Another exception leaves this function and fails
  // the calling test, so it can't pass for an expected refusal.
  try {
    task->run();
    return "";
  } catch (const QVTypeMismatchException& e) {
    return e.what();
  }
}

using SetterMaker = std::function<std::unique_ptr<threading::Task>(std::shared_ptr<ModuleParam>)>;

// Runs each value kind against each parameter kind, 30 pairs in all. Numbers go into both numeric
// kinds and into a parameter without a slot of its own, text goes only into the string, a vector
// only into the vector, and a complex number nowhere.
TEST(ModuleParamSetterTest, ValueKindByParameterKind) {
  const char* columns[] = {"QVVectorData",     "QVAdvisorWave", "String",
                           "Integer (64 bit)", "Double",        "Other"};
  const char* names[] = {"/precomp", "/wave", "/save/filename", "/count", "/rate", "/other"};
  struct Row {
    const char* kind;
    SetterMaker make;
    // What the parameter of each column holds afterwards; null for an error.
    const char* results[6];
  };
  const Row rows[] = {
      {"Integer",
       [](auto p) { return makeModuleParamSetter(p, std::int64_t{7}); },
       {nullptr, nullptr, nullptr, "7", "7.000000", "int 7"}},
      {"Double",
       [](auto p) { return makeModuleParamSetter(p, 3.9); },
       {nullptr, nullptr, nullptr, "3", "3.900000", "double 3.900000"}},
      {"Complex",
       [](auto p) { return makeModuleParamSetter(p, std::complex<double>(1, 2)); },
       {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"String",
       [](auto p) { return makeModuleParamSetter(p, std::string("new")); },
       {nullptr, nullptr, "new", nullptr, nullptr, nullptr}},
      {"Vector",
       [](auto p) {
         // 300 does not fit in one byte, so finding 300.000000 in the double vector shows that
         // whole 16-bit elements were converted, not their bytes.
         return makeModuleParamSetter(p, CoreVectorData(std::vector<std::uint16_t>{1, 2, 300}));
       },
       {"1.000000;2.000000;300.000000;", nullptr, nullptr, nullptr, nullptr, nullptr}},
  };
  for (const Row& row : rows) {
    for (int column = 0; column < 6; ++column) {
      SCOPED_TRACE(std::string(row.kind) + " into " + columns[column]);
      // A fresh set for each pair keeps an earlier successful set from changing the state that a
      // later refusal is compared with.
      Kinds kinds;
      const std::string before = kinds.state(column);
      const std::string error = runSetter(row.make(kinds.byColumn(column)));
      if (row.results[column] == nullptr) {
        EXPECT_EQ(error, std::string("Cannot set a ") + row.kind + " to a " + columns[column] +
                             " module parameter for the node " + names[column] + ".");
        // A refusal must come before the value is touched, not only throw.
        EXPECT_EQ(kinds.state(column), before);
      } else {
        EXPECT_EQ(error, "");
        EXPECT_EQ(kinds.state(column), row.results[column]);
      }
    }
  }
}

// Here the mismatch lies in the element type, not in the parameter kind, so the message names the
// element type too.
TEST(ModuleParamSetterTest, ComplexOrUnknownVectorsAreRefusedAndKeepTheValue) {
  Kinds kinds;
  CoreVectorData complex(std::vector<std::complex<double>>{{1, 2}});
  EXPECT_EQ(runSetter(makeModuleParamSetter(kinds.vector, complex)),
            "Cannot set a Vector of 'complex_double' to a QVVectorData module parameter for the "
            "node /precomp.");
  CoreVectorData unknown(std::vector<double>{1.0});
  // The data remains one valid double; only the tag changes. A tag without a name appears in the
  // message as its number, '12'.
  unknown.elementType = 12;
  EXPECT_EQ(
      runSetter(makeModuleParamSetter(kinds.vector, unknown)),
      "Cannot set a Vector of '12' to a QVVectorData module parameter for the node /precomp.");
  EXPECT_EQ(kinds.vector->getVector(), std::vector<double>{1.0});
}

// Shows when a vector set counts as a change: the elements are compared with floating-point
// equality, not by their bytes.
TEST(ModuleParamSetterTest, VectorSetsCompareElementWise) {
  ModuleParamMap parameters;
  std::mutex mutex;
  ModuleParamFactory factory(&parameters, &mutex);
  int calls = 0;
  std::vector<double> member;
  auto param = factory.makeVectorParam<double>(
      "v", {}, std::make_unique<ModuleValueRef<std::vector<double>>>(&member), [&] { ++calls; });
  using Values = std::vector<double>;
  param->set(Values{1.0, 2.0}, false);
  param->set(Values{1.0, 2.0}, false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(member, (std::vector<double>{1.0, 2.0}));
  param->set(Values{0.0}, false);
  // 0.0 and -0.0 compare equal although their bits differ, so only the set to 0.0 adds a call and
  // the count goes from 1 to 2.
  param->set(Values{-0.0}, false);
  EXPECT_EQ(calls, 2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  param->set(Values{nan}, false);
  // NaN is unequal to itself, so setting the same NaN again is a change each time and the count
  // goes from 2 to 4.
  param->set(Values{nan}, false);
  EXPECT_EQ(calls, 4);
  // With true as the second argument the new value is stored without running the callback.
  param->set(Values{5.0}, true);
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(param->isChanged());
}

// The vector constructor tags the bytes as 8-bit integers, so the tag is replaced afterwards to
// have the same bytes read as text.
CoreVectorData asciiz(const std::string& text) {
  CoreVectorData data(std::vector<std::uint8_t>(text.begin(), text.end()));
  data.elementType = QV_VECTOR_ELEMENT_TYPE_ASCIIZ;
  return data;
}

// Each source element type into each target type.
TEST(ConvertVectorElementsTest, SourcesIntoTargets) {
  const CoreVectorData u8(std::vector<std::uint8_t>{0xFF, 7});
  const CoreVectorData u16(std::vector<std::uint16_t>{0x1234, 1});
  const CoreVectorData u32(std::vector<std::uint32_t>{0x12345678});
  const CoreVectorData u64(std::vector<std::uint64_t>{0xFFFFFFFFFFFFFFFFULL});
  const CoreVectorData f32(std::vector<float>{4.9F, -2.5F});
  const CoreVectorData f64(std::vector<double>{1.5, -2.5, 4.9});
  const CoreVectorData text = asciiz(std::string("A\xFF", 2));

  // Integers going into a narrower type keep their low bits: 0x1234 becomes 0x34 and is not
  // limited to 255.
  EXPECT_EQ(convertVectorElements<std::uint8_t>(u16), (std::vector<std::uint8_t>{0x34, 1}));
  EXPECT_EQ(convertVectorElements<std::uint16_t>(u32), std::vector<std::uint16_t>{0x5678});
  EXPECT_EQ(convertVectorElements<std::uint64_t>(u8), (std::vector<std::uint64_t>{255, 7}));
  EXPECT_EQ(convertVectorElements<std::uint32_t>(u64), std::vector<std::uint32_t>{0xFFFFFFFF});
  // A double cannot hold 2^64 - 1 exactly; the source value and the expected literal both round to
  // 2^64.
  EXPECT_EQ(convertVectorElements<double>(u64), std::vector<double>{18446744073709551615.0});
  EXPECT_EQ(convertVectorElements<float>(u16), (std::vector<float>{4660.0F, 1.0F}));
  // Fractions are cut towards zero and negative results wrap: -2.5 becomes -2, which is 254 in 8
  // bits and 0xFFFFFFFE in 32 bits.
  EXPECT_EQ(convertVectorElements<std::uint8_t>(f64), (std::vector<std::uint8_t>{1, 254, 4}));
  EXPECT_EQ(convertVectorElements<std::uint32_t>(f32), (std::vector<std::uint32_t>{4, 0xFFFFFFFE}));
  EXPECT_EQ(convertVectorElements<float>(f64), (std::vector<float>{1.5F, -2.5F, 4.9F}));
  // 4.9F widened to double is not the double 4.9, so the expected value is written as a float too.
  EXPECT_EQ(convertVectorElements<double>(f32), (std::vector<double>{4.9F, -2.5}));
  // Text elements count as signed characters: the byte 0xFF is -1, which gives -1.0 as a double,
  // 255 in 8 bits and 0xFFFF in 16 bits.
  EXPECT_EQ(convertVectorElements<double>(text), (std::vector<double>{65.0, -1.0}));
  EXPECT_EQ(convertVectorElements<std::uint8_t>(text), (std::vector<std::uint8_t>{65, 255}));
  EXPECT_EQ(convertVectorElements<std::uint16_t>(text), (std::vector<std::uint16_t>{65, 0xFFFF}));

  // Nothing a target could not hold goes through an undefined conversion.
  const double inf = std::numeric_limits<double>::infinity();
  const CoreVectorData wild(
      std::vector<double>{std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e19, 3e19});
  // Out-of-range floating-point values go to the nearest end instead of wrapping, and NaN becomes
  // 0.
  EXPECT_EQ(convertVectorElements<std::uint8_t>(wild),
            (std::vector<std::uint8_t>{0, 255, 0, 255, 255}));
  // 1e19 still lies below 2^64, about 1.8e19, and is kept exactly, while 3e19 ends at the maximum.
  EXPECT_EQ(convertVectorElements<std::uint64_t>(wild),
            (std::vector<std::uint64_t>{0, UINT64_MAX, 0, 10000000000000000000ULL, UINT64_MAX}));

  // At this level complex elements give an empty result and no exception; the refusal with a
  // message belongs to the setter.
  EXPECT_TRUE(
      convertVectorElements<double>(CoreVectorData(std::vector<std::complex<float>>{{1, 1}}))
          .empty());
  // Three bytes tagged as 16-bit elements hold one whole element, the bytes 1 and 0, and the
  // leftover third byte is dropped.
  CoreVectorData partial(std::vector<std::uint8_t>{1, 0, 2});
  partial.elementType = QV_VECTOR_ELEMENT_TYPE_UINT16;
  EXPECT_EQ(convertVectorElements<double>(partial), std::vector<double>{1.0});
  CoreVectorData none;
  // A vector without a data buffer converts to an empty result.
  none.data.reset();
  EXPECT_TRUE(convertVectorElements<double>(none).empty());
}

}  // namespace
}  // namespace qvn
