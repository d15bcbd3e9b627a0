/*
 * Builds a device's model, family and option set from its texts and wraps them in a value type.
 * parseDeviceDescription does the reading, strictly for DeviceType and leniently for
 * GenericDeviceType. The result moves into a DeviceTypeImpl, which DeviceType owns alone and
 * clones on copy.
 */
#include "paths/device_type.hpp"

#include <ostream>
#include <utility>

namespace qvn {

DeviceDescription parseDeviceDescription(const std::string& modelName,
                                         const std::vector<std::string>& optionTexts,
                                         bool skipUnknownOptions) {
  DeviceDescription description;
  description.model = modelCodeFromName(modelName);
  description.family = familyFromName(modelName);
  // Set before the early return, so that even an empty set carries its family.
  description.options = DeviceOptions(description.family);
  if (description.model == DeviceModel::none) {
    return description;
  }
  if (!skipUnknownOptions) {
    description.options = makeDeviceOptions(optionTexts, description.family);
    return description;
  }
  for (const std::string& text : optionTexts) {
    if (const std::optional<DeviceOption> option = findDeviceOption(text)) {
      description.options.add(*option);
    }
  }
  return description;
}

namespace detail {

DeviceTypeImpl::DeviceTypeImpl(DeviceDescription description)
    : model_(description.model),
      family_(description.family),
      options_(std::move(description.options)) {}

// Copying a GenericDeviceType this way loses nothing, as it adds no fields to its base.
std::unique_ptr<DeviceTypeImpl> DeviceTypeImpl::clone() const {
  return std::make_unique<DeviceTypeImpl>(DeviceDescription{model_, family_, options_});
}

GenericDeviceType::GenericDeviceType(const std::string& modelName,
                                     const std::vector<std::string>& optionTexts)
    : DeviceTypeImpl(parseDeviceDescription(modelName, optionTexts, true)) {}

}  // namespace detail

DeviceType::DeviceType() : impl_(std::make_unique<detail::DeviceTypeImpl>(DeviceDescription{})) {}

DeviceType::DeviceType(const std::string& modelName, const std::vector<std::string>& optionTexts)
    : impl_(std::make_unique<detail::DeviceTypeImpl>(parseDeviceDescription(modelName, optionTexts))) {}

// impl must not be null: the accessors and the copy operations dereference it unchecked.
DeviceType::DeviceType(std::unique_ptr<detail::DeviceTypeImpl> impl) : impl_(std::move(impl)) {}

DeviceType::DeviceType(const DeviceType& other) : impl_(other.impl_->clone()) {}

DeviceType& DeviceType::operator=(const DeviceType& other) {
  if (this != &other) {
    // The clone is complete before the old state is released, so a throwing copy leaves this
    // object unchanged.
    impl_ = other.impl_->clone();
  }
  return *this;
}

DeviceType::~DeviceType() = default;

bool DeviceType::isFamily(std::int32_t mask) const {
  // A model of none matches no family bit, even when the name gave a family. With a known model, a
  // mask of 0 gives false.
  if (modelCode() == DeviceModel::none) {
    return mask == 0;
  }
  return (family() & mask) != 0;
}

DeviceType makeDeviceType(const std::string& modelName, const std::string& optionText) {
  return DeviceType(modelName, parseDeviceOptions(optionText));
}

std::ostream& operator<<(std::ostream& out, const DeviceType& type) {
  return out << type.name();
}

}  // namespace qvn
