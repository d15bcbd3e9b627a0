/*
 * Turns a device model and a sequencer type into a core kind, and a core kind into the properties
 * of its AWG cores. Two constant tables drive this: kModelKinds gives the kind, kBuilders the
 * function that fills in the properties. makeAwgDeviceProps goes through both, while
 * lookupAwgDeviceType reads the model through the session and stops at the kind. The properties
 * carry path templates rather than paths; resolveAwgPath and resolveRevisionPath fill in the
 * device and core later.
 */
#include "modules/awg/awg_device_props.hpp"

#include "foundation/exception.hpp"
#include "foundation/path_substitutions.hpp"
#include "session/client_session.hpp"

namespace qvn::awg {
namespace {

namespace kind = korl::awg_device_type;

constexpr std::uint32_t kStandardElfSize = 0x10000000;
// 0x80000000 is 2^31, which fits a uint32_t but not an int32_t, so sizes and base addresses must
// stay unsigned.
constexpr std::uint32_t kExtendedElfSize = 0x80000000;
constexpr std::uint32_t kPellaroBase = 0xD0000000;
constexpr std::uint32_t kVandorBase = 0x80000000;

AwgDeviceProps makeProps(korl::AwgDeviceType type, const AwgPathTemplates& paths,
                         std::uint32_t maxElfSize, std::uint32_t baseAddress,
                         korl::SampleFormat format, bool unmanagedCache,
                         const char* revisionPath) {
  // The initialiser is positional and must follow the field order of AwgDeviceProps. Size and base
  // address share one type, so swapping them would still compile.
  return AwgDeviceProps{type,        paths.elfData, paths.elfProgress, paths.enable,  maxElfSize,
                        baseAddress, format,        unmanagedCache,    revisionPath};
}

// Per model: the core kind for sequencer auto, qa and sg, and for any other.
struct ModelKinds {
  DeviceModel model;
  std::uint32_t kinds[4];
};

// In every row but the last the four kinds are equal, so the sequencer type has no effect there,
// not even an unknown one. The wmbqc row depends on it: qa gives wmbqa, sg gives wmbqc, and
// automatic or an unknown value gives none, so the caller has to choose.
constexpr ModelKinds kModelKinds[] = {
    {DeviceModel::plx, {kind::plxli, kind::plxli, kind::plxli, kind::plxli}},
    {DeviceModel::plxli, {kind::plxli, kind::plxli, kind::plxli, kind::plxli}},
    {DeviceModel::plxawg, {kind::plxli, kind::plxli, kind::plxli, kind::plxli}},
    {DeviceModel::plxia, {kind::plxli, kind::plxli, kind::plxli, kind::plxli}},
    {DeviceModel::plxqa, {kind::plxqa, kind::plxqa, kind::plxqa, kind::plxqa}},
    {DeviceModel::norax4, {kind::norax, kind::norax, kind::norax, kind::norax}},
    {DeviceModel::norax8, {kind::norax, kind::norax, kind::norax, kind::norax}},
    {DeviceModel::wmbqa2, {kind::wmbqa, kind::wmbqa, kind::wmbqa, kind::wmbqa}},
    {DeviceModel::wmbqa4, {kind::wmbqa, kind::wmbqa, kind::wmbqa, kind::wmbqa}},
    {DeviceModel::wmbsg4, {kind::wmbsg, kind::wmbsg, kind::wmbsg, kind::wmbsg}},
    {DeviceModel::wmbsg8, {kind::wmbsg, kind::wmbsg, kind::wmbsg, kind::wmbsg}},
    {DeviceModel::wmbqc, {kind::none, kind::wmbqa, kind::wmbqc, kind::none}},
};

using Builder = AwgDeviceProps (*)(LazyDeviceType&);

struct KindBuilder {
  std::uint32_t kind;
  Builder build;
};

// Holds a builder for each kind used in kModelKinds except none. A kind added there without an
// entry here ends in the unsupported-device exception of makeAwgDeviceProps.
constexpr KindBuilder kBuilders[] = {
    {kind::plxli, propsForPellaro},   {kind::norax, propsForVandor},
    {kind::plxqa, propsForTessmar},   {kind::wmbqa, propsForOstrandQa},
    {kind::wmbsg, propsForOstrandSg}, {kind::wmbqc, propsForOstrandQcSg},
};

}  // namespace

const AwgPathTemplates kAwgsTemplates{"/$device$/awgs/$index$/elf/data",
                                      "/$device$/awgs/$index$/elf/progress",
                                      "/$device$/awgs/$index$/enable"};
const AwgPathTemplates kQaChannelsTemplates{
    "/$device$/qachannels/$index$/generator/elf/data",
    "/$device$/qachannels/$index$/generator/elf/progress",
    "/$device$/qachannels/$index$/generator/enable"};
const AwgPathTemplates kSgChannelsTemplates{"/$device$/sgchannels/$index$/awg/elf/data",
                                            "/$device$/sgchannels/$index$/awg/elf/progress",
                                            "/$device$/sgchannels/$index$/awg/enable"};
const char* const kFpgaRevisionTemplate = "/$device$/system/fpgarevision";
const char* const kSlaveRevisionTemplate = "/$device$/system/slaverevision";

std::string sequencerTypeText(SequencerType type) {
  switch (type) {
    case sequencer_type::automatic:
      return "auto";
    case sequencer_type::qa:
      return "QA";
    case sequencer_type::sg:
      return "SG";
  }
  // Reachable, because the enum has a fixed underlying type and can hold any 32-bit integer, such
  // as a number cast from a parameter.
  return "unknown";
}

AwgDeviceProps propsForPellaro(LazyDeviceType&) {
  return makeProps(kind::plxli, kAwgsTemplates, kStandardElfSize, kPellaroBase, 0, false,
                   kFpgaRevisionTemplate);
}

AwgDeviceProps propsForVandor(LazyDeviceType& device) {
  // The option raises the size limit from 0x10000000 to 0x80000000. With the base address
  // 0x80000000 the end is then 0x100000000, which wraps to 0 in 32 bits, so arithmetic on the end
  // address needs a wider type.
  const bool extended = device.resolve().hasOption(DeviceOption::grp);
  return makeProps(kind::norax, kAwgsTemplates, extended ? kExtendedElfSize : kStandardElfSize,
                   kVandorBase, 1, true, kSlaveRevisionTemplate);
}

AwgDeviceProps propsForTessmar(LazyDeviceType&) {
  return makeProps(kind::plxqa, kAwgsTemplates, kStandardElfSize, kPellaroBase, 0, false,
                   kFpgaRevisionTemplate);
}

AwgDeviceProps propsForOstrandQa(LazyDeviceType&) {
  return makeProps(kind::wmbqa, kQaChannelsTemplates, kExtendedElfSize, 0, 2, false,
                   kFpgaRevisionTemplate);
}

AwgDeviceProps propsForOstrandSg(LazyDeviceType&) {
  return makeProps(kind::wmbsg, kSgChannelsTemplates, kExtendedElfSize, 0, 1, true,
                   kFpgaRevisionTemplate);
}

AwgDeviceProps propsForOstrandQcSg(LazyDeviceType&) {
  return makeProps(kind::wmbqc, kSgChannelsTemplates, kExtendedElfSize, 0, 1, true,
                   kFpgaRevisionTemplate);
}

std::uint32_t awgDeviceTypeFor(std::int32_t modelCode, SequencerType sequencer) {
  // Values 0 to 2 are their own column; anything else, such as -1 or 7, goes to column 3, which
  // keeps the index inside kinds[4].
  const int column = sequencer >= 0 && sequencer <= 2 ? sequencer : 3;
  for (const ModelKinds& row : kModelKinds) {
    if (static_cast<std::int32_t>(row.model) == modelCode) {
      return row.kinds[column];
    }
  }
  return kind::none;
}

std::pair<std::int32_t, std::uint32_t> lookupAwgDeviceType(const std::string& device,
                                                           ClientSession& session,
                                                           SequencerType sequencer) {
  // A model without a matching core still returns its code, paired with kind::none, so the caller
  // can name the model in its error message.
  const auto model = static_cast<std::int32_t>(getDeviceType(session, device).modelCode());
  return {model, awgDeviceTypeFor(model, sequencer)};
}

std::string unsupportedDeviceMessage(std::int32_t modelCode, SequencerType sequencer) {
  return "Unsupported device or sequencer type (" +
         modelName(static_cast<DeviceModel>(modelCode)) +
         ", sequencer: " + sequencerTypeText(sequencer) + ").";
}

AwgDeviceProps makeAwgDeviceProps(const DeviceType& type, SequencerType sequencer) {
  const auto model = static_cast<std::int32_t>(type.modelCode());
  const std::uint32_t coreKind = awgDeviceTypeFor(model, sequencer);
  // kind::none has no entry in kBuilders, so an unsupported combination runs through the loop and
  // reaches the throw.
  for (const KindBuilder& builder : kBuilders) {
    if (builder.kind == coreKind) {
      LazyDeviceType device(type);
      return builder.build(device);
    }
  }
  BOOST_THROW_EXCEPTION(
      Exception(unsupportedDeviceMessage(model, sequencer), result::invalidArgument));
}

NodePath resolveAwgPath(const std::string& pathTemplate, const std::string& device,
                        std::size_t index) {
  // For example, the awgs enable template with device "dev1" and index 2 gives
  // "/dev1/awgs/2/enable".
  PathSubstitutions substitutions("device", device);
  substitutions.set("index", std::to_string(index));
  return NodePath(substitutions.resolve(pathTemplate));
}

NodePath resolveRevisionPath(const std::string& pathTemplate, const std::string& device) {
  return NodePath(PathSubstitutions("device", device).resolve(pathTemplate));
}

}  // namespace qvn::awg
