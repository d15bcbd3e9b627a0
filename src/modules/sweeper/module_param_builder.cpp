#include "modules/sweeper/module_param_builder.hpp"

#include <utility>

namespace qvn {
namespace {

const char* orNull(const char* text) { return text != nullptr && *text != '\0' ? text : nullptr; }

}  // namespace

ModuleParamBuilder ModuleParamBuilder::fromDoubleRecord(ModuleParamFactory factory,
                                                        const ModuleParamRecord<double>& record) {
  ModuleParamBuilder builder(factory);
  builder.name_ = record.name;
  builder.flags_ = record.flags;
  builder.doubleLimits_ = {record.minimum, record.maximum, orNull(record.lowText),
                           orNull(record.highText)};
  builder.doubleDefault_ = record.defaultValue;
  return builder;
}

ModuleParamBuilder ModuleParamBuilder::fromIntRecord(
    ModuleParamFactory factory, const ModuleParamRecord<std::int64_t>& record) {
  ModuleParamBuilder builder(factory);
  builder.name_ = record.name;
  builder.flags_ = record.flags;
  builder.intLimits_ = {record.minimum, record.maximum, orNull(record.lowText),
                        orNull(record.highText)};
  builder.intDefault_ = record.defaultValue;
  return builder;
}

ModuleParamBuilder ModuleParamBuilder::fromStringRecord(ModuleParamFactory factory,
                                                        const ModuleStringRecord& record) {
  ModuleParamBuilder builder(factory);
  builder.name_ = record.name;
  builder.flags_ = record.flags;
  builder.stringDefault_ = record.defaultValue;
  return builder;
}

ModuleParamBuilder& ModuleParamBuilder::bindDouble(double* member) {
  *member = doubleDefault_;
  doubleBinding_ = makeValueRef(member);
  return *this;
}

template <class M>
ModuleParamBuilder& ModuleParamBuilder::bindIntMember(M* member) {
  intBinding_ = makeIntValueRef(member);
  std::int64_t value = intDefault_;
  intBinding_->update(value);
  return *this;
}

ModuleParamBuilder& ModuleParamBuilder::bindInt(std::int64_t* member) {
  return bindIntMember(member);
}
ModuleParamBuilder& ModuleParamBuilder::bindInt(std::int32_t* member) {
  return bindIntMember(member);
}
ModuleParamBuilder& ModuleParamBuilder::bindUInt(std::uint64_t* member) {
  return bindIntMember(member);
}
ModuleParamBuilder& ModuleParamBuilder::bindBool(bool* member) {
  *member = intDefault_ != 0;
  intBinding_ = makeBoolValueRef(member);
  return *this;
}

ModuleParamBuilder& ModuleParamBuilder::bindString(std::string* member) {
  *member = stringDefault_;
  stringBinding_ = makeStringValueRef(member);
  return *this;
}

ModuleParamBuilder& ModuleParamBuilder::onChange(Callback callback) {
  callback_ = std::move(callback);
  return *this;
}

std::shared_ptr<ModuleParamDouble> ModuleParamBuilder::makeDouble() {
  if (!doubleBinding_) {
    doubleBinding_ = std::make_unique<ModuleValueRefVoid<double>>();
  }
  return factory_.makeDoubleParam(name_, doubleLimits_, doubleDefault_, std::move(doubleBinding_),
                                  std::move(callback_), flags_);
}

std::shared_ptr<ModuleParamInt> ModuleParamBuilder::makeInt() {
  if (!intBinding_) {
    intBinding_ = makeVoidValueRef();
  }
  return factory_.makeIntParam(name_, intLimits_, intDefault_, std::move(intBinding_),
                               std::move(callback_), flags_);
}

std::shared_ptr<ModuleParamString> ModuleParamBuilder::makeString() {
  if (!stringBinding_) {
    stringBinding_ = std::make_unique<ModuleValueRefVoid<std::string>>();
  }
  return factory_.makeStringParam(name_, stringDefault_, std::move(stringBinding_),
                                  std::move(callback_), flags_);
}

}  // namespace qvn
