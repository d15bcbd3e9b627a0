#pragma once

#include "paths/value_preprocessor.hpp"

namespace qvn {

// Checks a waveform written to a WMB device and turns it into the pairs of
// 32-bit integers (full scale 131071) that the device takes. Only complex
// doubles within the unit circle are accepted; every element is checked
// before any is converted.
class WmbWaveformPreprocessor final : public ValuePreprocessor {
 public:
  WmbWaveformPreprocessor() : ValuePreprocessor("WmbWaveformPreprocessor") {}

 private:
  PreprocessedVector validate(const std::uint8_t* data, std::uint32_t elementType,
                              std::uint64_t count) const override;
};

// The process-wide instance, made on first use.
const WmbWaveformPreprocessor& wmbWaveformPreprocessor();

}  // namespace qvn
