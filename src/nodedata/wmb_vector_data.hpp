#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "nodedata/core_vector_data.hpp"

// Vector records of the WMB family: the device's extra header decoded into
// named fields, and the conversions of the raw integer samples. A raw header
// shorter than its version announces reads as if padded with zero bytes.

namespace qvn {

class DeviceType;

// Fields of a demodulator block's extra header; sample i lies at
// timestamp + i x dt once dt is in clock ticks (rateApplied).
struct WmbDemodulatorProperties {
  std::uint64_t timestamp = 0;
  std::uint64_t dt = 0;
  bool abortconfig = false;
  std::uint8_t triggersource = 0;
  std::uint32_t triggerlength = 0;
  std::uint32_t triggerindex = 0;
  std::uint32_t triggertag = 0;
  std::uint32_t reserved0 = 0;
  double scaling = 0.0;
  std::uint64_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint16_t reserved3 = 0;
  bool decoded = false;
  bool rateApplied = false;
};

struct WmbScopeProperties {
  std::uint64_t sampletimestamp = 0;
  std::uint32_t dt = 0;
  // Bit 16 set: the samples are I, Q pairs.
  std::uint32_t headerFlags = 0;
  double scaling = 1.0;
  double centerfreq = 0.0;
  std::uint64_t triggertimestamp = 0;
  std::uint32_t inputselect = 0;
  std::uint32_t averagecount = 0;
  std::uint32_t segments = 1;
  std::uint32_t totalsegments = 1;
  std::uint32_t firstsegmentindex = 0;
  std::uint32_t missedtriggers = 0;
  bool decoded = false;
};

struct WmbResultLoggerProperties {
  std::uint64_t reserved0 = 0;
  std::uint32_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
  double scaling = 1.0;
  double centerfreq = 0.0;
  bool decoded = false;
};

// A record whose extra header decodes into Properties. Copies and
// assignment from a record of the same type take the decoded fields along;
// assigning a plain vector with a raw header decodes that header. Decoding
// a header of a major version other than 0 throws QVVersionException.
template <class Properties>
class WmbVectorRecord : public CoreVectorData {
 public:
  WmbVectorRecord() = default;
  WmbVectorRecord(const WmbVectorRecord& other) = default;
  WmbVectorRecord& operator=(const WmbVectorRecord& other);
  using CoreVectorData::operator=;

  void decodeExtraHeader() override;
  const Properties& properties() const { return properties_; }
  Properties& properties() { return properties_; }

 private:
  Properties properties_;
};

extern template class WmbVectorRecord<WmbDemodulatorProperties>;
extern template class WmbVectorRecord<WmbScopeProperties>;
extern template class WmbVectorRecord<WmbResultLoggerProperties>;

struct WmbDemodulatorVectorData : WmbVectorRecord<WmbDemodulatorProperties> {
  using WmbVectorRecord::operator=;
};

struct WmbScopeVectorData : WmbVectorRecord<WmbScopeProperties> {
  using WmbVectorRecord::operator=;

  // Replaces the integer samples of a good transfer by scaled doubles, or by
  // scaled complex doubles for I, Q pairs; pairs with a centre frequency of
  // 0 from the WMB lock-in model keep their real parts only. `deviceType` is
  // called in that case alone.
  static void convertSamples(WmbScopeVectorData& record,
                             const std::function<DeviceType()>& deviceType);
};

struct WmbResultLoggerVectorData : WmbVectorRecord<WmbResultLoggerProperties> {
  using WmbVectorRecord::operator=;
};

// Waveforms carry no extra fields.
struct WmbWaveformVectorData : CoreVectorData {
  using CoreVectorData::operator=;

  // Replaces the integer I, Q values of a good transfer by complex doubles
  // scaled by 1 / 131071.
  static void convertSamples(WmbWaveformVectorData& record);
};

// Throws QVVersionException "The extra header version sent by the device
// (major.minor.build) is not supported. Consider to upgrade the Orvion API.".
[[noreturn]] void throwExtraHeaderVersionNotSupported(const ExtraHeaderVersion& version);

// Converts dt from samples at the maximum demodulator rate into clock ticks:
// dt x trunc(1 / (maxDemodRate x timeBase)). Throws QVAPIException when that
// factor is not a finite, non-negative 64-bit number.
void setRateFromTimeBase(WmbDemodulatorVectorData& record, double timeBase, double maxDemodRate);

// (v[2k] x factor, v[2k+1] x factor) for every whole pair; an unpaired last
// integer is left out.
std::vector<std::complex<double>> pairsToComplex(const std::vector<std::int32_t>& values,
                                                 double factor);

}  // namespace qvn
