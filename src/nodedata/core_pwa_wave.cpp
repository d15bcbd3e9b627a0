/*
 * Unpacks a PWA event, a fixed head followed by its bins, into a wave that owns its bins, and
 * throws if the announced bins cannot fit the event.
 */
#include "nodedata/core_pwa_wave.hpp"

#include "nodedata/detail/event_element.hpp"

namespace qvn {

CorePwaWave::CorePwaWave(const QVEvent& event) {
  QVPwaWave head;
  std::memcpy(&head, event.data, sizeof(head));
  // Integer division counts whole bins in the space after the head. The check comes before the
  // reserve and the loop, so a bad count neither allocates memory nor reads past the data area.
  constexpr std::size_t kMaxBins = (QV_EVENT_DATA_SIZE - sizeof(QVPwaWave)) / sizeof(QVPwaBin);
  if (head.bincount > kMaxBins) {
    BOOST_THROW_EXCEPTION(QVAPIException("PWA bin count '" + std::to_string(head.bincount) +
                                         "' exceeds the event data area."));
  }
  timestamp = head.timestamp;
  samplecount = head.samplecount;
  frequency = head.frequency;
  inputselect = head.inputselect;
  oscselect = head.oscselect;
  harmonic = head.harmonic;
  type = head.type;
  mode = head.mode;
  overflow = head.overflow;
  commensurable = head.commensurable;
  bins.reserve(head.bincount);
  for (std::uint32_t i = 0; i < head.bincount; ++i) {
    QVPwaBin bin;
    // Copied bytewise, so the bin's position in the event needs no particular alignment.
    std::memcpy(&bin, event.data + sizeof(QVPwaWave) + i * sizeof(QVPwaBin), sizeof(bin));
    CorePwaBin& added = bins.emplace_back();
    added.binphase = bin.binphase;
    added.x = bin.x;
    added.y = bin.y;
    added.countbin = bin.countbin;
  }
}

}  // namespace qvn
