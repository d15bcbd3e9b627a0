#include "python/instance_registration.hpp"

#include <pybind11/pybind11.h>

#include <unordered_map>

namespace qvn::python {
namespace {

namespace detail = pybind11::detail;
using InitInstance = void (*)(detail::instance*, const void*);

// Each guarded class's own initialisation; filled at import, read after.
std::unordered_map<const detail::type_info*, InitInstance>& originals() {
  static auto* const map = new std::unordered_map<const detail::type_info*, InitInstance>();
  return *map;
}

// The value is destroyed by its holder; where making the holder fails too,
// the holder's constructor has destroyed it already.
void buildHolderUnregistered(InitInstance original, detail::instance* inst,
                             detail::value_and_holder& valueAndHolder) {
  valueAndHolder.set_instance_registered(true);
  try {
    original(inst, nullptr);
  } catch (...) {
    valueAndHolder.value_ptr() = nullptr;
  }
  valueAndHolder.set_instance_registered(false);
}

// The value being made: set, without a holder and not yet registered (an
// instance of a Python class derived from several bound classes has one
// value for each, made one after another).
detail::value_and_holder valueBeingMade(detail::instance* inst) {
  detail::values_and_holders values(inst);
  for (const detail::value_and_holder& value : values) {
    if (value && !value.holder_constructed() && !value.instance_registered()) {
      return value;
    }
  }
  return *values.begin();
}

void initGuarded(detail::instance* inst, const void* holder) {
  detail::value_and_holder valueAndHolder = valueBeingMade(inst);
  const InitInstance original = originals().at(valueAndHolder.type);
  try {
    original(inst, holder);
  } catch (...) {
    if (valueAndHolder.instance_registered()) {
      detail::deregister_instance(inst, valueAndHolder.value_ptr(), valueAndHolder.type);
      valueAndHolder.set_instance_registered(false);
    }
    if (!valueAndHolder.holder_constructed()) {
      if (holder != nullptr) {
        // The caller's holder destroys the value.
        valueAndHolder.value_ptr() = nullptr;
      } else if (inst->owned) {
        buildHolderUnregistered(original, inst, valueAndHolder);
      }
    }
    throw;
  }
}

}  // namespace

InstanceRegistrationGuard::InstanceRegistrationGuard() {
  for (const auto& entry : detail::get_internals().registered_types_cpp) {
    before_.insert(entry.second);
  }
}

void InstanceRegistrationGuard::guardNewClasses() const {
  for (const auto& entry : detail::get_internals().registered_types_cpp) {
    detail::type_info* info = entry.second;
    if (before_.count(info) == 0 && info->init_instance != &initGuarded) {
      originals().emplace(info, info->init_instance);
      info->init_instance = &initGuarded;
    }
  }
}

}  // namespace qvn::python
