/*
 * Appends a calibration to a byte buffer as one binary image: a header, then a record for each
 * trace. writeCalibTraceBinary first runs the checks, then fills a separate image, patching in
 * offsets and lengths once the positions are known, and copies it to the caller's buffer last.
 * calibImageSize repeats the layout as arithmetic, so it and the byte constants must change
 * together with the writers.
 */
#include <cstring>
#include <limits>
#include <string>

#include "foundation/exception.hpp"
#include "modules/impedance/impedance_calibration.hpp"

namespace qvn {
namespace {

// 168 bytes up to the delays plus two limit tables of 8 + 8 * 16 bytes: 168 + 272 = 440. Each
// delay adds 8 bytes.
constexpr std::uint64_t kHeaderBytes = 440;
constexpr std::uint64_t kRecordBytes = 164;
// One frequency plus the real and imaginary part from each slot; also written into each trace as
// the size of a point.
constexpr std::uint64_t kPointBytes = 104;
constexpr std::uint64_t kLimitPairs = 8;
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();

// Little-endian stores into a zero-filled image (the host is little-endian).
class ImageWriter {
 public:
  explicit ImageWriter(std::vector<std::uint8_t>& image) : image_(image) {}

  // The type of the value sets the width of the field. The bytes must already exist, because put
  // does not grow the image.
  template <class T>
  void put(std::size_t at, T value) {
    std::memcpy(image_.data() + at, &value, sizeof(T));
  }
  template <class T>
  void append(T value) {
    const std::size_t at = image_.size();
    image_.resize(at + sizeof(T));
    put(at, value);
  }
  void appendPair(const ValuePair& pair) {
    append(pair.first);
    append(pair.second);
  }
  // The text's first `width` bytes, zero-padded.
  void putText(std::size_t at, const std::string& text, std::size_t width) {
    // Longer text is cut, and text that fills the width has no terminating zero.
    std::memcpy(image_.data() + at, text.data(), std::min(text.size(), width));
  }
  std::size_t size() const { return image_.size(); }

 private:
  std::vector<std::uint8_t>& image_;
};

void writeImageHeader(ImageWriter& w, const ImpedanceCalibration& c) {
  const auto m = static_cast<std::uint32_t>(c.compDelay.size());
  w.put<std::uint32_t>(4, c.version);
  w.put<std::uint32_t>(12, c.mode);
  w.put(16, static_cast<std::uint32_t>(c.traces.size()));
  w.put<std::uint32_t>(20, c.version);
  w.putText(24, c.device, 8);
  w.putText(32, c.preamp, 8);
  w.putText(40, c.time, 32);
  w.putText(72, c.comment, 32);
  w.putText(104, c.lastInternalCalib, 32);
  w.put(136, c.start);
  w.put(144, c.stop);
  w.put<std::int64_t>(152, c.points);
  w.put(160, m);
  std::size_t at = 168;
  for (const double delay : c.compDelay) {
    w.put(at, delay);
    at += 8;
  }
  for (const auto* table : {&c.freqLimit4T, &c.freqLimit2T}) {
    // A four-byte count in an eight-byte slot; the other half stays zero from the fill.
    w.put(at, static_cast<std::uint32_t>(kLimitPairs));
    at += 8;
    // Needs exactly eight pairs, which checkCalibration ensures; more would run past the space
    // reserved for the header.
    for (const ValuePair& pair : *table) {
      w.put(at, pair.first);
      w.put(at + 8, pair.second);
      at += 16;
    }
  }
  // Added to the field's own offset 8 this gives 440 + 8 * m, where the header ends: for 2 delays
  // it stores 448, and 8 + 448 = 456.
  w.put(8, static_cast<std::uint32_t>(432 + 8 * m));
}

void writeImageTrace(ImageWriter& w, const ImpedanceCalibTrace& t) {
  const std::size_t start = w.size();
  // Two places held for offsets known only later: the end of the trace and the start of its point
  // table.
  w.append<std::uint32_t>(0);
  w.append<std::uint32_t>(0);
  w.append(t.flags);
  w.append(t.voltageChannel);
  w.append(static_cast<std::uint32_t>(t.voltageRanges.size()));
  for (const float range : t.voltageRanges) {
    w.append(range);
  }
  w.append(t.currentChannel);
  w.append(static_cast<std::uint32_t>(t.currentRanges.size()));
  for (const float range : t.currentRanges) {
    w.append(range);
  }
  w.appendPair(t.shortRL);
  w.appendPair(t.openRC);
  w.appendPair(t.loadRC);
  w.append(t.outputChannel);
  w.append(t.extVoltageGain);
  w.append(t.extCurrentGain);
  w.append<std::uint32_t>(0);
  w.append(t.voltageOffset);
  w.append(t.currentOffset);
  w.appendPair(t.short2TRL);
  w.appendPair(t.open2TRC);
  w.appendPair(t.load2TRC);
  w.put(start + 4, static_cast<std::uint32_t>(w.size()));
  w.append(static_cast<std::uint32_t>(t.frequency.size()));
  w.append(static_cast<std::uint32_t>(kPointBytes));
  for (std::size_t k = 0; k < t.frequency.size(); ++k) {
    w.append(t.frequency[k]);
    for (const ComplexList& slot : t.zData) {
      // The slot is indexed by frequency, so it must be at least as long; checkCalibration tests
      // that, and surplus values are left out.
      w.append(slot[k].real());
      w.append(slot[k].imag());
    }
  }
  // Offset in the image where this trace ends and a following one begins.
  w.put(start, static_cast<std::uint32_t>(w.size()));
}

// The checks that keep every offset and length within 32 bits and every read
// within the trace's lists.
void checkCalibration(const ImpedanceCalibration& c) {
  for (const auto& [name, table] : {std::pair{"FREQLIMIT4T", &c.freqLimit4T},
                                    std::pair{"FREQLIMIT2T", &c.freqLimit2T}}) {
    if (table->size() != kLimitPairs) {
      BOOST_THROW_EXCEPTION(Exception("The frequency-limit table " + std::string(name) + " holds " +
                                      std::to_string(table->size()) + " pairs, not 8."));
    }
  }
  std::vector<CalibTraceShape> shapes;
  for (std::size_t i = 0; i < c.traces.size(); ++i) {
    const ImpedanceCalibTrace& trace = c.traces[i];
    for (std::size_t slot = 0; slot < ImpedanceCalibTrace::kSlots; ++slot) {
      if (trace.zData[slot].size() < trace.frequency.size()) {
        BOOST_THROW_EXCEPTION(Exception(
            "Trace '" + std::to_string(i) + "' holds " + std::to_string(trace.zData[slot].size()) +
            " values in slot " + std::to_string(slot) + " for " +
            std::to_string(trace.frequency.size()) + " frequencies."));
      }
    }
    shapes.push_back({trace.voltageRanges.size(), trace.currentRanges.size(),
                      trace.frequency.size()});
  }
  // Called for its exception; the size itself is not needed here.
  calibImageSize(c.compDelay.size(), shapes);
}

}  // namespace

std::uint64_t calibImageSize(std::uint64_t compDelayCount,
                             const std::vector<CalibTraceShape>& traces) {
  // Each step stays far below 2^64 as long as the sum before it is checked.
  const auto tooLarge = [](std::uint64_t count) { return count > kLargest; };
  if (tooLarge(compDelayCount)) {
    BOOST_THROW_EXCEPTION(Exception("The image cannot hold '" + std::to_string(compDelayCount) +
                                    "' compensation delays."));
  }
  std::uint64_t size = kHeaderBytes + 8 * compDelayCount;
  for (std::size_t i = 0; i < traces.size(); ++i) {
    const CalibTraceShape& t = traces[i];
    // Adds only when the sum so far and each count fit 32 bits, so the 64-bit sum cannot wrap. The
    // test is repeated below because the addition may have pushed the size past the limit.
    if (!tooLarge(size) && !tooLarge(t.voltageRanges) && !tooLarge(t.currentRanges) &&
        !tooLarge(t.points)) {
      // With 2 delays and a first trace of 3 voltage ranges, 2 current ranges and 10 points: 456 +
      // 164 + 12 + 8 + 1040 = 1680 bytes.
      size += kRecordBytes + 4 * t.voltageRanges + 4 * t.currentRanges + kPointBytes * t.points;
    }
    if (tooLarge(size) || tooLarge(t.voltageRanges) || tooLarge(t.currentRanges) ||
        tooLarge(t.points)) {
      BOOST_THROW_EXCEPTION(Exception("The image would pass 4294967295 bytes with trace '" +
                                      std::to_string(i) + "'."));
    }
  }
  return size;
}

void writeCalibTraceBinary(const ImpedanceCalibration& calibration,
                           std::vector<std::uint8_t>& out) {
  if (calibration.traces.empty()) {
    return;
  }
  checkCalibration(calibration);
  // Built apart from out, so offsets count from the image's own start and a failed check leaves
  // out untouched. The header's space must exist before writeImageHeader, which only overwrites.
  std::vector<std::uint8_t> image(kHeaderBytes + 8 * calibration.compDelay.size(), 0);
  ImageWriter writer(image);
  writeImageHeader(writer, calibration);
  for (const ImpedanceCalibTrace& trace : calibration.traces) {
    writeImageTrace(writer, trace);
  }
  // The total length is known only after the last trace.
  writer.put(0, static_cast<std::uint32_t>(image.size()));
  out.insert(out.end(), image.begin(), image.end());
}

}  // namespace qvn
