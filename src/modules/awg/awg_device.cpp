/*
 * Represents the AWG device a module has selected and works out which cores a program is compiled
 * for. AwgDeviceAccessor looks up the device type and has makeAwgDevice build the matching object,
 * whose collectCores then fills the AwgCoreTargets. Basic kinds contribute one core; VandorAwg
 * contributes the cores joined by channel grouping or those of a whole MDS group. The core lists
 * are appended to and not cleared here, so they must be empty before collectCores runs.
 */
#include "modules/awg/awg_device.hpp"

#include <limits>

#include <boost/algorithm/string/split.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "paths/node_paths.hpp"
#include "session/client_session.hpp"

namespace qvn::awg {
namespace {

namespace kind = korl::awg_device_type;

constexpr const char* kChannelGrouping = "/$device$/system/awg/channelgrouping";
constexpr const char* kSampleClock = "/$device$/system/clocks/sampleclock/freq";
constexpr const char* kFifoPlay = "/$device$/raw/system/awg/fifoplay";
constexpr const char* kGroupDevices = "/QV/MDS/GROUPS/$group$/DEVICES";
constexpr const char* kGroupStatus = "/QV/MDS/GROUPS/$group$/STATUS";
// This channel grouping value selects the MDS group; collectCores both compares with it and writes
// it to the group's devices.
constexpr std::int64_t kMdsGrouping = -1;
constexpr std::int64_t kGroupSynchronised = 2;

NodePath devicePath(const char* pathTemplate, const std::string& device) {
  return NodePath(PathSubstitutions("device", device).resolve(pathTemplate));
}

NodePath groupPath(const char* pathTemplate, std::int32_t group) {
  return NodePath(PathSubstitutions("group", std::to_string(group)).resolve(pathTemplate));
}

struct CombinedCores {
  std::int32_t model;
  std::uint64_t cores;
  std::uint64_t master;
};
// Cores per device and the position of the master among them: the norax8 row has four cores, with
// the last one, 3, as master. A model without a row makes combinedCoresOf throw, so a new model
// needs an entry here.
constexpr CombinedCores kCombinedCores[] = {
    {static_cast<std::int32_t>(DeviceModel::norax4), 2, 0},
    {static_cast<std::int32_t>(DeviceModel::norax8), 4, 3},
};

const CombinedCores& combinedCoresOf(std::int32_t modelCode) {
  for (const CombinedCores& row : kCombinedCores) {
    if (row.model == modelCode) return row;
  }
  BOOST_THROW_EXCEPTION(Exception(unsupportedDeviceMessage(modelCode, sequencer_type::automatic)));
}

}  // namespace

namespace detail {

std::uint64_t getNumCombinedCores(std::int32_t modelCode) {
  return combinedCoresOf(modelCode).cores;
}

std::uint64_t getMasterIndex(std::int32_t modelCode) { return combinedCoresOf(modelCode).master; }

bool readFifoPlay(const std::string& deviceName, ClientSession& session) {
  const NodePath path = devicePath(kFifoPlay, deviceName);
  // The node is looked for before it is read, so a device without it counts as FIFO play off.
  if (session.listNodes(NodePaths(path), 0).empty()) return false;
  return session.getInt(path) != 0;
}

// Lets a check end with a single return statement: strict callers get the exception, others get
// false and the message is dropped.
bool handleError(bool strict, const std::string& message) {
  if (strict) BOOST_THROW_EXCEPTION(Exception(message));
  return false;
}

// NaN stands for a rate that is not known; compile() hands it on to the compiler configuration as
// it is.
double BasicAwgDevice::sampleRate() { return std::numeric_limits<double>::quiet_NaN(); }

bool BasicAwgDevice::collectCores(AwgCoreTargets& targets, bool /*strict*/) {
  targets.devices = {deviceName()};
  targets.coreCount = 1;
  // The entry holds its own copy, so it stays valid when the accessor replaces its device.
  targets.awgDevices.push_back(clone());
  targets.coreIndices.push_back(targets.index);
  return true;
}

namespace {
// Gives constructors an expression for their base class initialiser; the LazyDeviceType lives only
// for this call.
AwgDeviceProps buildProps(AwgDeviceProps (*build)(LazyDeviceType&), const std::string& name,
                          ClientSession& session) {
  LazyDeviceType device(session, name);
  return build(device);
}
}  // namespace

template <class Kind, AwgDeviceProps (*build)(LazyDeviceType&)>
BasicAwgKind<Kind, build>::BasicAwgKind(const std::string& deviceName, ClientSession& session)
    : BasicAwgDevice(buildProps(build, deviceName, session), session, deviceName) {}

// The constructor template is defined in this source file, so other files can link only against
// the kinds instantiated here. A new basic kind needs its own line.
template class BasicAwgKind<PellaroAwg, propsForPellaro>;
template class BasicAwgKind<TessmarAwg, propsForTessmar>;
template class BasicAwgKind<OstrandQaAwg, propsForOstrandQa>;
template class BasicAwgKind<OstrandSgAwg, propsForOstrandSg>;
template class BasicAwgKind<OstrandQcSgAwg, propsForOstrandQcSg>;

// Throws for a model missing from the table of combined cores. FIFO play is read once here, and
// checkMdsGroup compares the group members with that stored value.
VandorAwg::VandorAwg(std::int32_t modelCode, const std::string& deviceName,
                     ClientSession& session)
    : AwgDevice(buildProps(propsForVandor, deviceName, session), session, deviceName),
      numCombinedCores_(getNumCombinedCores(modelCode)),
      masterIndex_(getMasterIndex(modelCode)),
      fifoPlay_(readFifoPlay(deviceName, session)) {}

double VandorAwg::sampleRate() { return session().getDouble(devicePath(kSampleClock, deviceName())); }

bool VandorAwg::collectCores(AwgCoreTargets& targets, bool strict) {
  const std::int64_t grouping = session().getInt(devicePath(kChannelGrouping, targets.device));
  if (grouping != kMdsGrouping) {
    collectGroupedCores(targets, grouping);
    return true;
  }
  if (!checkMdsGroup(targets, strict)) return false;
  // Only a strict call changes the devices, and only after all checks have passed; a call that is
  // not strict just reads.
  if (strict) {
    for (const std::string& name : targets.devices) {
      session().setInt(devicePath(kChannelGrouping, name), kMdsGrouping);
    }
  }
  collectGroupCores(targets);
  return true;
}

void VandorAwg::collectGroupedCores(AwgCoreTargets& targets, std::int64_t grouping) const {
  targets.devices = {deviceName()};
  // The cast turns negative values into huge ones, so this one test rejects them along with 3 and
  // above. Rejected values fall back to 0, a single core.
  if (static_cast<std::uint64_t>(grouping) > 2) {
    logging::LogRecord(logging::warning) << "Invalid channel grouping value: " << grouping;
    grouping = 0;
  }
  // Grouping 0, 1 or 2 joins 1, 2 or 4 cores. With index 1 and grouping 1, first is 2 and the
  // entries are cores 2 and 3, both sharing one device copy.
  targets.coreCount = std::uint64_t{1} << grouping;
  const auto shared = std::make_shared<VandorAwg>(*this);
  const std::uint64_t first = targets.index * targets.coreCount;
  for (std::uint64_t core = first; core < first + targets.coreCount; ++core) {
    targets.awgDevices.push_back(shared);
    targets.coreIndices.push_back(core);
  }
}

bool VandorAwg::checkMdsGroup(AwgCoreTargets& targets, bool strict) const {
  const std::string members = session().getString(groupPath(kGroupDevices, targets.mdsGroup));
  targets.devices.clear();
  boost::algorithm::split(targets.devices, members, [](char c) { return c == ','; });
  // Splitting an empty text leaves one empty name; removing it makes an empty group report that no
  // devices were found, not that there are too few.
  if (targets.devices.size() == 1 && targets.devices.front().empty()) targets.devices.clear();
  if (targets.devices.empty()) return handleError(strict, "No synchronized devices found.");
  if (targets.devices.size() == 1) {
    return handleError(strict, "Not enough synchronized devices found.");
  }
  if (session().getInt(groupPath(kGroupStatus, targets.mdsGroup)) != kGroupSynchronised) {
    return handleError(strict, "MDS devices not synchronized.");
  }
  // Members must match this device in core kind and FIFO play. The model code is not compared,
  // which is why collectGroupCores looks up the core count of each member.
  for (const std::string& name : targets.devices) {
    const std::uint32_t coreKind =
        lookupAwgDeviceType(name, session(), sequencer_type::automatic).second;
    if (coreKind != props().deviceType || readFifoPlay(name, session()) != fifoPlay_) {
      return handleError(strict, "Devices to be synchronized are incompatible.");
    }
  }
  return true;
}

// Lines up the cores of all members in group order, with core indices starting from 0 for each
// device. A norax8 followed by a norax4 gives coreCount 6, indices 0, 1, 2, 3, 0, 1 and
// masterIndex 3.
void VandorAwg::collectGroupCores(AwgCoreTargets& targets) const {
  targets.coreCount = 0;
  for (std::size_t d = 0; d < targets.devices.size(); ++d) {
    const std::string& name = targets.devices[d];
    const std::int32_t model = lookupAwgDeviceType(name, session(), sequencer_type::automatic).first;
    const std::uint64_t cores = getNumCombinedCores(model);
    targets.coreCount += cores;
    const auto member = std::make_shared<VandorAwg>(model, name, session());
    for (std::uint64_t core = 0; core < cores; ++core) {
      targets.awgDevices.push_back(member);
      targets.coreIndices.push_back(core);
    }
    // The first device's cores start at position 0, so its master index is also the position in
    // the whole list.
    if (d == 0) targets.masterIndex = getMasterIndex(model);
  }
}

}  // namespace detail

// Chooses the class by core kind; the model code matters only to VandorAwg and to the error text.
// Kinds without a case throw.
std::unique_ptr<detail::AwgDevice> makeAwgDevice(const std::string& deviceName,
                                                 std::int32_t modelCode, std::uint32_t coreKind,
                                                 SequencerType sequencer, ClientSession& session) {
  switch (coreKind) {
    case kind::plxli:
      return std::make_unique<detail::PellaroAwg>(deviceName, session);
    case kind::norax:
      return std::make_unique<detail::VandorAwg>(modelCode, deviceName, session);
    case kind::plxqa:
      return std::make_unique<detail::TessmarAwg>(deviceName, session);
    case kind::wmbqa:
      return std::make_unique<detail::OstrandQaAwg>(deviceName, session);
    case kind::wmbsg:
      return std::make_unique<detail::OstrandSgAwg>(deviceName, session);
    case kind::wmbqc:
      return std::make_unique<detail::OstrandQcSgAwg>(deviceName, session);
    default:
      BOOST_THROW_EXCEPTION(Exception(unsupportedDeviceMessage(modelCode, sequencer)));
  }
}

void AwgDeviceAccessor::update(ClientSession& session, const std::string& device,
                               SequencerType sequencer) {
  session_ = &session;
  device_ = device;
  sequencerType_ = sequencer;
  // Dropped before the lookup, which may throw, so a failure leaves no device that belongs to the
  // old name.
  awgDevice_.reset();
  // A failed lookup must not leave the last device's model to explain it.
  kind_.reset();
  if (device.empty()) return;
  kind_ = lookupAwgDeviceType(device, session, sequencer);
  // No object is made, but kind_ keeps the model so that handleNoValue can tell why.
  if (kind_->second == kind::none) return;
  awgDevice_ = makeAwgDevice(device, kind_->first, kind_->second, sequencer, session);
}

// Returns the device or throws the most helpful reason: no device name, a wmbqc whose sequencer
// type is still open, or a general error. The reference is valid only until the next update.
detail::AwgDevice& AwgDeviceAccessor::handleNoValue() const {
  if (awgDevice_) return *awgDevice_;
  if (device_.empty()) BOOST_THROW_EXCEPTION(QVAPIException("The device node must be set."));
  if (kind_ && kind_->first == static_cast<std::int32_t>(DeviceModel::wmbqc)) {
    BOOST_THROW_EXCEPTION(QVAPIException("The sequencertype node must be set."));
  }
  BOOST_THROW_EXCEPTION(Exception("Bad access in AwgDeviceAccessor."));
}

}  // namespace qvn::awg
