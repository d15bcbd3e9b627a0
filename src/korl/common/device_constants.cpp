/*
 * Holds the fixed hardware figures per core family and computes waveform memory sizes from them.
 * getDeviceConstants picks a record by kind and stamps the kind into the copy; waveformSizeInBytes
 * then takes granularity and sample width from such a record.
 */
#include "korl/common/device_constants.hpp"

#include <algorithm>
#include <limits>

#include "foundation/exception.hpp"

namespace qvn::korl {
namespace {

namespace kind = awg_device_type;

// One record per core, in field order; deviceType is filled in for the
// kind asked. Groups: kind, FIFO only, bitstream revision | cache size, cache
// granularity, FIFO block bytes, counts and lookahead, alignment | registers,
// user registers, cycle, wait overhead | minimum length, granularity,
// trigger and index minimums, bits, counters | instruction words, waveforms,
// user register value, clock, Vorta shift, oscillator reset | no directory,
// oscillators, empty plays.
constexpr DeviceConstants kPlx{0,     false, 38322,                         //
                               0x20000, 32, 4096, 4, 2, 16, 64,             //
                               16,    1024,  4444, 6,                       //
                               16,    8,     0,    16, 16, 0,               //
                               1024,  16000, 0,    1.8e9, 0, 0,             //
                               false, 0,     false};
// The values are matched to fields by position alone, so a field added to or moved in
// DeviceConstants needs the same change in every record. This is the one record that sets
// fifoPlayOnly.
constexpr DeviceConstants kNorax{0,     true,  69315,                       //
                                 0x100000, 64, 4096, 4, 2, 16, 64,          //
                                 16,    1024,  3333, 6,                     //
                                 32,    16,    128,  32, 16, 2,             //
                                 16384, 16000, 1165, 2.4e9, 10, 5,          //
                                 true,  0,     true};
constexpr DeviceConstants kWmbQa{0,     false, 68491,                       //
                                 0x100000, 64, 4096, 4, 2, 16, 64,          //
                                 16,    1024,  3333, 6,                     //
                                 32,    16,    128,  32, 16, 2,             //
                                 16384, 16000, 1165, 2.0e9, 10, 0,          //
                                 true,  1,     false};
// Differs from the other WMB record in, among others, a smaller cache, 104 FIFO blocks, a minimum
// indexed length of 16 and 8 oscillators.
constexpr DeviceConstants kWmbSg{0,     false, 68893,                       //
                                 0x60000, 64, 4096, 104, 2, 16, 64,         //
                                 16,    1024,  3333, 6,                     //
                                 32,    16,    128,  16, 16, 2,             //
                                 32768, 16000, 1165, 2.0e9, 12, 3,          //
                                 true,  8,     true};

}  // namespace

DeviceConstants getDeviceConstants(AwgDeviceType type) {
  DeviceConstants constants{};
  switch (type) {
    case kind::plxli:
    case kind::plxqa:
      constants = kPlx;
      break;
    case kind::norax:
      constants = kNorax;
      break;
    case kind::wmbqa:
      constants = kWmbQa;
      break;
    case kind::wmbsg:
    case kind::wmbqc:
      constants = kWmbSg;
      break;
    // Reached for none and for combined bits, since each case matches one exact kind.
    default:
      BOOST_THROW_EXCEPTION(
          QVAWGCompilerException("Instantiated compiler for unsupported device type"));
  }
  // Must follow the copy, which brings a deviceType of 0. It also keeps apart kinds that share a
  // record, such as plxli and plxqa.
  constants.deviceType = type;
  return constants;
}

std::uint32_t waveformSizeInBytes(std::uint32_t channels, std::uint32_t length,
                                  std::uint32_t minLength, const DeviceConstants& constants) {
  if (length == 0) {
    return 0;
  }
  // At least 1, so that a zero granularity cannot divide by zero. The 64-bit type keeps the
  // rounding sum below from wrapping for lengths near the 32-bit limit.
  const std::uint64_t granularity = std::max<std::uint32_t>(constants.waveformGranularity, 1);
  const std::uint64_t rounded = (length + granularity - 1) / granularity * granularity;
  // The minimum applies after rounding. With granularity 16 and minimum 32, length 40 becomes 48
  // and length 5 becomes 16, then 32. Two channels of 16 bits at 48 samples take 192 bytes.
  const std::uint64_t samples = std::max<std::uint64_t>(rounded, minLength);
  const std::uint64_t bits = std::uint64_t{channels} * constants.bitsPerSample * samples;
  // A partly filled last byte counts as a whole one.
  const std::uint64_t bytes = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  // Capped rather than truncated: a plain cast would turn exactly 2^32 bytes into 0, which would
  // seem to fit anywhere.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace qvn::korl
