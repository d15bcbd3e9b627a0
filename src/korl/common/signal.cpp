/*
 * Builds interleaved multi-channel signals and keeps samples, markers, per-channel marker bits and
 * length in step. The constructors validate the channel count before dividing by it, which relies
 * on the members' declaration order. append leaves its multi-channel bookkeeping to
 * appendFrameBookkeeping, and placeholders get their zeros only from expandPlaceholder.
 */
#include "korl/common/signal.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/utils/huge_pages.hpp"

namespace qvn::korl {
namespace {

// The channel count divides every length, so 0 is refused before it can.
std::uint16_t checkedChannels(std::size_t channels) {
  if (channels == 0 || channels > 0xFFFF) {
    throw std::invalid_argument("a signal needs 1 to 65535 channels, not '" +
                                std::to_string(channels) + "'");
  }
  return static_cast<std::uint16_t>(channels);
}

}  // namespace

Signal::Signal(std::size_t length) : channelMarkerBits(1, 0), channels(1), length(length) {
  reserveLarge(samples, length);
  reserveLarge(markers, length);
}

Signal::Signal(const std::vector<double>& samples, unsigned short channels)
    : markers(filledLarge<std::uint8_t>(samples.size(), 0)),
      channelMarkerBits(checkedChannels(channels), 0),
      channels(channels),
      length(samples.size() / channels) {
  // Room is made first so that the assignment copies into the storage already reserved.
  reserveLarge(this->samples, samples.size());
  this->samples = samples;
}

// The parameter is empty once moved from, so the later initializers read this->samples. That
// member is declared first and therefore already filled.
Signal::Signal(std::vector<double>&& samples, unsigned short channels)
    : samples(std::move(samples)),
      markers(filledLarge<std::uint8_t>(this->samples.size(), 0)),
      channelMarkerBits(checkedChannels(channels), 0),
      channels(channels),
      length(this->samples.size() / channels) {}

Signal::Signal(std::size_t length, const std::vector<std::uint8_t>& channelMarkerBits)
    : channelMarkerBits(channelMarkerBits),
      channels(checkedChannels(channelMarkerBits.size())),
      length(length) {
  reserveLarge(samples, length * channels);
  reserveLarge(markers, length * channels);
}

// channels is declared before length, so a count of 0 throws before the division. Seven samples on
// two channels give length 3.
Signal::Signal(std::vector<double> samples, std::vector<std::uint8_t> markers,
               std::vector<std::uint8_t> channelMarkerBits)
    : samples(std::move(samples)),
      markers(std::move(markers)),
      channelMarkerBits(std::move(channelMarkerBits)),
      channels(checkedChannels(this->channelMarkerBits.size())),
      length(this->samples.size() / channels) {
  if (this->markers.size() != this->samples.size()) {
    throw std::invalid_argument("a signal needs one marker per sample, not '" +
                                std::to_string(this->markers.size()) + "' for '" +
                                std::to_string(this->samples.size()) + "' samples");
  }
}

Signal Signal::placeholder(std::size_t length, std::vector<std::uint8_t> channelMarkerBits) {
  // Built without samples, the signal starts with length 0, so the real length is set afterwards.
  // Until expansion, length and samples.size() disagree on purpose.
  Signal signal(std::vector<double>(), std::vector<std::uint8_t>(), std::move(channelMarkerBits));
  signal.isPlaceholder = true;
  signal.length = length;
  return signal;
}

// Runs after append has pushed the sample, so samples.size() is index + 1. With 3 channels, index
// 7 belongs to channel 1, and 8 samples make 2 complete frames.
void Signal::appendFrameBookkeeping(std::size_t index, std::uint8_t marker) {
  channelMarkerBits[index % channelMarkerBits.size()] |= marker;
  length = samples.size() / channels;
}

void Signal::expandPlaceholder() {
  if (!isPlaceholder) {
    return;
  }
  // Widened first so that the product is computed in std::size_t.
  const std::size_t count = std::size_t{channels} * length;
  // Only missing elements are added and existing ones keep their values, so a second call changes
  // nothing.
  if (samples.size() < count) {
    reserveLarge(samples, count);
    samples.resize(count, 0.0);
  }
  if (markers.size() < count) {
    reserveLarge(markers, count);
    markers.resize(count, 0);
  }
}

}  // namespace qvn::korl
