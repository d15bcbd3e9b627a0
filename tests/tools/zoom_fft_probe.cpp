// Feeds demodulator sample events read from stdin through one zoom FFT
// engine and prints every spectrum it makes, for tests/python/test_zoom_fft.py.
//
// Input: a first line "bit mode absolute overlap timeconstant order timebase
// window", then one event per line: "count" followed by count groups of
// "timestamp x y frequency".
// Output, one line per spectrum: the samples appended so far, the transform
// length, the point count P, the header (flags spectrummode window bandwidth
// rate center resolution aliasingreject nenbw overlap timestamp), then P
// values each of grid, filter, x, y and r.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/zoom_fft/binary_fft.hpp"
#include "nodedata/result_waves.hpp"

int main() {
  std::uint64_t bit = 0;
  std::int64_t mode = 0;
  int absolute = 0;
  double overlap = 0.0;
  double timeConstant = 0.0;
  std::int64_t order = 1;
  double timeBase = 0.0;
  std::int32_t window = 1;
  std::string line;
  if (!std::getline(std::cin, line)) {
    return 2;
  }
  std::istringstream(line) >> bit >> mode >> absolute >> overlap >> timeConstant >> order >>
      timeBase >> window;
  qvn::detail::BinaryFFT engine(bit, mode, absolute != 0, overlap, timeConstant, order, timeBase,
                                window);
  std::uint64_t total = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::uint64_t count = 0;
    in >> count;
    std::vector<QVDemodSample> samples(count);
    for (QVDemodSample& s : samples) {
      in >> s.timestamp >> s.x >> s.y >> s.frequency;
    }
    if (!in || count == 0) {
      return 2;
    }
    engine.appendSamples(samples.data(), count);
    total += count;
    if (!engine.decideTransform()) {
      continue;
    }
    engine.doFFT();
    qvn::CoreSpectrumWave record(1, engine.fullLength());
    engine.fillSpectrum(record);
    std::printf("%llu %llu %llu %u %u %u %.17g %.17g %.17g %.17g %.17g %.17g %.17g %llu",
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(engine.currentLength()),
                static_cast<unsigned long long>(record.samplecount), record.flags,
                record.spectrummode, record.window, record.bandwidth, record.rate, record.center,
                record.resolution, record.aliasingreject, record.nenbw, record.overlap,
                static_cast<unsigned long long>(record.timestamp));
    for (const char* name : {"grid", "filter", "x", "y", "r"}) {
      for (double value : record.signal(name)) {
        std::printf(" %.17g", value);
      }
    }
    std::printf("\n");
  }
  return 0;
}
