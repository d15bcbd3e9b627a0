/*
 * Finds the sample rate of an impedance channel in two lookups, from the channel to its current
 * demodulator and from there to the rate; each index is checked first, because operator[] of a
 * vector does not check it.
 */
#include "modules/sweeper/device_record.hpp"

#include "foundation/exception.hpp"

namespace qvn {

double impDemodRate(const DeviceRecord& record, std::uint64_t imp) {
  if (imp >= record.imps.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "Device '" + record.serial + "' has no impedance channel '" + std::to_string(imp) + "'."));
  }
  const std::uint64_t demod = record.imps[imp].currentDemod;
  if (demod >= record.demods.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Impedance channel '" + std::to_string(imp) +
                                         "' of device '" + record.serial +
                                         "' measures its current with demodulator '" +
                                         std::to_string(demod) + "', which the device lacks."));
  }
  return record.demods[demod].rate;
}

}  // namespace qvn
