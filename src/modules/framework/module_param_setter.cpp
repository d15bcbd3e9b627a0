/*
 * Builds tasks that carry a value to a module parameter and store it when run. The type of the
 * value selects the setter class, and accept calls back the visit overload for the parameter's
 * kind, so both types are known when the value is stored. Numbers go through setNumber and vectors
 * through setVector, and pairings that do not fit end in setValue, which throws. Vector elements
 * are first converted to the parameter's element type by convertVectorElements.
 */
#include "modules/framework/module_param_setter.hpp"

#include <cstring>
#include <type_traits>
#include <utility>

#include "foundation/exception.hpp"
#include "modules/framework/detail/element_conversion.hpp"
#include "modules/framework/detail/module_param_visitor.hpp"
#include "modules/framework/module_param.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

// Names the value kind for the refusal message. A type not listed falls to "Vector", so a new
// value type needs its own branch.
template <class V>
const char* valueKindName() {
  if constexpr (std::is_same_v<V, std::int64_t>) {
    return "Integer";
  } else if constexpr (std::is_same_v<V, double>) {
    return "Double";
  } else if constexpr (std::is_same_v<V, std::complex<double>>) {
    return "Complex";
  } else if constexpr (std::is_same_v<V, std::string>) {
    return "String";
  } else {
    return "Vector";
  }
}

// Relies on the numbering of the element types: each code up to ASCIIZ needs a case in
// convertVectorElements, or that vector would come out empty instead of being refused.
bool hasRealElements(std::uint32_t elementType) {
  return elementType <= QV_VECTOR_ELEMENT_TYPE_ASCIIZ;
}

template <class V>
class ModuleParamSetter : public threading::Task, public detail::ModuleParamVisitor {
 public:
  ModuleParamSetter(std::shared_ptr<ModuleParam> param, V value)
      : param_(std::move(param)), value_(std::move(value)) {}

  void run() override { param_->accept(*this); }

  void visit(ModuleParamVector<double>& param) override { setVector(param); }
  void visit(ModuleParamVector<float>& param) override { setVector(param); }
  void visit(ModuleParamVector<std::uint64_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<std::uint32_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<std::uint16_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<std::uint8_t>& param) override { setVector(param); }
  // This parameter kind takes no value from a setter: every value kind is refused.
  void visit(ModuleParamCoreAdvisorWave& param) override { setValue(param, valueKindName<V>()); }
  void visit(ModuleParamString& param) override {
    if constexpr (std::is_same_v<V, std::string>) {
      // Moves the text out of the task, so a task is good for one run.
      param.setString(std::move(value_));
    } else {
      setValue(param, valueKindName<V>());
    }
  }
  void visit(ModuleParamInt& param) override { setNumber(param); }
  void visit(ModuleParamDouble& param) override { setNumber(param); }
  void visit(ModuleParam& param) override { setNumber(param); }

 private:
  // The value is passed on in its own type, an integer through setInt even to a double parameter,
  // and any conversion is left to the parameter. The if constexpr keeps calls that do not fit V
  // from being compiled.
  void setNumber(ModuleParam& param) {
    if constexpr (std::is_same_v<V, std::int64_t>) {
      param.setInt(value_);
    } else if constexpr (std::is_same_v<V, double>) {
      param.setDouble(value_);
    } else {
      setValue(param, valueKindName<V>());
    }
  }

  template <class T>
  void setVector(ModuleParamVector<T>& param) {
    if constexpr (std::is_same_v<V, CoreVectorData>) {
      // Converting complex or unknown elements would empty the parameter.
      if (!hasRealElements(value_.elementType)) {
        const std::string type = elementTypeToString(
            value_.elementType, [](std::int64_t code) { return std::to_string(code); });
        // setValue never returns, so refused elements do not reach the conversion below.
        setValue(param, "Vector of '" + type + "'");
      }
      const CoreVectorData copy(value_);
      // The conversion finishes before set is called, so running out of memory in it leaves the
      // parameter as it was.
      param.set(convertVectorElements<T>(copy), false);
    } else {
      setValue(param, valueKindName<V>());
    }
  }

  // Stores nothing: it is the common end of the refused pairings and always throws.
  [[noreturn]] static void setValue(const ModuleParam& param, const std::string& kind) {
    BOOST_THROW_EXCEPTION(
        QVTypeMismatchException("Cannot set a " + kind + " to a " + param.typeName() +
                                " module parameter for the node " + param.name() + "."));
  }

  // Shared ownership keeps the parameter alive while the task waits.
  std::shared_ptr<ModuleParam> param_;
  V value_;
};

template <class V>
std::unique_ptr<threading::Task> makeSetter(std::shared_ptr<ModuleParam> param, V value) {
  return std::make_unique<ModuleParamSetter<V>>(std::move(param), std::move(value));
}

template <class T, class S>
std::vector<T> convertFrom(const CoreVectorData::Buffer& bytes) {
  // Integer division drops a partial element at the end: 10 bytes read as uint32 give 2 elements,
  // and the last 2 bytes are ignored.
  const std::size_t count = bytes.size() / sizeof(S);
  std::vector<T> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    S element;
    // Copied bytewise because a byte buffer need not be aligned for S.
    std::memcpy(&element, bytes.data() + i * sizeof(S), sizeof(S));
    out.push_back(detail::convertElement<T>(element));
  }
  return out;
}

}  // namespace

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       std::int64_t value) {
  return makeSetter(std::move(param), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       double value) {
  return makeSetter(std::move(param), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       std::complex<double> value) {
  return makeSetter(std::move(param), value);
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       std::string value) {
  return makeSetter(std::move(param), std::move(value));
}

std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> param,
                                                       CoreVectorData value) {
  return makeSetter(std::move(param), std::move(value));
}

template <class T>
std::vector<T> convertVectorElements(const CoreVectorData& data) {
  if (!data.data) {
    return {};
  }
  const CoreVectorData::Buffer& bytes = *data.data;
  switch (data.elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8:
      return convertFrom<T, std::uint8_t>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_UINT16:
      return convertFrom<T, std::uint16_t>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_UINT32:
      return convertFrom<T, std::uint32_t>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_UINT64:
      return convertFrom<T, std::uint64_t>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_FLOAT:
      return convertFrom<T, float>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_DOUBLE:
      return convertFrom<T, double>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_ASCIIZ:
      // Read as signed: the byte 0xFF becomes -1 as a double and, keeping the low bits, 255 as a
      // uint8.
      return convertFrom<T, std::int8_t>(bytes);
    default:
      return {};
  }
}

// The template's body is visible only in this file, so other files link to these six instances;
// each extern template in the header needs its line here.
template std::vector<double> convertVectorElements<double>(const CoreVectorData&);
template std::vector<float> convertVectorElements<float>(const CoreVectorData&);
template std::vector<std::uint64_t> convertVectorElements<std::uint64_t>(const CoreVectorData&);
template std::vector<std::uint32_t> convertVectorElements<std::uint32_t>(const CoreVectorData&);
template std::vector<std::uint16_t> convertVectorElements<std::uint16_t>(const CoreVectorData&);
template std::vector<std::uint8_t> convertVectorElements<std::uint8_t>(const CoreVectorData&);

}  // namespace qvn
