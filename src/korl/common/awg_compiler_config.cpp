/*
 * Derives a compiler configuration from a device's properties and names its channel grouping.
 * Fields not copied here keep their defaults.
 */
#include "korl/common/awg_compiler_config.hpp"

namespace qvn::korl {

AWGCompilerConfig makeCompilerConfig(const AwgDeviceProps& props) {
  AWGCompilerConfig config;
  config.deviceType = props.deviceType;
  config.sampleFormat = props.sampleFormat;
  config.baseAddress = props.baseAddress;
  config.unmanagedCache = props.unmanagedCache;
  return config;
}

std::string channelGroupingName(const AWGCompilerConfig& config) {
  if (config.deviceType != awg_device_type::norax) {
    return {};
  }
  // The second factor is twice the core count, so 2 cores give "2x4".
  switch (config.coreCount) {
    case 1:
      return "4x2";
    case 2:
      return "2x4";
    case 4:
      return "1x8";
    default:
      return {};
  }
}

}  // namespace qvn::korl
