#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "korl/common/awg_device_props.hpp"
#include "paths/device_type.hpp"
#include "paths/node_path.hpp"

namespace qvn {

class ClientSession;
class LazyDeviceType;

namespace awg {

using korl::AwgDeviceProps;

namespace sequencer_type {
// The kind of sequencer asked for a core; any other value is unknown.
enum SequencerType : std::int32_t { automatic = 0, qa = 1, sg = 2 };
}  // namespace sequencer_type
using sequencer_type::SequencerType;

// "auto", "QA", "SG"; "unknown" for any other value.
std::string sequencerTypeText(SequencerType type);

// The node-path templates of one set of cores ("$device$", "$index$").
struct AwgPathTemplates {
  const char* elfData;
  const char* elfProgress;
  const char* enable;
};
extern const AwgPathTemplates kAwgsTemplates;
extern const AwgPathTemplates kQaChannelsTemplates;
extern const AwgPathTemplates kSgChannelsTemplates;
// Bitstream revision nodes ("$device$" only).
extern const char* const kFpgaRevisionTemplate;
extern const char* const kSlaveRevisionTemplate;

// One builder per core kind. Only propsForVandor reads the device (whether
// it has the memory-extension option), resolving the type on first use.
AwgDeviceProps propsForPellaro(LazyDeviceType& device);
AwgDeviceProps propsForVandor(LazyDeviceType& device);
AwgDeviceProps propsForTessmar(LazyDeviceType& device);
AwgDeviceProps propsForOstrandQa(LazyDeviceType& device);
AwgDeviceProps propsForOstrandSg(LazyDeviceType& device);
AwgDeviceProps propsForOstrandQcSg(LazyDeviceType& device);

// The core kind (one AwgDeviceType bit) of a device model for the asked
// sequencer; 0 when the model has no AWG core of that kind.
std::uint32_t awgDeviceTypeFor(std::int32_t modelCode, SequencerType sequencer);

// (model code, core kind) of a device read through the session; the empty
// name gives (0, 0) without a request. Errors of the read pass unchanged.
std::pair<std::int32_t, std::uint32_t> lookupAwgDeviceType(const std::string& device,
                                                           ClientSession& session,
                                                           SequencerType sequencer);

// "Unsupported device or sequencer type (<model>, sequencer: <text>)."
std::string unsupportedDeviceMessage(std::int32_t modelCode, SequencerType sequencer);

// The properties of the device's core kind for the sequencer; Exception
// (0x801F) with unsupportedDeviceMessage when it has none.
AwgDeviceProps makeAwgDeviceProps(const DeviceType& type, SequencerType sequencer);

// A core's node from a data, progress or enable template; the device name
// is lower-cased on the way. Throws as NodePath does.
NodePath resolveAwgPath(const std::string& pathTemplate, const std::string& device,
                        std::size_t index);
// The device's node from a revision template.
NodePath resolveRevisionPath(const std::string& pathTemplate, const std::string& device);

}  // namespace awg
}  // namespace qvn
