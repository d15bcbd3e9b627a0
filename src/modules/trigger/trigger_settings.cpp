/*
 * Derives the re-arm thresholds from one hysteresis value and the edge bits, and turns a source
 * string into the lower-cased path, signal index and hardware mask that evaluators read.
 */
#include "modules/trigger/trigger_settings.hpp"

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/exception.hpp"
#include "modules/trigger/trigger_source.hpp"
#include "session/path_signal_pair.hpp"

namespace qvn {

TriggerSettings::TriggerSettings(std::uint64_t index) : index(index) {}

void TriggerSettings::setHysteresis(double value) {
  hysteresis = value;
  // With a value of 0.1, edge 1 gives -0.1 and 0, edge 2 gives 0 and 0.1, and edge 3 gives -0.1
  // and 0.1.
  hysteresisLow = (edge & kRisingEdge) != 0 ? -value : 0.0;
  hysteresisHigh = (edge & kFallingEdge) != 0 ? value : 0.0;
}

void resolveTriggerSource(TriggerSettings& settings, const std::string& parameterName) {
  const PathSignalPair source(settings.triggerNode);
  const std::string path = boost::algorithm::to_lower_copy(source.path);
  if (path.empty() || path.front() != '/') {
    BOOST_THROW_EXCEPTION(
        QVAPIException("The parameter '" + parameterName + "' must be an absolute path."));
  }
  settings.nodePath = path;
  settings.signalIndex = signalIndexFromNode(source);
  settings.hwTriggerMask =
      settings.signalIndex == kHardwareTriggerSignal ? hwTriggerIndexFromNode(source) : 0;
}

}  // namespace qvn
