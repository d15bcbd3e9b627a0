/*
 * Finds where a wave's samples of one type lie and how many there are, which scopeChannelView then
 * cuts into channels.
 */
#include "nodedata/scope_channels.hpp"

#include "foundation/exception.hpp"

namespace qvn {
namespace {

// Samples the wave stores itself win over a view. With neither, the result is null and 0, which
// becomes an empty channel view.
template <class Sample, class Stored>
std::pair<const Sample*, std::uint64_t> held(const Stored& stored, const Sample* view,
                                             const CoreScopeWave& wave) {
  if (!stored.empty() || view == nullptr) {
    return {stored.empty() ? nullptr : stored.data(), stored.size()};
  }
  // Widened before multiplying: 4 channels of 2^30 samples make 2^32, which would wrap to 0 in 32
  // bits.
  return {view, std::uint64_t{wave.enabledchannels} * wave.samplecount};
}

}  // namespace

template <>
std::pair<const std::int16_t*, std::uint64_t> heldScopeSamples(const CoreScopeWave& wave) {
  return held(wave.int16Samples, wave.int16View, wave);
}
template <>
std::pair<const std::int32_t*, std::uint64_t> heldScopeSamples(const CoreScopeWave& wave) {
  return held(wave.int32Samples, wave.int32View, wave);
}
template <>
std::pair<const float*, std::uint64_t> heldScopeSamples(const CoreScopeWave& wave) {
  return held(wave.floatSamples, wave.floatView, wave);
}

void throwUnknownScopeSampleFormat() {
  BOOST_THROW_EXCEPTION(Exception("Unknown scope sample format."));
}

std::shared_ptr<qvDataChunk<CoreScopeWave>> makeScopeChunk() {
  return std::make_shared<qvDataChunk<CoreScopeWave>>();
}

}  // namespace qvn
