// Writes one spectrum row with the data acquisition module's transform and
// row writer, for tests/python/test_daq_spectrum.py. Standard input:
// "mode selector window n timeBase ticksPerColumn order timeConstant", then n
// lines "a b" (the source and, for mode 1, the imaginary part); a negative
// time constant is none. Standard
// output: "columnSpacing firstFrequency", then one cell value per line.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "modules/daq/daq_fft.hpp"
#include "modules/daq/daq_result_grids.hpp"

int main() {
  std::int32_t mode = 0;
  std::int32_t selector = 0;
  std::int32_t window = 0;
  std::uint64_t n = 0;
  qvn::FftEntry entry;
  if (!(std::cin >> mode >> selector >> window >> n >> entry.timeBase >> entry.ticksPerColumn >>
        entry.filterOrder >> entry.timeConstant)) {
    std::cerr << "expected: mode selector window n timeBase ticksPerColumn order timeConstant\n";
    return 2;
  }
  // A negative time constant stands for none known.
  if (entry.timeConstant < 0) {
    entry.timeConstant = std::numeric_limits<double>::quiet_NaN();
  }
  qvn::TriggerMetaData frame({0, 0}, entry.ticksPerColumn, 0.0, 0.0);
  qvn::NodeTrigMetaData& row = frame.node("/dev1/demods/0/sample", 2, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::cin >> row.values[0][i] >> row.values[1][i];
  }
  entry.mode = mode;
  entry.window = window;
  entry.source = 0;
  entry.imagSource = 1;
  row.addFft("s", entry);
  std::map<std::string, std::shared_ptr<qvn::RawFFT>> work;
  qvn::transformFrame(frame, work);
  const qvn::FftEntry& done = row.ffts.at("s");
  qvn::DataAcquisitionModuleSigInfo signal;
  signal.fft = true;
  signal.complexSelector = selector;
  qvn::GridStore store;
  qvn::StatisticsGrid& grid = store.lookup("s", 1, done.bins, false);
  qvn::qvDataChunk<qvn::CoreDouble> chunk;
  chunk.samples.resize(grid.cellCount);
  const qvn::GridRowTarget target{chunk, grid, row, signal, 0, 1, 0, true};
  qvn::TransferFunctionRepo repository;
  qvn::SpectrumAxis axis;
  qvn::writeSpectrumRow(target, done, false, repository, axis);
  std::printf("%.17g %.17g\n", axis.columnSpacing, axis.firstFrequency);
  for (const qvn::CoreDouble& cell : chunk.samples) {
    std::printf("%.17g\n", cell.value);
  }
  return 0;
}
