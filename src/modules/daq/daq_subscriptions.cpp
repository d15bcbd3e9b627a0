/*
 * Ties demodulator settings to the caller's subscriptions and applies the spectrum rules that
 * depend on them. Subscribing to a demodulator's sample node creates or reuses a record in
 * demodSettings_ and adds the module's own subscriptions to that demodulator's settings nodes;
 * giving up the whole node withdraws them. The flag settingsSubscribed links both halves: time
 * constants and rates are forced onto the device just for demodulators where it is set. The FFT
 * column rule works from the parsed signal records in subscriptions_ instead.
 */
#include <cmath>
#include <string>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/path_substitutions.hpp"
#include "modules/daq/data_acquisition_module.hpp"
#include "modules/framework/unit_number.hpp"
#include "paths/node_path.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

// Picked by position below: 0 is the order, 1 the time constant, 2 the rate, so reordering the
// entries would read or write the wrong node.
const char* const kDemodSettingsNodes[] = {"/$device$/demods/$demod$/order",
                                           "/$device$/demods/$demod$/timeconstant",
                                           "/$device$/demods/$demod$/rate"};

std::string demodPath(const std::string& pathTemplate, const std::string& device,
                      std::uint64_t demod) {
  PathSubstitutions substitutions("device", device);
  substitutions.set("demod", std::to_string(demod));
  return substitutions.resolve(pathTemplate);
}

bool isRootWildcardText(const std::string& text) { return text == "*" || text == "/*"; }

}  // namespace

// Internal subscriptions get a bare record and skip both the parsing of the selection and the
// demodulator bookkeeping. An empty optional refuses the subscription.
std::optional<std::shared_ptr<ModuleSigInfo>> DataAcquisitionModule::onSubscribe(
    const PathSignalPair& pair, bool internal) {
  if (internal) {
    return std::make_shared<DataAcquisitionModuleSigInfo>(pair.signal);
  }
  std::shared_ptr<DataAcquisitionModuleSigInfo> info = makeSignalInfo(pair);
  if (!info) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> demod = demodIndexFromPath(pair.path);
  // Must precede the resize below: a number that does not fit 64 bits arrives as UINT64_MAX, and
  // adding 1 to it would wrap to 0.
  if (demod && !unitNumberFits(*demod, pair.path, "Signal ignored.")) {
    return std::nullopt;
  }
  if (demod) {
    const std::string device = extractDeviceFromPath(pair.path);
    std::vector<DemodSettings>& demods = demodSettings_[device];
    // The vector is indexed by demodulator number, so a first subscription to demodulator 3 makes
    // four records, and 0 to 2 hold the defaults of DemodSettings.
    if (*demod >= demods.size()) {
      demods.resize(*demod + 1);
      DemodSettings& record = demods[*demod];
      record.timeConstant =
          session().getDouble(NodePath(demodPath(kDemodSettingsNodes[1], device, *demod)));
      record.order = static_cast<std::uint64_t>(
          session().getInt(NodePath(demodPath(kDemodSettingsNodes[0], device, *demod))));
    }
    logging::LogRecord(logging::debug)
        << "DemodInfos for " << device << ", size = " << demods.size();
    // Several signals of one demodulator share a single set of settings subscriptions; the flag
    // lets the first one make it.
    if (!demods[*demod].settingsSubscribed) {
      demods[*demod].settingsSubscribed = true;
      subscribeDemodSettings(device, *demod, true);
    }
  }
  return std::shared_ptr<ModuleSigInfo>(std::move(info));
}

void DataAcquisitionModule::onUnsubscribe(const PathSignalPair& pair,
                                          std::shared_ptr<ModuleSigInfo>&, bool internal) {
  const bool everything = isRootWildcardText(pair.toString());
  if (everything) {
    splitter_.clear();
  } else {
    splitter_.remove(pair.path);
  }
  if (internal) {
    return;
  }
  // For the root wildcard the flags are just reset, without unsubscribing node by node. The
  // records keep their order and time constant, and the next subscription subscribes the settings
  // again.
  if (everything) {
    for (auto& [device, demods] : demodSettings_) {
      for (DemodSettings& record : demods) {
        record.settingsSubscribed = false;
      }
    }
    return;
  }
  const std::optional<std::uint64_t> demod = demodIndexFromPath(pair.path);
  // Removing one signal of a node leaves the settings subscribed, as other signals of it may
  // remain; an empty signal text means the whole node goes.
  if (!pair.signalText.empty() || !demod) {
    return;
  }
  const std::string device = extractDeviceFromPath(pair.path);
  const auto found = demodSettings_.find(device);
  if (found == demodSettings_.end() || *demod >= found->second.size()) {
    return;
  }
  DemodSettings& record = found->second[*demod];
  if (record.settingsSubscribed) {
    record.settingsSubscribed = false;
    subscribeDemodSettings(device, *demod, false);
  }
}

void DataAcquisitionModule::subscribeDemodSettings(const std::string& device, std::uint64_t demod,
                                                   bool subscribe) {
  for (const char* node : kDemodSettingsNodes) {
    const std::string path = demodPath(node, device, demod);
    if (subscribe) {
      performSubscribe(path, true);
    } else {
      performUnsubscribe(path, true);
    }
  }
}

// The try block encloses both loops, so a QVAPIException from one write skips the remaining
// demodulators and ends in a warning, not in the caller. Other exceptions pass through.
void DataAcquisitionModule::forEachSubscribedDemod(
    const std::function<void(const std::string&, std::uint64_t, const DemodSettings&)>& write) {
  try {
    for (const auto& [device, demods] : demodSettings_) {
      for (std::uint64_t n = 0; n < demods.size(); ++n) {
        if (demods[n].settingsSubscribed) {
          write(device, n, demods[n]);
        }
      }
    }
  } catch (const QVAPIException&) {
    logging::LogRecord(logging::warning) << "Failed to force device nodes for spectrum operation.";
  }
}

void DataAcquisitionModule::forceTimeConstants() {
  if (!spectrumEnable_ || !autoBandwidth_) {
    return;
  }
  forEachSubscribedDemod([this](const std::string& device, std::uint64_t n,
                                const DemodSettings& record) {
    // Order 0 would divide by zero in the exponent below.
    if (record.order == 0) {
      return;
    }
    const double order = static_cast<double>(record.order);
    // The divisor shrinks as the order grows: order 4 gives 2^(40/24), about 3.17, so a span of
    // 13000 Hz leaves a bandwidth of about 1024 Hz; order 1 gives about 101.6 and 32 Hz.
    const double attenuation = std::pow(2.0, 40.0 / (6.0 * order));
    const double bandwidth = frequencySpan_ / (4.0 * attenuation);
    const double timeConstant = DemodulatorFilter{record.order}.timeConstantToBandwidth3dB(bandwidth);
    session().setDouble(NodePath(demodPath(kDemodSettingsNodes[1], device, n)), timeConstant);
    logging::LogRecord(logging::status) << "Forcing tc " << timeConstant << "s, order "
                                        << record.order << ", rate " << frequencySpan_ << "Hz.";
  });
}

void DataAcquisitionModule::forceDemodRates() {
  if (!spectrumEnable_) {
    return;
  }
  forEachSubscribedDemod([this](const std::string& device, std::uint64_t n, const DemodSettings&) {
    session().setDouble(NodePath(demodPath(kDemodSettingsNodes[2], device, n)), frequencySpan_);
  });
}

void DataAcquisitionModule::adjustColumnsForFft() {
  bool anyFft = false;
  for (const auto& [path, node] : subscriptions_) {
    for (const auto& [name, signal] : node.signals) {
      const DataAcquisitionModuleSigInfo* info = qvn::get(signal.handler);
      anyFft = anyFft || (info != nullptr && info->fft);
    }
  }
  if (!anyFft) {
    return;
  }
  // Finds the largest power of two not above the present columns, but at least 4: 100 becomes 64,
  // 64 stays, 3 becomes 4. Halving gridCols instead of doubling columns in the test keeps the
  // comparison free of overflow.
  std::uint32_t columns = 4;
  while (columns <= triggerSettings_.gridCols / 2) {
    columns *= 2;
  }
  if (columns != triggerSettings_.gridCols) {
    triggerSettings_.gridCols = columns;
    gridColsParam_->setInt(columns);
    logging::LogRecord(logging::status)
        << "Found frequency domain signal. Will change column size to " << columns << ".";
  }
}

}  // namespace qvn
