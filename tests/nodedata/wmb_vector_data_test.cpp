/*
 * Checks the records for WMB vectors: decoding of the extra header by its version, conversion of
 * raw samples and scaling of dt. Header writes fields at byte offsets, received sends it with
 * optional samples as a single-block transfer through addTransferBlock, and the tests then read
 * properties(). Decoding happens at hand-over or when a plain record is assigned, so the scope
 * conversion finds scaling, flags and centre frequency already in place.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/wmb_vector_data.hpp"
#include "paths/device_type.hpp"

namespace qvn {
namespace {

using test::messageOf;

// An extra header of `words` 32-bit words with fields written at offsets;
// fields beyond its end are left out.
class Header {
 public:
  explicit Header(std::size_t words) : bytes_(4 * words) {}
  template <class Value>
  Header& at(std::size_t offset, Value value) {
    // A field that would cross the end is dropped whole: with 9 words, 36 bytes, a double at 32
    // would need 40.
    if (offset + sizeof(value) <= bytes_.size()) {
      std::memcpy(bytes_.data() + offset, &value, sizeof(value));
    }
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A record of type T whose single-block transfer carries the header of the
// given version and then `data` as elements of `type`.
template <class T>
T received(const Header& header, std::uint32_t major, std::uint32_t minor,
           const std::vector<std::uint8_t>& data = {},
           std::uint8_t type = QV_VECTOR_ELEMENT_TYPE_UINT32) {
  std::vector<std::uint8_t> payload = header.bytes();
  payload.insert(payload.end(), data.begin(), data.end());
  VectorBlock block;
  block.timestamp = 99;
  block.vectorElementType = type;
  // Lengths are counted in 4-byte units whatever `type` says, and the total equals the block size
  // so that this block alone completes the transfer. `type` must therefore have 4-byte elements.
  block.totalElements = payload.size() / 4;
  block.blockElements = static_cast<std::uint32_t>(payload.size() / 4);
  block.extraHeaderInfo =
      static_cast<std::uint32_t>(header.bytes().size() / 4) | (minor << 16) | (major << 21);
  block.payload = payload.data();
  block.payloadBytes = payload.size();
  T record;
  EXPECT_TRUE(record.addTransferBlock(block));
  return record;
}

// Several fields hold their own byte offset, such as 24 at offset 24, so a decoder reading the
// wrong place shows at once. Twelve words end at byte 48 and leave out the two 16-bit fields;
// thirteen words hold them.
Header demodulatorHeader(std::size_t words) {
  return Header(words)
      .at<std::uint64_t>(0, 123456789)
      .at<std::uint32_t>(8, 7)
      .at<std::uint8_t>(12, 0x03)
      .at<std::uint8_t>(13, 5)
      .at<std::uint32_t>(16, 16)
      .at<std::uint32_t>(20, 20)
      .at<std::uint32_t>(24, 24)
      .at<std::uint32_t>(28, 28)
      .at<double>(32, 0.25)
      .at<std::uint64_t>(40, 40)
      .at<std::uint16_t>(48, 48)
      .at<std::uint16_t>(50, 50);
}

TEST(WmbVectorDataTest, DemodulatorHeaderByVersion) {
  const auto v01 = received<WmbDemodulatorVectorData>(demodulatorHeader(12), 0, 1).properties();
  EXPECT_TRUE(v01.decoded);
  EXPECT_EQ(v01.timestamp, 123456789U);
  EXPECT_EQ(v01.dt, 7U);
  EXPECT_TRUE(v01.abortconfig);
  EXPECT_EQ(v01.triggersource, 5);
  EXPECT_EQ(v01.triggerlength, 16U);
  EXPECT_EQ(v01.triggerindex, 20U);
  EXPECT_EQ(v01.triggertag, 24U);
  EXPECT_EQ(v01.reserved0, 28U);
  EXPECT_EQ(v01.scaling, 0.25);
  EXPECT_EQ(v01.reserved1, 40U);
  EXPECT_EQ(v01.reserved2, 0);
  EXPECT_EQ(v01.reserved3, 0);

  const auto v02 = received<WmbDemodulatorVectorData>(demodulatorHeader(13), 0, 2).properties();
  EXPECT_EQ(v02.reserved2, 48);
  EXPECT_EQ(v02.reserved3, 50);

  // Version 0.0 counts as decoded but takes nothing from the header, although all 52 bytes are
  // there.
  const auto v00 = received<WmbDemodulatorVectorData>(demodulatorHeader(13), 0, 0).properties();
  EXPECT_TRUE(v00.decoded);
  EXPECT_EQ(v00.timestamp, 0U);
  EXPECT_EQ(v00.scaling, 0.0);

  // A header shorter than its version announces reads as zero-padded.
  const auto shortHeader =
      received<WmbDemodulatorVectorData>(demodulatorHeader(13).at<std::uint64_t>(0, 1), 0, 2);
  // Nine words are 36 bytes, enough for the timestamp but not for the fields at 40, 48 and 50,
  // which read as 0.
  const auto cut = received<WmbDemodulatorVectorData>(Header(9).at<std::uint64_t>(0, 3), 0, 2);
  EXPECT_EQ(shortHeader.properties().timestamp, 1U);
  EXPECT_EQ(cut.properties().timestamp, 3U);
  EXPECT_EQ(cut.properties().reserved1, 0U);
  EXPECT_EQ(cut.properties().reserved3, 0);
}

TEST(WmbVectorDataTest, ScopeAndResultLoggerHeaders) {
  const Header scope = Header(16)
                           .at<std::uint64_t>(0, 11)
                           .at<std::uint32_t>(8, 12)
                           .at<std::uint32_t>(12, 1U << 16)
                           .at<double>(16, 0.5)
                           .at<double>(24, 1e6)
                           .at<std::uint64_t>(32, 13)
                           .at<std::uint32_t>(40, 14)
                           .at<std::uint32_t>(44, 15)
                           .at<std::uint32_t>(48, 4)
                           .at<std::uint32_t>(52, 8)
                           .at<std::uint32_t>(56, 2)
                           .at<std::uint32_t>(60, 3);
  // The same bytes are read under both versions: 0.1 ignores what lies at 48 and 52 and reports
  // one segment of one, while 0.2 takes 4 and 8 from there.
  const auto v01 = received<WmbScopeVectorData>(scope, 0, 1).properties();
  EXPECT_EQ(v01.sampletimestamp, 11U);
  EXPECT_EQ(v01.dt, 12U);
  EXPECT_EQ(v01.headerFlags, 1U << 16);
  EXPECT_EQ(v01.scaling, 0.5);
  EXPECT_EQ(v01.centerfreq, 1e6);
  EXPECT_EQ(v01.triggertimestamp, 13U);
  EXPECT_EQ(v01.inputselect, 14U);
  EXPECT_EQ(v01.averagecount, 15U);
  EXPECT_EQ(v01.segments, 1U);
  EXPECT_EQ(v01.totalsegments, 1U);
  const auto v02 = received<WmbScopeVectorData>(scope, 0, 2).properties();
  EXPECT_EQ(v02.segments, 4U);
  EXPECT_EQ(v02.totalsegments, 8U);
  EXPECT_EQ(v02.firstsegmentindex, 2U);
  EXPECT_EQ(v02.missedtriggers, 3U);

  const Header logger =
      Header(8).at<std::uint64_t>(0, 1).at<std::uint32_t>(8, 2).at<double>(16, 4.0).at<double>(24, 5.0);
  const auto rl = received<WmbResultLoggerVectorData>(logger, 0, 1).properties();
  EXPECT_TRUE(rl.decoded);
  EXPECT_EQ(rl.reserved0, 1U);
  EXPECT_EQ(rl.reserved1, 2U);
  EXPECT_EQ(rl.scaling, 4.0);
  EXPECT_EQ(rl.centerfreq, 5.0);
}

TEST(WmbVectorDataTest, UnknownMajorVersionIsRefusedAtHandOverAndAssignment) {
  const std::string text =
      "The extra header version sent by the device (1.0.0) is not supported. Consider to "
      "upgrade the Orvion API.";
  EXPECT_EQ(messageOf<QVVersionException>(
                [] { received<WmbScopeVectorData>(Header(12), 1, 0); }),
            text);
  // A plain record keeps the header; assigning it to a WMB record decodes it.
  const CoreVectorData plain = received<CoreVectorData>(Header(12), 1, 0);
  WmbScopeVectorData scope;
  EXPECT_EQ(messageOf<QVVersionException>([&] { scope = plain; }), text);
  EXPECT_FALSE(scope.properties().decoded);
}

TEST(WmbVectorDataTest, AssignmentDecodesOrCopiesTheFields) {
  const CoreVectorData plain = received<CoreVectorData>(demodulatorHeader(12), 0, 1);
  WmbDemodulatorVectorData demod;
  demod.assign(plain);
  EXPECT_TRUE(demod.properties().decoded);
  EXPECT_EQ(demod.properties().dt, 7U);
  EXPECT_EQ(demod.data, plain.data);

  const WmbDemodulatorVectorData copy(demod);
  EXPECT_EQ(copy.properties().triggertag, 24U);
  // A fresh record carries no decoded fields, and assigning it must clear the old ones.
  demod = WmbDemodulatorVectorData();
  EXPECT_FALSE(demod.properties().decoded);
  EXPECT_EQ(demod.properties().dt, 0U);

  WmbScopeVectorData scope;
  // Data made from a vector has no extra header, so there is nothing to decode and no version to
  // refuse.
  scope = CoreVectorData(std::vector<double>{1.0});
  EXPECT_FALSE(scope.properties().decoded);
}

TEST(WmbVectorDataTest, RateFromTimeBase) {
  WmbDemodulatorVectorData record;
  // dt enters as a factor: a 60 MHz clock gives 60 ticks per sample at 1 MHz, and 5 * 60 = 300.
  record.properties().dt = 5;
  setRateFromTimeBase(record, 1.0 / 60e6, 1e6);
  EXPECT_TRUE(record.properties().rateApplied);
  EXPECT_EQ(record.properties().dt, 300U);
  record.properties().dt = 1;
  // 37.5 ticks per sample are truncated, not rounded.
  setRateFromTimeBase(record, 1.0 / 60e6, 1.6e6);
  EXPECT_EQ(record.properties().dt, 37U);

  WmbDemodulatorVectorData untouched;
  untouched.properties().dt = 5;
  EXPECT_EQ(messageOf<QVAPIException>([&] { setRateFromTimeBase(untouched, 0.0, 1e6); }),
            "Time base '0' and maximum demodulator rate '1000000' give no valid number of clock "
            "ticks per sample.");
  EXPECT_THROW(setRateFromTimeBase(untouched, -1.0, 1e6), QVAPIException);
  // Neither refusal may change the record: dt is still 5 and the rate does not count as applied.
  EXPECT_EQ(untouched.properties().dt, 5U);
  EXPECT_FALSE(untouched.properties().rateApplied);
}

std::vector<std::uint8_t> int32Bytes(const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<double> doublesOf(const CoreVectorData& record) {
  std::vector<double> values(record.data->size() / sizeof(double));
  // Takes the full byte count, so the buffer must hold a whole number of doubles.
  std::memcpy(values.data(), record.data->data(), record.data->size());
  return values;
}

TEST(WmbVectorDataTest, ScopeSampleConversion) {
  // Builds a version 0.1 header with scaling 0.5 and five raw int32 samples; the odd count shows
  // what becomes of an unpaired last one.
  const auto shot = [](std::uint32_t flags, double centerfreq) {
    return received<WmbScopeVectorData>(Header(12)
                                            .at<std::uint32_t>(12, flags)
                                            .at<double>(16, 0.5)
                                            .at<double>(24, centerfreq),
                                        0, 1, int32Bytes({2, -4, 6, 8, 10}));
  };
  int lookups = 0;
  // Hands out a callable that counts its calls, so the test can tell when convertSamples needs the
  // device model at all. The counter is captured by reference and must outlive the callable.
  const auto model = [&lookups](DeviceModel code) {
    return [&lookups, code] {
      ++lookups;
      return DeviceType(modelName(code), {});
    };
  };

  // Without flag bit 16 the samples are real: 2 * 0.5 = 1, -4 * 0.5 = -2, and no lookup is needed.
  WmbScopeVectorData real = shot(0, 0.0);
  WmbScopeVectorData::convertSamples(real, model(DeviceModel::wmbli));
  EXPECT_EQ(real.elementType, QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(doublesOf(real), (std::vector<double>{1.0, -2.0, 3.0, 4.0, 5.0}));
  EXPECT_EQ(lookups, 0);

  // Bit 16 with centre frequency 0 makes the result depend on the model. For wmbli every second
  // sample is kept, so 2, 6 and 10 become 1, 3 and 5.
  WmbScopeVectorData lockIn = shot(1U << 16, 0.0);
  WmbScopeVectorData::convertSamples(lockIn, model(DeviceModel::wmbli));
  EXPECT_EQ(doublesOf(lockIn), (std::vector<double>{1.0, 3.0, 5.0}));
  EXPECT_EQ(lookups, 1);

  // For wmbqa2 the same samples form complex pairs; five samples give two pairs and the last is
  // dropped.
  WmbScopeVectorData other = shot(1U << 16, 0.0);
  WmbScopeVectorData::convertSamples(other, model(DeviceModel::wmbqa2));
  EXPECT_EQ(other.elementType, QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  const auto [pairs, count] = other.complexSamples();
  ASSERT_EQ(count, 2U);
  EXPECT_EQ(pairs[0], std::complex<double>(1.0, -2.0));
  EXPECT_EQ(pairs[1], std::complex<double>(3.0, 4.0));

  WmbScopeVectorData shifted = shot(1U << 16, 1e6);
  WmbScopeVectorData::convertSamples(shifted, model(DeviceModel::wmbli));
  EXPECT_EQ(shifted.elementType, QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  // The total of 2 comes from the two cases before: a centre frequency other than 0 gives complex
  // samples without asking for the model.
  EXPECT_EQ(lookups, 2);

  WmbScopeVectorData failed;
  // A record with failure flags is not converted, so its elements stay uint32.
  failed.flags = 2;
  failed.data = std::make_shared<CoreVectorData::Buffer>(int32Bytes({1}));
  failed.elementType = QV_VECTOR_ELEMENT_TYPE_UINT32;
  WmbScopeVectorData::convertSamples(failed, model(DeviceModel::wmbli));
  EXPECT_EQ(failed.elementType, QV_VECTOR_ELEMENT_TYPE_UINT32);
}

TEST(WmbVectorDataTest, WaveformSampleConversion) {
  // Values are divided by 131071, so 131071 gives 1 and 65535 about 0.5. Neighbours form the real
  // and imaginary part, and the unpaired 7 is dropped.
  WmbWaveformVectorData wave =
      received<WmbWaveformVectorData>(Header(0), 0, 0, int32Bytes({131071, 0, -131071, 65535, 7}));
  WmbWaveformVectorData::convertSamples(wave);
  const auto [values, count] = wave.complexSamples();
  ASSERT_EQ(count, 2U);
  EXPECT_EQ(values[0], std::complex<double>(1.0, 0.0));
  EXPECT_EQ(values[1], std::complex<double>(-1.0, 65535.0 / 131071.0));
}

}  // namespace
}  // namespace qvn
