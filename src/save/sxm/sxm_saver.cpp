/*
 * Turns the grid chunks of a node into SXM image files, with a forward and a backward image for
 * each channel. SxmSaver::save keeps its SxmFile objects between calls and lends one to a
 * WriteNodeToSxm, whose visit methods get the grid from fileGrid, fill file.channelData and then
 * call writeChunkFile. The channel data lives in the SxmFile until the next chunk replaces it, so
 * the images must be filled before the file is written. Scope waves take a path of their own,
 * because their values sit inside the waves instead of one record per sample.
 */
#include "save/sxm/sxm_saver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

// The channel values of one sample in file order, and its header writer.
template <class T>
struct SxmSample;

template <>
struct SxmSample<CoreDemodSample> {
  // Must equal the number of values in v: the caller's buffer is a std::array of this size, and
  // std::copy would run past its end if v grew alone. The position in v also picks the image pair,
  // so theta at index 4 lands in images 8 and 9.
  static constexpr std::size_t kChannels = 8;
  static void values(const CoreDemodSample& s, double* out) {
    const double v[] = {s.auxin0, s.auxin1, s.frequency, s.phase, s.theta(), s.r(), s.x, s.y};
    std::copy(std::begin(v), std::end(v), out);
  }
  static void writeHeader(SxmFile& file, const ChunkHeader& h) { file.writeDemodHeader(h); }
};

template <>
struct SxmSample<CoreImpedanceSample> {
  static constexpr std::size_t kChannels = 10;
  static void values(const CoreImpedanceSample& s, double* out) {
    const double re = s.z.real();
    const double im = s.z.imag();
    // atan2 takes both parts and so keeps the quadrant, giving an angle between -pi and pi. For z
    // = 3 + 4i the magnitude is 5 and the angle about 0.927.
    const double v[] = {s.frequency,        s.phase,  re,       im,      std::sqrt(re * re + im * im),
                        std::atan2(im, re), s.param0, s.param1, s.drive, s.bias};
    std::copy(std::begin(v), std::end(v), out);
  }
  static void writeHeader(SxmFile& file, const ChunkHeader& h) { file.writeImpedanceHeader(h); }
};

template <>
struct SxmSample<CoreDouble> {
  static constexpr std::size_t kChannels = 1;
  static void values(const CoreDouble& s, double* out) { out[0] = s.value; }
  static void writeHeader(SxmFile& file, const ChunkHeader& h) { file.writeValueHeader(h); }
};

// The images' shape: rows are halved for a bidirectional grid, whose even
// rows go forward and odd rows backward.
struct SxmGrid {
  // Members are initialised in the order of their declaration, so bidirectional must stay ahead of
  // rows, and columns and rows ahead of imageSize. Halving is an integer division that drops an
  // odd last row: 4 columns and 5 rows in both directions give 2 rows and images of 8 values.
  explicit SxmGrid(const ChunkHeader& header)
      : columns(header.gridcols),
        bidirectional(header.griddirection == 2),
        rows(bidirectional ? header.gridrows / 2 : header.gridrows),
        imageSize(columns * rows) {}

  std::uint64_t columns;
  bool bidirectional;
  std::uint64_t rows;
  std::uint64_t imageSize;
};

// The grid of a chunk that gets a file; none for a chunk without samples or
// without grid.
template <class Chunk>
std::optional<SxmGrid> fileGrid(const Chunk& chunk) {
  const ChunkHeader& header = *chunk.header;
  if (chunk.samples.empty() || header.gridcols == 0 || header.gridrows == 0) {
    return std::nullopt;
  }
  const SxmGrid grid(header);
  // The limit applies to one image, so a bidirectional grid may hold about twice as many values.
  // The exception leaves before this chunk's file is opened, when the files of earlier chunks are
  // already written.
  if (grid.imageSize > SxmFile::kMaxBlockValues) {
    BOOST_THROW_EXCEPTION(Exception(
        "Grid of '" + std::to_string(header.gridcols) + "' x '" +
        std::to_string(header.gridrows) + "' is too large for an SXM file (at most " +
        std::to_string(SxmFile::kMaxBlockValues) + " values per image)."));
  }
  return grid;
}

// Only reports; padding and cutting happen where the images are filled. The expected count covers
// both directions, so a bidirectional 4 x 6 grid with images of 12 values expects 24.
void warnValueCount(const SxmFile& file, const ChunkHeader& header, std::uint64_t count,
                    std::uint64_t expected) {
  if (count == expected) {
    return;
  }
  logging::LogRecord(logging::Severity::warning)
      << "SXM file '" << file.filePath("") << "': the chunk holds '" << count
      << "' values per channel where its grid of " << header.gridcols << " x " << header.gridrows
      << " takes " << expected << "; "
      << (count < expected ? "the missing values are written as NaN."
                           : "the surplus values are left out.");
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills the images from the values source(k, out) of the k-th of `count`
// records, NaN past the end. Forward rows are the even grid rows of a
// bidirectional grid and every row otherwise; backward rows are the odd
// rows, or every row mirrored.
template <std::size_t N, class Source>
void fillImages(SxmFile& file, const SxmGrid& grid, std::uint64_t count, Source source) {
  // Channel c has its forward image at 2 * c and its backward image at 2 * c + 1. The assignment
  // replaces whatever the previous chunk left, also when its grid or channel count differed.
  file.channelData.assign(2 * N, std::vector<std::uint32_t>(grid.imageSize));
  std::array<double, N> values{};
  // Puts record k at position p of the forward (0) or backward (1) image of every channel. k is
  // compared with count before source is called, because the sources index their container without
  // a check.
  const auto take = [&](std::uint64_t k, std::size_t image, std::uint64_t p) {
    if (k < count) {
      source(k, values.data());
    } else {
      values.fill(kNaN);
    }
    for (std::size_t c = 0; c < N; ++c) {
      file.channelData[2 * c + image][p] = sxmWord(values[c]);
    }
  };
  for (std::uint64_t p = 0; p < grid.imageSize; ++p) {
    if (!grid.bidirectional) {
      take(p, 0, p);
      continue;
    }
    // p runs through a half-height image while the records run through the full grid, so each
    // image row advances two grid rows. With 4 columns, p = 5 is row 1, column 1: forward is 1 * 2
    // * 4 + 1 = 9, in grid row 2, and the backward value is record 13, in grid row 3.
    const std::uint64_t forward = (p / grid.columns) * 2 * grid.columns + p % grid.columns;
    take(forward, 0, p);
    take(forward + grid.columns, 1, p);
  }
  // The loop filled only the forward images here, leaving the backward ones at zero. They must be
  // copied before the rows are reversed, or zeros would be reversed instead of the data.
  if (!grid.bidirectional) {
    for (std::size_t c = 0; c < N; ++c) {
      file.channelData[2 * c + 1] = file.channelData[2 * c];
    }
    file.reverseBackwardRows(grid.columns, grid.rows);
  }
}

// Opens the chunk's file, writes the header, the marker bytes and the images,
// and finishes the file.
template <class WriteHeader>
void writeChunkFile(SxmFile& file, WriteHeader writeHeader) {
  file.ensureDirectory();
  file.openFile(true);
  writeHeader();
  // The explicit length sends exactly these two bytes, without the zero that ends the literal.
  file.stream().write("\x1A\x04", 2);
  file.writeChannelData();
  file.closeFile();
  file.updateSize();
}

}  // namespace

WriteNodeToSxm::WriteNodeToSxm(std::string directory, std::shared_ptr<SxmFile> file)
    : directory_(std::move(directory)), file_(std::move(file)) {}

void WriteNodeToSxm::write(QvNode& node) {
  file_->setDirectory(directory_);
  writeAndClose(*file_, [&] { node.accept(*this); });
}

template <class T>
void WriteNodeToSxm::writeSamples(qvData<T>& node) {
  using Sample = SxmSample<T>;
  SxmFile& file = *file_;
  for (const auto& chunk : node.chunks()) {
    const auto found = fileGrid(*chunk);
    if (!found) {
      continue;
    }
    const SxmGrid& grid = *found;
    const ChunkHeader& header = *chunk->header;
    const auto& samples = chunk->samples;
    warnValueCount(file, header, samples.size(),
                   grid.bidirectional ? 2 * grid.imageSize : grid.imageSize);
    fillImages<Sample::kChannels>(file, grid, samples.size(), [&](std::uint64_t k, double* out) {
      Sample::values(samples[k], out);
    });
    writeChunkFile(file, [&] { Sample::writeHeader(file, header); });
  }
}

void WriteNodeToSxm::visitImpedanceSamples(qvData<CoreImpedanceSample>& node) {
  writeSamples(node);
}

void WriteNodeToSxm::visitDoubles(qvData<CoreDouble>& node) { writeSamples(node); }

void WriteNodeToSxm::visitDemodSamples(qvData<CoreDemodSample>& node) { writeSamples(node); }

// A bidirectional scope grid takes the first row of every wave forward and
// the rest of it backward; otherwise the waves follow one another.
void WriteNodeToSxm::visitScopeWaves(qvData<CoreScopeWave>& node) {
  SxmFile& file = *file_;
  for (const auto& chunk : node.chunks()) {
    const auto found = fileGrid(*chunk);
    if (!found) {
      continue;
    }
    const SxmGrid& grid = *found;
    const ChunkHeader& header = *chunk->header;
    std::vector<float> forward;
    std::vector<float> backward;
    for (const CoreScopeWave& wave : chunk->samples) {
      const auto& values = wave.floatSamples;
      // The minimum keeps the split inside a wave shorter than one row. With 100 columns, a wave
      // of 200 values gives 100 forward and 100 backward, one of 60 gives 60 and none. The pieces
      // are strung together without gaps, so image rows match waves when every wave brings one
      // full row per direction.
      const auto split = grid.bidirectional
                             ? static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(grid.columns, values.size()))
                             : static_cast<std::ptrdiff_t>(values.size());
      forward.insert(forward.end(), values.begin(), values.begin() + split);
      backward.insert(backward.end(), values.begin() + split, values.end());
    }
    if (!grid.bidirectional) {
      warnValueCount(file, header, forward.size(), grid.imageSize);
      fillImages<1>(file, grid, forward.size(),
                    [&](std::uint64_t k, double* out) { *out = forward[k]; });
    } else {
      warnValueCount(file, header, forward.size() + backward.size(), 2 * grid.imageSize);
      // fillImages expects forward and backward rows alternating in one sequence; here they are
      // already apart, so both images are filled directly by position.
      file.channelData.assign(2, std::vector<std::uint32_t>(grid.imageSize));
      for (std::uint64_t p = 0; p < grid.imageSize; ++p) {
        file.channelData[0][p] = sxmWord(p < forward.size() ? forward[p] : kNaN);
        file.channelData[1][p] = sxmWord(p < backward.size() ? backward[p] : kNaN);
      }
    }
    writeChunkFile(file, [&] { file.writeValueHeader(header); });
  }
}

SxmSaver::SxmSaver(std::string savePath, std::string fileName, std::uint64_t folderIndex,
                   std::uint64_t chunkOffset)
    : savePath_(std::move(savePath)),
      fileName_(std::move(fileName)),
      folderIndex_(folderIndex),
      chunkOffset_(chunkOffset) {}

std::uint64_t SxmSaver::save(const NodeMap& nodes) {
  std::uint64_t largest = 0;
  for (const auto& [path, node] : nodes) {
    std::string key = path;
    // The changed name, such as a_b_0 for a.b.0, serves both as the map key and as the name given
    // to the SxmFile.
    std::replace(key.begin(), key.end(), '.', '_');
    auto found = files_.find(key);
    if (found == files_.end()) {
      found = files_.emplace(key, std::make_shared<SxmFile>(key, savePath_, fileName_)).first;
    }
    const auto& file = found->second;
    // Set again for every node and call, because a kept SxmFile carries its state over from the
    // previous save.
    file->setFileIndex(folderIndex_);
    file->setFinishedFileCount(chunkOffset_);
    WriteNodeToSxm(savePath_, file).write(*node);
    largest = std::max(largest, node->chunkCount());
  }
  return largest;
}

}  // namespace qvn
