#include "save/mat/mat_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "foundation/exception.hpp"
#include "foundation/filesystem/directories.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/unicode.hpp"
#include "nodedata/natural_compare.hpp"
#include "nodedata/path_branch.hpp"
#include "save/base/save_naming.hpp"
#include "save/base/staging_buffer.hpp"
#include "save/mat/mat_chunk_pieces.hpp"
#include "save/mat/mat_file_header.hpp"
#include "save/mat/mat_matrices.hpp"
#include "save/mat/mat_visitor.hpp"

namespace qvn {
namespace {

constexpr std::size_t kLongestPath = 260;

// A buffered sink into a file descriptor that keeps the first failure's
// errno, which a standard file stream would not tell. Deferred runs of values
// are skipped and filled by finish().
class DescriptorSink : public MATDeferringSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd), buffer_(1 << 16) { resetBuffer(); }

  int error() const { return error_; }
  // Bytes of the file, deferred runs included.
  std::uint64_t size() const { return position_; }

  bool deferValues(const MATValueSource& source, bool imag, std::size_t count) override {
    const std::uint64_t bytes = count * source.valueBytes();
    if (bytes < buffer_.size()) {
      return false;
    }
    if (drain() && ::lseek(fd_, static_cast<off_t>(bytes), SEEK_CUR) < 0) {
      error_ = errno;
    }
    if (error_ == 0) {
      runs_.push_back({&source, imag, count, position_});
      position_ += bytes;
    }
    return true;
  }

  // Writes what is buffered and fills the deferred runs. Consecutive runs
  // (the columns of one chunk) are gathered together, so that their records
  // are read once, and written in large pieces, which the page cache takes
  // far more cheaply than small ones.
  bool finish() {
    if (!drain()) {
      return false;
    }
    allocateRuns();
    StagingBuffer staging;
    for (std::size_t begin = 0; begin < runs_.size() && error_ == 0;) {
      std::size_t end = begin;
      std::size_t bytes = 0;
      do {
        bytes += stagingBytes(runs_[end++]);
      } while (end < runs_.size() && bytes + stagingBytes(runs_[end]) <= kStagingBytes);
      fillRuns(begin, end, staging.reserve(bytes));
      begin = end;
    }
    return error_ == 0;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* data, std::streamsize n) override {
    if (n < static_cast<std::streamsize>(buffer_.size())) {
      return std::streambuf::xsputn(data, n);
    }
    return drain() && writeAll(data, static_cast<std::size_t>(n)) ? n : 0;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  // Positions gathered per run in turn (their records stay in cache) where
  // runs have no common gatherer, values per run and write, and the most
  // staging memory of one group of runs.
  static constexpr std::size_t kGatherBlock = 1 << 9;
  static constexpr std::size_t kWriteBlock = 1 << 17;
  static constexpr std::size_t kStagingBytes = 1 << 24;

  struct Run {
    const MATValueSource* source;
    bool imag;
    std::size_t count;
    std::uint64_t offset;
  };

  // Runs of equal length that one gatherer fills in one pass, one per slot.
  struct Gathered {
    const MATRecordGather* gather;
    std::size_t count;
    std::vector<char*> out;
  };

  // Has the file system allocate the blocks that runs fill alone, one call
  // per run, instead of booking every block as it is written. Failures are
  // left to the writes to report.
  void allocateRuns() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_blksize <= 0) {
      return;
    }
    const auto block = static_cast<std::uint64_t>(info.st_blksize);
    for (const Run& run : runs_) {
      const std::uint64_t begin = (run.offset + block - 1) / block * block;
      const std::uint64_t end = (run.offset + run.count * run.source->valueBytes()) / block * block;
      if (end > begin) {
        ::fallocate(fd_, 0, static_cast<off_t>(begin), static_cast<off_t>(end - begin));
      }
    }
  }

  // Whole cache lines per run, so that every run's values stay aligned.
  static std::size_t stagingBytes(const Run& run) {
    return (std::min(run.count, kWriteBlock) * run.source->valueBytes() + 63) / 64 * 64;
  }

  void fillRuns(std::size_t begin, std::size_t end, char* staging) {
    std::vector<char*> places;
    std::vector<Gathered> gathered;
    std::vector<std::size_t> alone;
    std::size_t longest = 0;
    char* place = staging;
    for (std::size_t k = begin; k < end; ++k) {
      const Run& run = runs_[k];
      places.push_back(place);
      place += stagingBytes(run);
      longest = std::max(longest, run.count);
      if (!addToGathered(gathered, run, places.back())) {
        alone.push_back(k);
      }
    }
    for (std::size_t first = 0; first < longest && error_ == 0; first += kWriteBlock) {
      const std::size_t last = std::min(longest, first + kWriteBlock);
      for (const Gathered& g : gathered) {
        if (first < g.count) {
          g.gather->gatherSlots(first, std::min(g.count, last) - first, g.out.data());
        }
      }
      for (std::size_t at = first; at < last; at += kGatherBlock) {
        for (const std::size_t k : alone) {
          const Run& run = runs_[k];
          if (at < run.count) {
            const std::size_t n = std::min({kGatherBlock, run.count - at, last - at});
            run.source->gatherValues(run.imag, at, n,
                                     places[k - begin] + (at - first) * run.source->valueBytes());
          }
        }
      }
      for (std::size_t k = begin; k < end && error_ == 0; ++k) {
        const Run& run = runs_[k];
        const std::size_t size = run.source->valueBytes();
        if (first < run.count) {
          const std::size_t n = std::min(kWriteBlock, run.count - first);
          writeAll(places[k - begin], n * size, static_cast<std::int64_t>(run.offset + first * size));
        }
      }
    }
  }

  // Gives the run's staging place to a gatherer of its records whose slot is
  // free (one matrix may stand in several places of a file); false for a run
  // without a gatherer.
  static bool addToGathered(std::vector<Gathered>& gathered, const Run& run, char* place) {
    const MATRecordGather* gather = run.source->recordGather();
    if (gather == nullptr) {
      return false;
    }
    const std::size_t slot = run.source->gatherSlot(run.imag);
    for (Gathered& g : gathered) {
      if (g.gather == gather && g.count == run.count && g.out[slot] == nullptr) {
        g.out[slot] = place;
        return true;
      }
    }
    gathered.push_back({gather, run.count, std::vector<char*>(gather->slots(), nullptr)});
    gathered.back().out[slot] = place;
    return true;
  }

  void resetBuffer() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  bool drain() {
    const bool ok = writeAll(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    resetBuffer();
    return ok;
  }

  // Writes at the file position, or at `at` when that is not negative (a
  // deferred run, which the file size already counts).
  bool writeAll(const char* data, std::size_t n, std::int64_t at = -1) {
    while (n > 0 && error_ == 0) {
      const ssize_t done = at < 0 ? ::write(fd_, data, n) : ::pwrite(fd_, data, n, at);
      if (done < 0 && errno != EINTR) {
        error_ = errno;
      } else if (done > 0) {
        data += done;
        n -= static_cast<std::size_t>(done);
        if (at < 0) {
          position_ += static_cast<std::uint64_t>(done);
        } else {
          at += done;
        }
      }
    }
    return error_ == 0;
  }

  int fd_;
  std::vector<char> buffer_;
  int error_ = 0;
  std::uint64_t position_ = 0;
  std::vector<Run> runs_;
};

std::string reason(int error) { return std::error_code(error, std::system_category()).message(); }

// Writes the header and the root (as variables, or as one variable when not
// top level) into a new file; returns its size. Any failure removes the file.
std::uint64_t writeMATFile(const std::string& path, const MATBase* root, bool topLevel) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    if (error == ENAMETOOLONG) {
      BOOST_THROW_EXCEPTION(QVAPIException("Too long path string '" + path + "'."));
    }
    BOOST_THROW_EXCEPTION(QVAPIException("Cannot create MAT file '" + path + "': " + reason(error)));
  }
  int error = 0;
  std::uint64_t size = 0;
  try {
    DescriptorSink sink(fd);
    std::ostream out(&sink);
    writeMATHeader(out);
    if (root != nullptr) {
      topLevel ? root->serializeTopLevel(out) : root->serialize(out);
    }
    out.flush();
    sink.finish();
    error = sink.error();
    size = sink.size();
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(path.c_str());
    BOOST_THROW_EXCEPTION(QVAPIException("Cannot write MAT file '" + path + "': " + reason(error)));
  }
  return size;
}

}  // namespace

MATFile::MATFile(std::string directory, std::string name, std::uint64_t directoryIndex,
                 std::uint64_t fileNumber)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      directoryIndex_(directoryIndex),
      fileNumber_(fileNumber) {}

std::string MATFile::folderPath() const {
  return directory_ + "/" + makeIndexedName(name_, directoryIndex_);
}

std::string MATFile::filePath() const {
  return folderPath() + "/" + makeSequenceFileName(name_, fileNumber_, "mat");
}

std::uint64_t MATFile::save(const NodeMap& data) {
  const MATElement root = buildRootElement(data);
  const auto* rootStruct = dynamic_cast<const MATStruct*>(root.get());
  const bool topLevel = rootStruct != nullptr && rootStruct->cols <= 1;
  if (root) {
    if (!topLevel) {
      root->updateName("root");
    }
    clearNestedNames(*root, topLevel ? 0 : 1);
    updateByteCounts(*root);
  }
  createDirectories(folderPath());
  const std::string path = filePath();
  // Counted in UTF-16 units: saved runs must open where paths are limited to
  // 260 of them.
  if (utf8ToUtf16Lenient(path).size() > kLongestPath) {
    BOOST_THROW_EXCEPTION(QVAPIException("Too long path string '" + path + "'."));
  }
  const std::uint64_t size = writeMATFile(path, root.get(), topLevel);
  bytesWritten_ += size;
  reportedBytes_ = bytesWritten_;
  ++fileNumber_;
  return 1;
}

void MATFile::setDirectoryIndex(std::uint64_t index) {
  if (index != directoryIndex_) {
    directoryIndex_ = index;
    fileNumber_ = 0;
    bytesWritten_ = 0;
  }
}

void MATFile::warn(std::string text) {
  logging::LogRecord(logging::warning) << text;
  warnings_.push_back(std::move(text));
}

MATElement MATFile::buildRootElement(const NodeMap& data) {
  warnings_.clear();
  leaves_.clear();
  if (data.empty()) {
    return nullptr;
  }
  std::vector<Branch> branches;
  for (const auto& [path, node] : data) {
    branches.push_back(pathToBranch(path, true, true));
    for (const BranchStep& step : branches.back()) {
      if (step.index >= maxCells) {
        BOOST_THROW_EXCEPTION(QVAPIException(
            "Index '" + std::to_string(step.index) + "' of path '" + path +
            "' is above the largest cell index of a MAT save (" + std::to_string(maxCells - 1) +
            ")."));
      }
    }
  }
  Tree root;
  auto branch = branches.begin();
  for (const auto& [path, node] : data) {
    MATVisitor visitor;
    if (node) {
      node->accept(visitor);
    } else {
      visitor.result = makeEmptyMatrix();
    }
    if (visitor.neverReceived) {
      warn("Node '" + path + "' is not saved: it never received a sample.");
    } else {
      if (!visitor.result) {
        warn("Node '" + path + "' is saved as an empty matrix: its vector type has no MAT layout.");
        visitor.result = makeEmptyMatrix();
      }
      Tree& leaf = root.follow(*branch);
      leaf.setValue(node);
      auto [entry, added] = leaves_.try_emplace(&leaf, visitor.result, path);
      if (!added) {
        warn("Node '" + entry->second.second + "' is not saved: node '" + path +
             "' has the same MAT name.");
        entry->second = {visitor.result, path};
      }
    }
    ++branch;
  }
  MATElement element = mattreeToElement(root);
  leaves_.clear();
  return element;
}

MATElement MATFile::mattreeToElement(Tree& node) {
  if ((node.flags() & Tree::kPlaceholder) != 0) {
    return makeEmptyMatrix();
  }
  const auto leaf = leaves_.find(&node);
  const Tree::Children fields = node.children();
  if (fields.empty()) {
    return leaf != leaves_.end() ? leaf->second.first : makeEmptyMatrix();
  }
  std::vector<std::string> names;
  std::uint64_t cols = 1;
  for (const auto& [name, count] : fields) {
    names.push_back(name);
    cols = std::max(cols, count);
  }
  // Data at a node that also has fields goes to a field "value" of its own.
  std::size_t valueField = names.size();
  if (leaf != leaves_.end()) {
    const auto at = std::lower_bound(names.begin(), names.end(), std::string("value"),
                                     [](const std::string& a, const std::string& b) {
                                       return naturalCompare(a, b) < 0;
                                     });
    if (at != names.end() && *at == "value") {
      warn("Node '" + leaf->second.second +
           "' is not saved: the paths below it have a field 'value' already.");
    } else {
      valueField = static_cast<std::size_t>(at - names.begin());
      names.insert(at, "value");
    }
  }
  auto s = std::make_shared<MATStruct>("", 1, cols, names);
  if (valueField < names.size()) {
    s->setField(0, 0, valueField, leaf->second.first);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t k = i < valueField ? i : i + 1;
    for (std::uint64_t j = 0; j < fields[i].second; ++j) {
      s->setField(0, j, k, mattreeToElement(node(fields[i].first, j)));
    }
  }
  return s;
}

void MATFile::clearNestedNames(MATBase& element, std::size_t depth) {
  for (const MATElement& child : element.children) {
    clearNestedNames(*child, depth + 1);
  }
  if (depth > 2) {
    element.updateName("");
  }
}

}  // namespace qvn
