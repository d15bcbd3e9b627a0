#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "foundation/utils/clonable.hpp"
#include "paths/device_family.hpp"
#include "paths/device_option.hpp"

namespace qvn {

// What a model name and its option texts say about a device.
struct DeviceDescription {
  DeviceModel model = DeviceModel::none;
  DeviceFamily family = family::none;
  DeviceOptions options;
};

// Model code and family come from the model name independently; the option
// texts are only read (and can only fail) when the model is not none. With
// skipUnknownOptions, texts that name no option are left out instead.
DeviceDescription parseDeviceDescription(const std::string& modelName,
                                         const std::vector<std::string>& optionTexts,
                                         bool skipUnknownOptions = false);

namespace detail {

// The state behind a DeviceType; a copy is always a plain DeviceTypeImpl.
class DeviceTypeImpl : public utils::Clonable<DeviceTypeImpl> {
 public:
  explicit DeviceTypeImpl(DeviceDescription description);
  std::unique_ptr<DeviceTypeImpl> clone() const override;

  DeviceModel modelCode() const { return model_; }
  DeviceFamily family() const { return family_; }
  const DeviceOptions& options() const { return options_; }

 private:
  DeviceModel model_;
  DeviceFamily family_;
  DeviceOptions options_;
};

// The implementation built from the texts a device reports for its type and
// options; option texts it does not know are left out.
class GenericDeviceType : public DeviceTypeImpl {
 public:
  GenericDeviceType(const std::string& modelName, const std::vector<std::string>& optionTexts);
};

}  // namespace detail

// Model, family and installed options of a device. Immutable once built;
// copies are independent; a moved-from type may only be assigned or
// destroyed. Two types are equal when their model codes are.
class DeviceType {
 public:
  DeviceType();
  // Throws Exception for an option text it does not know.
  DeviceType(const std::string& modelName, const std::vector<std::string>& optionTexts);
  explicit DeviceType(std::unique_ptr<detail::DeviceTypeImpl> impl);
  DeviceType(const DeviceType& other);
  DeviceType(DeviceType&& other) noexcept = default;
  DeviceType& operator=(const DeviceType& other);
  DeviceType& operator=(DeviceType&& other) noexcept = default;
  ~DeviceType();

  DeviceModel modelCode() const { return impl_->modelCode(); }
  DeviceFamily family() const { return impl_->family(); }
  const DeviceOptions& options() const { return impl_->options(); }
  std::string name() const { return modelName(modelCode()); }
  bool hasOption(DeviceOption option) const { return options().contains(option); }
  // For the model none: whether the mask is 0; else whether the family is in
  // the mask.
  bool isFamily(std::int32_t mask) const;
  bool isWmbliModel() const { return modelCode() == DeviceModel::wmbli; }

  friend bool operator==(const DeviceType& a, const DeviceType& b) {
    return a.modelCode() == b.modelCode();
  }
  friend bool operator!=(const DeviceType& a, const DeviceType& b) { return !(a == b); }

 private:
  std::unique_ptr<detail::DeviceTypeImpl> impl_;
};

// The type of a device from its model name and the newline-separated option
// text it reports.
DeviceType makeDeviceType(const std::string& modelName, const std::string& optionText);

std::ostream& operator<<(std::ostream& out, const DeviceType& type);

}  // namespace qvn
