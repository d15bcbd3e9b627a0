#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modules/framework/module_param.hpp"

namespace qvn {

// A numeric parameter as constant data. Empty clamp texts leave the
// framework's standard clamp warning.
template <class T>
struct ModuleParamRecord {
  const char* name;
  T minimum;
  T maximum;
  const char* lowText;
  const char* highText;
  T defaultValue;
  std::int32_t flags;
};

struct ModuleStringRecord {
  const char* name;
  const char* defaultValue;
  std::int32_t flags;
};

// Declares one parameter from its record: an optional member binding (which
// takes the default at once) and an optional change callback, then makes and
// registers it through the module's factory. Without a binding the parameter
// keeps its own value.
class ModuleParamBuilder {
 public:
  using Callback = ModuleParam::Callback;

  static ModuleParamBuilder fromDoubleRecord(ModuleParamFactory factory,
                                             const ModuleParamRecord<double>& record);
  static ModuleParamBuilder fromIntRecord(ModuleParamFactory factory,
                                          const ModuleParamRecord<std::int64_t>& record);
  static ModuleParamBuilder fromStringRecord(ModuleParamFactory factory,
                                             const ModuleStringRecord& record);

  ModuleParamBuilder& bindDouble(double* member);
  ModuleParamBuilder& bindInt(std::int64_t* member);
  ModuleParamBuilder& bindInt(std::int32_t* member);
  ModuleParamBuilder& bindUInt(std::uint64_t* member);
  ModuleParamBuilder& bindBool(bool* member);
  ModuleParamBuilder& bindString(std::string* member);
  ModuleParamBuilder& onChange(Callback callback);

  std::shared_ptr<ModuleParamDouble> makeDouble();
  std::shared_ptr<ModuleParamInt> makeInt();
  std::shared_ptr<ModuleParamString> makeString();
  void makeDoubleInto(std::shared_ptr<ModuleParamDouble>& handle) { handle = makeDouble(); }
  void makeIntInto(std::shared_ptr<ModuleParamInt>& handle) { handle = makeInt(); }

 private:
  explicit ModuleParamBuilder(ModuleParamFactory factory) : factory_(factory) {}
  // Writes the default into the member through the binding's own rules.
  template <class M>
  ModuleParamBuilder& bindIntMember(M* member);

  ModuleParamFactory factory_;
  std::string name_;
  std::int32_t flags_ = Normal;
  ModuleParamLimits<double> doubleLimits_{};
  ModuleParamLimits<std::int64_t> intLimits_{};
  double doubleDefault_ = 0;
  std::int64_t intDefault_ = 0;
  std::string stringDefault_;
  std::unique_ptr<ModuleValueRefBase<double>> doubleBinding_;
  std::unique_ptr<ModuleValueRefBase<std::int64_t>> intBinding_;
  std::unique_ptr<ModuleValueRefBase<std::string>> stringBinding_;
  Callback callback_;
};

}  // namespace qvn
