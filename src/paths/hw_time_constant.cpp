/*
 * Converts filter registers to time constants and back for one device family. The constructor
 * takes the family's clock and divider from a table and derives the three limits by running the
 * forward formula on boundary registers. The inverse clamps its input to those limits, works out
 * two neighbouring candidate registers and lets the forward formula decide which is nearer.
 */
#include "paths/hw_time_constant.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

constexpr std::uint32_t kFineScaleBit = 0x20000;
// Coarse-scale register that meets the fine scale at the switch point.
constexpr std::uint32_t kSwitchRegister = 4097;

struct FamilyClock {
  DeviceFamily family;
  float clockFrequency;
  std::uint32_t divider;
};

constexpr FamilyClock kFamilyClocks[] = {
    {family::krt, 2.1e8f, 114},
    {family::plx, 1.8e9f, 128},
    {family::norax, 1.8e9f, 128},
    {family::tv, 6e7f, 14},
    {family::wmb, 6e9f, 128},
};

const FamilyClock& familyClock(DeviceFamily family) {
  for (const FamilyClock& entry : kFamilyClocks) {
    if (entry.family == family) {
      return entry;
    }
  }
  BOOST_THROW_EXCEPTION(QVAPIException("Unknown device family."));
}

}  // namespace

HwTimeConstant::HwTimeConstant(DeviceFamily family)
    : clockFrequency_(familyClock(family).clockFrequency),
      divider_(familyClock(family).divider),
      minTimeConstant_(0),
      switchTimeConstant_(0),
      maxTimeConstant_(0),
      maxMantissa_(kFineScaleBit - 1),
      fineScale_(262144.0f),
      coarseScale_(1073741824.0f) {
  // Computed in the body because toTimeConstant reads the scales, which are initialised after the
  // limits. A larger mantissa means a shorter time constant, so the largest fine register gives
  // the minimum and register 1 the maximum.
  minTimeConstant_ = toTimeConstant(kFineScaleBit | maxMantissa_);
  switchTimeConstant_ = toTimeConstant(kSwitchRegister);
  maxTimeConstant_ = toTimeConstant(1);
}

double HwTimeConstant::toTimeConstant(std::uint32_t registerValue) const {
  const bool fine = (registerValue & kFineScaleBit) != 0;
  const double mantissa = registerValue & ~kFineScaleBit;
  const double scale = 1.0 / (fine ? fineScale_ : coarseScale_);
  const double sampleRate = static_cast<double>(clockFrequency_) / divider_;
  return -1.0 / std::log(1.0 - mantissa * scale) / sampleRate;
}

std::uint32_t HwTimeConstant::toRegister(double timeConstant) const {
  // NaN would pass the clamp below, and converting it to an integer is undefined.
  if (std::isnan(timeConstant)) {
    BOOST_THROW_EXCEPTION(QVAPIException("Invalid time constant '" + std::to_string(timeConstant) +
                                         "': not a number."));
  }
  const double wanted = timeConstant < minTimeConstant_
                            ? minTimeConstant_
                            : std::min(timeConstant, maxTimeConstant_);
  // Inverse of the formula in toTimeConstant. Clock 2.1e8, divider 114 and 1 ms give about
  // 5.427e-4; times 2^18 that is 142.27, so the candidates are mantissas 142 and 143, and 142
  // wins.
  const double coefficient =
      1.0 - std::exp(-static_cast<double>(divider_) / (clockFrequency_ * wanted));
  std::uint32_t lo;
  std::uint32_t hi;
  if (wanted >= switchTimeConstant_) {
    lo = std::min(static_cast<std::uint32_t>(coefficient * coarseScale_), maxMantissa_);
    hi = lo < maxMantissa_ - 1 ? lo + 1 : lo;
    // Rounding near the maximum can truncate the mantissa to 0, for which toTimeConstant would
    // divide by log(1) = 0.
    lo = std::max<std::uint32_t>(lo, 1);
    hi = std::max<std::uint32_t>(hi, 1);
  } else {
    lo = std::min(static_cast<std::uint32_t>(coefficient * fineScale_), maxMantissa_);
    hi = (lo < maxMantissa_ - 1 ? lo + 1 : lo) | kFineScaleBit;
    // Here the coefficient exceeds 4097 * 2^-30, while fine mantissa 1 is only 4096 * 2^-30, so
    // the coarse register is the closer lower neighbour.
    lo = lo == 1 ? kSwitchRegister : lo | kFineScaleBit;
  }
  const double longer = toTimeConstant(lo);
  const double shorter = toTimeConstant(hi);
  return longer - wanted > wanted - shorter ? hi : lo;
}

}  // namespace qvn
