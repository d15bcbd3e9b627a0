/*
 * Writes impedance samples and sweeper waves as rows of ZView text. ZViewSaver::write finds or
 * creates the ZViewFile of each node path and passes it to a WriteNodeToZView, whose visit methods
 * turn samples into ZViewRowValues and hand them to writeRow. Counters, limits and the first
 * timestamp live in the ZViewFile and outlast a single write, so the impedance rows of a later
 * call continue the earlier ones. Sweeper waves stand alone, each with its own header, row count
 * and start time.
 */
#include "save/zview/zview_saver.hpp"

#include <algorithm>
#include <cmath>

#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

ZViewRowValues impedanceRow(const CoreImpedanceSample& s) {
  ZViewRowValues row;
  row.frequency = s.frequency;
  row.phase = s.phase;
  row.realz = s.z.real();
  row.imagz = s.z.imag();
  row.absz = std::sqrt(s.z.real() * s.z.real() + s.z.imag() * s.z.imag());
  row.phasez = std::atan2(s.z.imag(), s.z.real());
  row.flags = s.flags;
  row.param0 = s.param0;
  row.param1 = s.param1;
  row.drive = s.drive;
  row.bias = s.bias;
  row.timestamp = s.timestamp;
  return row;
}

// A signal shorter than "frequency" gives NaN (integers 0) past its end
// rather than a read past it.
template <class T>
T at(const std::vector<T>& signal, std::size_t i, T missing) {
  // With a literal 0 as `missing`, callers must name T, because the literal is an int and the
  // deduction would conflict with the element type.
  return i < signal.size() ? signal[i] : missing;
}

}  // namespace

WriteNodeToZView::WriteNodeToZView(std::string directory, std::shared_ptr<ZViewFile> file)
    : directory_(std::move(directory)), file_(std::move(file)) {}

void WriteNodeToZView::write(QvNode& node) {
  file_->setDirectory(directory_);
  writeAndClose(*file_, [&] { node.accept(*this); });
}

void WriteNodeToZView::visit(qvData<CoreImpedanceSample>& node) {
  ZViewFile& file = *file_;
  file.timeBase = node.timeBase();
  file.ensureDirectory();
  for (const auto& chunk : node.chunks()) {
    if (chunk->samples.empty()) {
      continue;
    }
    file.openFile(false);
    for (const CoreImpedanceSample& sample : chunk->samples) {
      // Checked before each row, so the row that crosses the size limit still goes into the old
      // file. Header lines count too: with a limit of 30 lines and a header of 24, a file takes 6
      // rows.
      if (file.lineCounter() >= file.lineLimit || file.currentSize() > file.sizeLimit) {
        file.closeFile();
        file.openFile(false);
        file.rowCounter = 0;
      }
      if (file.lineCounter() == 0) {
        // The point count is given as 0 because rows of later chunks and calls can still follow
        // under this header.
        file.writeHeader(*chunk->header, 0);
      }
      // 0 stands for "not set yet". The value is not reset when a new file begins, so the time
      // column runs on across files.
      if (file.firstTimestamp == 0) {
        file.firstTimestamp = sample.timestamp;
      }
      ZViewRowValues row = impedanceRow(sample);
      row.counter = file.rowCounter;
      // The unsigned difference is read as signed, so a sample 5 ticks before the first gives -5
      // and not a huge number. With a first timestamp of 1000, a sample at 1600 and a time base of
      // 0.001, the time is 0.6.
      row.timeSec =
          static_cast<double>(static_cast<std::int64_t>(sample.timestamp - file.firstTimestamp)) *
          file.timeBase;
      file.writeRow(row, false);
    }
  }
}

void WriteNodeToZView::visit(qvData<CoreSweeperWave>& node) {
  ZViewFile& file = *file_;
  file.timeBase = node.timeBase();
  file.ensureDirectory();
  const double nan = std::nan("");
  for (const auto& chunk : node.chunks()) {
    if (chunk->samples.empty()) {
      continue;
    }
    file.openFile(false);
    for (CoreSweeperWave& wave : chunk->samples) {
      // Written for every wave without looking at the line counter, and the file limits are not
      // consulted in this method.
      file.writeHeader(*chunk->header, wave.samplecount);
      const auto& frequency = wave.doubleSignal("frequency");
      const auto& phase = wave.doubleSignal("phase");
      const auto& realz = wave.doubleSignal("realz");
      const auto& imagz = wave.doubleSignal("imagz");
      const auto& absz = wave.doubleSignal("absz");
      const auto& phasez = wave.doubleSignal("phasez");
      const auto& param0 = wave.doubleSignal("param0");
      const auto& param1 = wave.doubleSignal("param1");
      const auto& drive = wave.doubleSignal("drive");
      const auto& bias = wave.doubleSignal("bias");
      const auto& flags = wave.integerSignal("flags");
      const auto& next = wave.integerSignal("nexttimestamp");
      // Times count from the wave's own first timestamp, so its first row has time 0; a wave
      // without timestamps gets 0 in every row.
      const std::uint64_t start = at<std::uint64_t>(next, 0, 0);
      // The length of "frequency" sets the number of rows; longer signals are cut to it.
      for (std::size_t i = 0; i < frequency.size(); ++i) {
        ZViewRowValues row;
        row.frequency = frequency[i];
        row.phase = at(phase, i, nan);
        row.realz = at(realz, i, nan);
        row.imagz = at(imagz, i, nan);
        row.absz = at(absz, i, nan);
        row.phasez = at(phasez, i, nan);
        row.flags = at<std::uint64_t>(flags, i, 0);
        row.param0 = at(param0, i, nan);
        row.param1 = at(param1, i, nan);
        row.drive = at(drive, i, nan);
        row.bias = at(bias, i, nan);
        row.timestamp = at<std::uint64_t>(next, i, 0);
        row.counter = i;
        row.timeSec = static_cast<double>(static_cast<std::int64_t>(row.timestamp - start)) *
                      file.timeBase;
        file.writeRow(row, true);
      }
      file.updateSize();
    }
  }
}

ZViewSaver::ZViewSaver(std::string directory, std::string fileName, std::uint64_t fileIndex,
                       bool truncate, boost::filesystem::path templateFolder)
    : directory(std::move(directory)),
      fileIndex(fileIndex),
      fileName_(std::move(fileName)),
      truncate_(truncate),
      templateFolder_(std::move(templateFolder)) {}

std::uint64_t ZViewSaver::write(const NodeMap& nodes) {
  std::uint64_t largest = 0;
  for (const auto& [path, node] : nodes) {
    // operator[] inserts an empty pointer for a new path. If the constructor throws, the entry is
    // erased again, since savedBytes dereferences every pointer in the map.
    auto& file = files_[path];
    if (!file) {
      try {
        file = std::make_shared<ZViewFile>(path, directory, fileName_, templateFolder_);
      } catch (...) {
        files_.erase(path);
        throw;
      }
      // Applied once, when the file object is made; the file index and the directory below are
      // passed on at every write, so a saver moved to another folder takes its existing files
      // along.
      file->setTruncate(truncate_);
      file->lineLimit = lineLimit_;
      file->sizeLimit = sizeLimit_;
    }
    file->setFileIndex(fileIndex);
    WriteNodeToZView(directory, file).write(*node);
    largest = std::max(largest, node->chunkCount());
  }
  return largest;
}

std::uint64_t ZViewSaver::savedBytes() const {
  std::uint64_t total = 0;
  for (const auto& [path, file] : files_) {
    total += file->totalBytes();
  }
  return total;
}

void ZViewSaver::setFileLimits(std::uint64_t lineLimit, std::uint64_t sizeLimit) {
  lineLimit_ = lineLimit;
  sizeLimit_ = sizeLimit;
}

}  // namespace qvn
