/*
 * Decodes the extra headers of WMB vector records into named fields and turns integer samples into
 * doubles or complex doubles. decodeExtraHeader checks the version, then the decodeFields overload
 * for the properties type reads its layout through HeaderBytes. The scope conversion takes
 * scaling, centre frequency and pair flag from the decoded fields, so decoding has to come first;
 * the waveform conversion uses a fixed factor. setRateFromTimeBase changes the decoded dt in
 * place.
 */
#include "nodedata/wmb_vector_data.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/time/float_compare.hpp"
#include "paths/device_type.hpp"

namespace qvn {
namespace {

constexpr std::uint32_t kComplexSamples = 1U << 16;
constexpr double kWaveformScale = 1.0 / 131071.0;

// The raw header read at fixed offsets; bytes beyond its end read as zero.
class HeaderBytes {
 public:
  explicit HeaderBytes(const CoreVectorData::Buffer& raw) {
    // An empty buffer may have a null data(), which memcpy must not be given even for zero bytes.
    if (!raw.empty()) {
      std::memcpy(bytes_.data(), raw.data(), std::min(raw.size(), bytes_.size()));
    }
  }
  // The caller keeps offset + sizeof(Value) within the 64 bytes, as no check is made here; the
  // furthest read, missedtriggers, ends at 60 + 4 = 64. memcpy allows offsets that are not aligned
  // for Value.
  template <class Value>
  Value at(std::size_t offset) const {
    Value value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(Value));
    return value;
  }

 private:
  // The longest layout of any version, the scope header of minor version 2.
  std::array<std::uint8_t, 64> bytes_{};
};

// Each layout: the fields of minor version 1, then those minor version 2 adds.
void decodeFields(WmbDemodulatorProperties& p, const HeaderBytes& h, std::uint32_t minor) {
  // The tests are cumulative: minor 0 leaves the fields as they were, and a minor above 2 is read
  // as 2.
  if (minor >= 1) {
    p.timestamp = h.at<std::uint64_t>(0);
    p.dt = h.at<std::uint32_t>(8);
    p.abortconfig = (h.at<std::uint8_t>(12) & 1U) != 0;
    p.triggersource = h.at<std::uint8_t>(13);
    p.triggerlength = h.at<std::uint32_t>(16);
    p.triggerindex = h.at<std::uint32_t>(20);
    p.triggertag = h.at<std::uint32_t>(24);
    p.reserved0 = h.at<std::uint32_t>(28);
    p.scaling = h.at<double>(32);
    p.reserved1 = h.at<std::uint64_t>(40);
  }
  if (minor >= 2) {
    p.reserved2 = h.at<std::uint16_t>(48);
    p.reserved3 = h.at<std::uint16_t>(50);
  }
}

void decodeFields(WmbScopeProperties& p, const HeaderBytes& h, std::uint32_t minor) {
  if (minor >= 1) {
    p.sampletimestamp = h.at<std::uint64_t>(0);
    p.dt = h.at<std::uint32_t>(8);
    p.headerFlags = h.at<std::uint32_t>(12);
    p.scaling = h.at<double>(16);
    p.centerfreq = h.at<double>(24);
    p.triggertimestamp = h.at<std::uint64_t>(32);
    p.inputselect = h.at<std::uint32_t>(40);
    p.averagecount = h.at<std::uint32_t>(44);
  }
  if (minor >= 2) {
    p.segments = h.at<std::uint32_t>(48);
    p.totalsegments = h.at<std::uint32_t>(52);
    p.firstsegmentindex = h.at<std::uint32_t>(56);
    p.missedtriggers = h.at<std::uint32_t>(60);
  }
}

void decodeFields(WmbResultLoggerProperties& p, const HeaderBytes& h, std::uint32_t minor) {
  if (minor >= 1) {
    p.reserved0 = h.at<std::uint64_t>(0);
    p.reserved1 = h.at<std::uint32_t>(8);
    p.reserved2 = h.at<std::uint32_t>(12);
    p.scaling = h.at<double>(16);
    p.centerfreq = h.at<double>(24);
  }
}

std::string numberText(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return text.str();
}

}  // namespace

template <class Properties>
WmbVectorRecord<Properties>& WmbVectorRecord<Properties>::operator=(const WmbVectorRecord& other) {
  // The base goes first: whatever its assignment does to the properties, the copy after it leaves
  // them equal to other's, including a dt already converted to ticks.
  CoreVectorData::operator=(other);
  properties_ = other.properties_;
  return *this;
}

template <class Properties>
void WmbVectorRecord<Properties>::decodeExtraHeader() {
  const ExtraHeaderVersion& version = rawHeaderVersion();
  // Refused before a field is written, so the properties stay as they were.
  if (version.major != 0) {
    throwExtraHeaderVersionNotSupported(version);
  }
  decodeFields(properties_, HeaderBytes(*rawHeader()), version.minor);
  properties_.decoded = true;
}

// The template's members are defined in this file, so a new properties type needs a decodeFields
// overload, an instantiation here and an extern declaration in the header.
template class WmbVectorRecord<WmbDemodulatorProperties>;
template class WmbVectorRecord<WmbScopeProperties>;
template class WmbVectorRecord<WmbResultLoggerProperties>;

void WmbScopeVectorData::convertSamples(WmbScopeVectorData& record,
                                        const std::function<DeviceType()>& deviceType) {
  if (record.transferFailed()) {
    return;
  }
  const std::vector<std::int32_t> values = toIntVector(record.elementType, record);
  const WmbScopeProperties& p = record.properties();
  const bool pairs = (p.headerFlags & kComplexSamples) != 0;
  if (pairs && !(almostEqual(p.centerfreq, 0.0) && deviceType().isWmbliModel())) {
    record.assignComplexDouble(pairsToComplex(values, p.scaling));
    return;
  }
  // Real samples, or of pairs only the real parts.
  const std::size_t stride = pairs ? 2 : 1;
  // With pairs, {1, 2, 3, 4, 5} gives 1, 3 and 5 times the scaling: an unpaired last value is kept
  // here, though pairsToComplex drops it. The extra 1 in the reserve makes room for it.
  std::vector<double> scaled;
  scaled.reserve(values.size() / stride + 1);
  for (std::size_t i = 0; i < values.size(); i += stride) {
    scaled.push_back(values[i] * p.scaling);
  }
  record.assignDouble(scaled);
}

void WmbWaveformVectorData::convertSamples(WmbWaveformVectorData& record) {
  if (record.transferFailed()) {
    return;
  }
  record.assignComplexDouble(pairsToComplex(toIntVector(record.elementType, record), kWaveformScale));
}

void throwExtraHeaderVersionNotSupported(const ExtraHeaderVersion& version) {
  BOOST_THROW_EXCEPTION(QVVersionException(
      "The extra header version sent by the device (" + std::to_string(version.major) + "." +
      std::to_string(version.minor) + "." + std::to_string(version.build) +
      ") is not supported. Consider to upgrade the Orvion API."));
}

void setRateFromTimeBase(WmbDemodulatorVectorData& record, double timeBase, double maxDemodRate) {
  const double ticksPerSample = 1.0 / (maxDemodRate * timeBase);
  // 2^64, exact in a double.
  constexpr double kRange = 18446744073709551616.0;
  // Written as a negated range so that NaN fails too; a zero product gives infinity, which fails
  // as well. The test has to precede the cast, which is undefined for values outside the 64-bit
  // range.
  if (!(ticksPerSample >= 0.0 && ticksPerSample < kRange)) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "Time base '" + numberText(timeBase) + "' and maximum demodulator rate '" +
        numberText(maxDemodRate) + "' give no valid number of clock ticks per sample."));
  }
  WmbDemodulatorProperties& p = record.properties();
  p.rateApplied = true;
  // The fraction is dropped: rate 3 and time base 0.125 give 2.67, hence 2, and a dt of 5 becomes
  // 10. rateApplied is not tested here, so a second call multiplies again.
  p.dt *= static_cast<std::uint64_t>(ticksPerSample);
}

std::vector<std::complex<double>> pairsToComplex(const std::vector<std::int32_t>& values,
                                                 double factor) {
  std::vector<std::complex<double>> pairs;
  pairs.reserve(values.size() / 2);
  // The form i + 1 < size() holds for an empty vector, where size() - 1 would wrap. {1, 2, 3} with
  // factor 0.5 gives the one pair (0.5, 1).
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
    pairs.emplace_back(values[i] * factor, values[i + 1] * factor);
  }
  return pairs;
}

}  // namespace qvn
