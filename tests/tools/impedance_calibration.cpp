// Calibration data for tests/python/test_impedance_calibration.py:
//   qvn_impedance_calibration json <none|one|three>
// prints the JSON text of one of the calibrations below;
//   qvn_impedance_calibration binary <none|one|three> <folder>
// writes the binary image of another set of calibrations as <folder>/<case>.bin
// and its JSON text beside it as <folder>/<case>.json;
//   qvn_impedance_calibration pchip
// reads "n", n lines "x re im", "m" and m positions u from standard input and
// prints, per position, the interpolated "re im" of the interval holding it.

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "modules/impedance/impedance_calibration.hpp"

namespace qvn {
namespace {

// Builds a trace whose values depend on nothing but its arguments, so runs repeat exactly. With
// points 3 and scale 1 the frequencies are 1000, 2000 and 3000; scale 2 doubles them along with
// the impedances.
ImpedanceCalibTrace traceOf(std::size_t points, double scale) {
  ImpedanceCalibTrace trace("", points);
  for (std::size_t k = 0; k < points; ++k) {
    trace.frequency[k] = 1000.0 * static_cast<double>(k + 1) * scale;
    for (std::size_t slot = 0; slot < ImpedanceCalibTrace::kSlots; ++slot) {
      // Slot and point both enter the real part, so neighbouring slots and points differ: slot 1,
      // point 1 at scale 1 gives 2/3. Dividing by 3 mostly yields values without a finite decimal
      // form.
      trace.zData[slot][k] = {scale * static_cast<double>(slot + k) / 3.0, -1e-7 * scale};
    }
  }
  trace.voltageRanges = {3.0f, 0.1f};
  trace.currentRanges = {0.01f};
  trace.shortRL = {1e-3 * scale, 0};
  trace.loadRC = {1000, 1e-12};
  // The cast drops any fraction, and scale must be non-negative and fit 32 bits; the largest one
  // used here, 123456789, does.
  trace.flags = static_cast<std::uint32_t>(scale);
  return trace;
}

// "none" returns the default-constructed object, "one" a single trace, and any other name falls
// through to the three-trace case without an error.
ImpedanceCalibration calibrationNamed(const std::string& name) {
  ImpedanceCalibration calibration;
  if (name == "none") {
    return calibration;
  }
  calibration.device = "dev1234";
  calibration.time = "2026-12-15 10:00";
  // Holds quotes, a backslash, a tab and a two-byte UTF-8 character, so the JSON text needs
  // escapes. A hex digit typed straight after the last escape would be read as part of it.
  calibration.comment = "say \"hi\" \\ then\ttab \xc3\xa4";
  calibration.compDelay = {1.23456789e-9, 0.00001};
  calibration.writeDefaultFrequencyLimits();
  if (name == "one") {
    calibration.mode = 7;
    calibration.traces = {traceOf(3, 1)};
    // JSON has no literal for NaN, so this makes the writer handle one. It sits at the last point
    // of slot 1, which needs the three points requested above.
    calibration.traces[0].zData[1][2] = {std::numeric_limits<double>::quiet_NaN(), 0};
    return calibration;
  }
  calibration.mode = 8;
  calibration.currentInput = 9;
  calibration.voltageInput = 8;
  // The single point of the last trace has frequency 1000 * 123456789 = 1.23456789e11, a large
  // magnitude for number formatting.
  calibration.traces = {traceOf(2, 1), traceOf(4, 2), traceOf(1, 123456789)};
  return calibration;
}

// Traces with the given voltage and current range counts and points.
ImpedanceCalibration imageCalibrationNamed(const std::string& name) {
  ImpedanceCalibration calibration;
  if (name == "none") {
    return calibration;
  }
  calibration.writeDefaultFrequencyLimits();
  calibration.mode = 7;
  calibration.version = 3;
  calibration.start = 100.5;
  calibration.stop = 2e6;
  calibration.points = 4;
  calibration.preamp = "pre";
  calibration.time = "2026-12-15";
  calibration.lastInternalCalib = "cal-7";
  // Each entry is voltage range count, current range count, points. The last shape has zero
  // voltage ranges, which covers an empty list.
  const std::vector<std::array<std::size_t, 3>> shapes =
      name == "one" ? std::vector<std::array<std::size_t, 3>>{{1, 1, 3}}
                    : std::vector<std::array<std::size_t, 3>>{{1, 2, 2}, {2, 3, 4}, {0, 1, 1}};
  if (name == "one") {
    calibration.device = "dev1234";
    calibration.comment = "short";
  } else {
    calibration.device = "dev12345";
    // The first 32 characters end at "cut"; what follows is the part beyond that width.
    calibration.comment = "forty characters of comment, cut to 32.";
    calibration.compDelay = {1.5e-9, -2.25e-9};
    calibration.currentInput = 8;
  }
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto [voltageRanges, currentRanges, points] = shapes[i];
    // The scale is i + 1, so the traces differ in their data and carry flags 1, 2 and 3.
    ImpedanceCalibTrace trace = traceOf(points, static_cast<double>(i + 1));
    // Replaces the lists set by traceOf, so their lengths follow the shape; a count of 0 leaves
    // the list empty.
    trace.voltageRanges.assign(voltageRanges, 0.5f);
    trace.currentRanges.assign(currentRanges, 0.001f);
    trace.voltageChannel = static_cast<std::uint32_t>(i);
    trace.currentChannel = static_cast<std::uint32_t>(i + 1);
    trace.outputChannel = 1;
    trace.extVoltageGain = 2.5f;
    trace.voltageOffset = -0.125;
    trace.currentOffset = 1e-6;
    trace.openRC = {2, 3};
    trace.short2TRL = {4, 5};
    trace.open2TRC = {6, 7};
    trace.load2TRC = {8, 9};
    calibration.traces.push_back(trace);
  }
  return calibration;
}

// Binary mode keeps newline bytes unchanged on every platform. A failed open also leaves the
// stream in a failed state, so the check after the write reports it too.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Both files come from the same object, so the image can be compared with the text. The folder
// must already exist, since opening a stream creates no directories.
int writeImage(const std::string& name, const std::string& folder) {
  const ImpedanceCalibration calibration = imageCalibrationNamed(name);
  std::vector<std::uint8_t> image;
  writeCalibTraceBinary(calibration, image);
  std::vector<std::uint8_t> text;
  writeCalibTraceJSON(calibration, text);
  writeFile(folder + "/" + name + ".bin", image);
  writeFile(folder + "/" + name + ".json", text);
  return 0;
}

// Prints the bytes as they are, with no newline added.
int printJson(const std::string& name) {
  std::vector<std::uint8_t> text;
  writeCalibTraceJSON(calibrationNamed(name), text);
  std::cout << std::string(text.begin(), text.end());
  return 0;
}

// Expects the x values in ascending order and n of at least 2, so that index 1 exists.
int printPchip() {
  std::size_t n = 0;
  std::cin >> n;
  std::vector<double> x(n);
  std::vector<std::complex<double>> y(n);
  for (std::size_t k = 0; k < n; ++k) {
    double re = 0;
    double im = 0;
    std::cin >> x[k] >> re >> im;
    y[k] = {re, im};
  }
  std::size_t m = 0;
  std::cin >> m;
  InterpolatorComplexPchip<double, std::complex<double>> pchip;
  for (std::size_t j = 0; j < m; ++j) {
    double u = 0;
    std::cin >> u;
    std::size_t i = 1;
    // Stops at the i with x[i-1] < u <= x[i]: for x = 0, 1, 2, 3, u = 1.5 gives 2 and u = 1 gives
    // 1. Positions outside the range use the first or last interval. Starting again from 1 lets
    // the positions come in any order.
    while (i + 1 < n && u > x[i]) {
      ++i;
    }
    const std::complex<double> value = pchip.interpolate(x, y, i, u);
    // 17 significant digits are enough to read back the same double.
    std::printf("%.17g %.17g\n", value.real(), value.imag());
  }
  return 0;
}

}  // namespace
}  // namespace qvn

int main(int argc, char** argv) {
  try {
    // Without an argument the command stays empty, matches no branch and ends at the usage text.
    // The counts tested below include the program name.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "json" && argc == 3) {
      return qvn::printJson(argv[2]);
    }
    if (command == "binary" && argc == 4) {
      return qvn::writeImage(argv[2], argv[3]);
    }
    if (command == "pchip" && argc == 2) {
      return qvn::printPchip();
    }
    std::cerr << "usage: qvn_impedance_calibration json <case> | binary <case> <folder> | pchip\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "qvn_impedance_calibration: " << e.what() << "\n";
    return 1;
  }
}
