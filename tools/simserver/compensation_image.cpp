/*
 * Parses a binary compensation image into an ImpedanceCalibration and has writeCalibTraceJSON turn
 * that into text. readHeader goes first, because the number of delays it finds shifts the place
 * where the traces begin; readTrace then consumes one trace after another from the reader's
 * running offset. Reads past the end throw, and compensationTextOf turns the exception into
 * nullopt.
 */
#include "simserver/compensation_image.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "modules/impedance/impedance_calibration.hpp"

namespace qvn::simserver {
namespace {

// The header without its delays: 168 bytes, then two limit tables of 8 + 8 * 16 = 136 bytes each,
// which makes 440.
constexpr std::size_t kHeaderBytes = 440;
constexpr std::size_t kLimitPairs = 8;
constexpr std::size_t kSlots = ImpedanceCalibTrace::kSlots;
constexpr std::size_t kPointBytes = 8 + 16 * kSlots;

// Little-endian reads that never pass the image's end.
class ImageReader {
 public:
  explicit ImageReader(const std::vector<std::uint8_t>& image) : image_(image) {}

  template <class T>
  T at(std::size_t offset) const {
    // The offset is tested first so that the subtraction cannot wrap. With a 10-byte image, four
    // bytes at offset 8 fail because only two are left.
    if (offset > image_.size() || image_.size() - offset < sizeof(T)) {
      throw std::out_of_range("The image ends before byte '" + std::to_string(offset) + "'.");
    }
    T value;
    // Copying works at unaligned offsets; the bytes keep their order, so the host must be
    // little-endian too.
    std::memcpy(&value, image_.data() + offset, sizeof(T));
    return value;
  }
  template <class T>
  T next() {
    const T value = at<T>(offset_);
    offset_ += sizeof(T);
    return value;
  }
  ValuePair nextPair() {
    const double first = next<double>();
    return {first, next<double>()};
  }
  // A count of items of this size that the rest of the image can hold.
  std::size_t nextCount(std::size_t itemBytes) {
    const auto count = next<std::uint32_t>();
    // Dividing the rest avoids an overflowing product, and testing before the caller resizes keeps
    // a corrupt count from allocating gigabytes. With 20 bytes left and 8-byte items, 2 passes and
    // 3 throws.
    if (count > (image_.size() - offset_) / itemBytes) {
      throw std::out_of_range("Count '" + std::to_string(count) + "' passes the image's end.");
    }
    return count;
  }
  std::string text(std::size_t offset, std::size_t width) const {
    // Read only for its bounds check: the field's last byte must exist, since strnlen may look at
    // the whole width.
    at<char>(offset + width - 1);
    const char* first = reinterpret_cast<const char*>(image_.data() + offset);
    return std::string(first, strnlen(first, width));
  }
  void seek(std::size_t offset) { offset_ = offset; }

 private:
  const std::vector<std::uint8_t>& image_;
  std::size_t offset_ = 0;
};

void readHeader(ImageReader& in, ImpedanceCalibration& c) {
  c.version = in.at<std::uint32_t>(4);
  c.mode = in.at<std::uint32_t>(12);
  c.device = in.text(24, 8);
  c.preamp = in.text(32, 8);
  c.time = in.text(40, 32);
  c.comment = in.text(72, 32);
  c.lastInternalCalib = in.text(104, 32);
  c.start = in.at<double>(136);
  c.stop = in.at<double>(144);
  c.points = in.at<std::int64_t>(152);
  in.seek(160);
  c.compDelay.resize(in.nextCount(8));
  in.seek(168);
  for (double& delay : c.compDelay) {
    delay = in.next<double>();
  }
  for (auto* table : {&c.freqLimit4T, &c.freqLimit2T}) {
    in.next<std::uint64_t>();
    table->resize(kLimitPairs);
    for (ValuePair& pair : *table) {
      pair = in.nextPair();
    }
  }
}

void readTrace(ImageReader& in, ImpedanceCalibTrace& t) {
  in.next<std::uint32_t>();
  in.next<std::uint32_t>();
  t.flags = in.next<std::uint32_t>();
  t.voltageChannel = in.next<std::uint32_t>();
  t.voltageRanges.resize(in.nextCount(4));
  for (float& range : t.voltageRanges) {
    range = in.next<float>();
  }
  t.currentChannel = in.next<std::uint32_t>();
  t.currentRanges.resize(in.nextCount(4));
  for (float& range : t.currentRanges) {
    range = in.next<float>();
  }
  t.shortRL = in.nextPair();
  t.openRC = in.nextPair();
  t.loadRC = in.nextPair();
  t.outputChannel = in.next<std::uint32_t>();
  t.extVoltageGain = in.next<float>();
  t.extCurrentGain = in.next<float>();
  in.next<std::uint32_t>();
  t.voltageOffset = in.next<double>();
  t.currentOffset = in.next<double>();
  t.short2TRL = in.nextPair();
  t.open2TRC = in.nextPair();
  t.load2TRC = in.nextPair();
  const std::size_t points = in.nextCount(kPointBytes - 4);
  in.next<std::uint32_t>();
  t.frequency.resize(points);
  for (ComplexList& slot : t.zData) {
    slot.resize(points);
  }
  for (std::size_t k = 0; k < points; ++k) {
    t.frequency[k] = in.next<double>();
    for (ComplexList& slot : t.zData) {
      const double real = in.next<double>();
      slot[k] = {real, in.next<double>()};
    }
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> compensationTextOf(const std::vector<std::uint8_t>& image) {
  try {
    ImageReader in(image);
    ImpedanceCalibration calibration;
    readHeader(in, calibration);
    // The delays lie inside the header, so two of them move the first trace to 440 + 16 = 456.
    in.seek(kHeaderBytes + 8 * calibration.compDelay.size());
    const std::size_t traces = in.at<std::uint32_t>(16);
    // The count needs no bound of its own: a trace past the image's end throws and ends the loop.
    for (std::size_t i = 0; i < traces; ++i) {
      readTrace(in, calibration.traces.emplace_back());
    }
    // A count of zero reads nothing and so throws nothing.
    if (calibration.traces.empty()) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> text;
    writeCalibTraceJSON(calibration, text);
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qvn::simserver
