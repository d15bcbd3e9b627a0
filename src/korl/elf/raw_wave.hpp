#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "korl/common/signal.hpp"

namespace qvn::korl {

// A waveform's samples encoded as the sample words of one AWG core kind.
class RawWave {
 public:
  virtual ~RawWave() = default;
  // Bytes of encoded data.
  virtual std::uint64_t size() = 0;
  virtual const std::uint8_t* data() = 0;
};

// Every word in the 14-bit-and-two-markers layout.
class RawWavePellaro : public RawWave {
 public:
  explicit RawWavePellaro(const Signal& signal);
  std::uint64_t size() override { return 2 * std::uint64_t{words_.size()}; }
  const std::uint8_t* data() override;

 private:
  std::vector<std::uint16_t> words_;
};

// One layout for the whole waveform, chosen from the marker bits its
// channels use.
class RawWaveVandor16 : public RawWave {
 public:
  explicit RawWaveVandor16(const Signal& signal);
  std::uint64_t size() override { return 2 * std::uint64_t{words_.size()}; }
  const std::uint8_t* data() override;

 private:
  std::vector<std::uint16_t> words_;
};

// Zero bytes, allocated only once data() is asked for.
class RawWavePlaceHolder : public RawWave {
 public:
  explicit RawWavePlaceHolder(std::uint64_t bytes) : bytes_(bytes) {}
  std::uint64_t size() override { return bytes_; }
  const std::uint8_t* data() override;

 private:
  std::uint64_t bytes_;
  std::vector<std::uint8_t> buffer_;
};

// Sample format 1 is the Vandor layout; every other format the Pellaro one.
std::unique_ptr<RawWave> makeRawWave(const Signal& signal, int sampleFormat);
// The size makeRawWave(signal, any format) has, without encoding.
std::uint64_t encodedSize(const Signal& signal);
// The bytes of makeRawWave(signal, sampleFormat), written to out a block at
// a time.
void writeEncoded(const Signal& signal, int sampleFormat, std::ostream& out);

}  // namespace qvn::korl
