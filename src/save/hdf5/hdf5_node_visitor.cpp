#include "save/hdf5/hdf5_node_visitor.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "save/hdf5/hdf5_columns.hpp"
#include "save/hdf5/hdf5_headers.hpp"

namespace qvn {
namespace {

template <class R>
constexpr bool isWmbVector =
    std::is_same_v<R, WmbDemodulatorVectorData> || std::is_same_v<R, WmbScopeVectorData> ||
    std::is_same_v<R, WmbResultLoggerVectorData> || std::is_same_v<R, WmbWaveformVectorData>;

// The largest chunk length of an appendable dataset.
constexpr std::size_t kAppendRun = 100000;

template <class Field>
using FieldType = typename std::decay_t<Field>::type;

// Whether the columns of R can be gathered into raw memory.
template <class R>
constexpr bool gathersRuns() {
  bool numeric = true;
  SampleFields<R>::forEach(
      [&](const auto& field) { numeric = numeric && std::is_arithmetic_v<FieldType<decltype(field)>>; });
  return numeric;
}

// Bytes of one column of a run: a whole number of cache lines.
constexpr std::size_t slotBytes(std::size_t values, std::size_t size) {
  return (values * size + 63) / 64 * 64;
}

template <class R>
constexpr std::size_t fieldCount() {
  std::size_t count = 0;
  SampleFields<R>::forEach([&](const auto&) { ++count; });
  return count;
}

// Positions [from, to) of the columns of a run of samples, one slot of
// `length` values after another, in one pass over the records: each record is
// read from memory once.
template <class R>
void gatherRun(const R* samples, std::size_t from, std::size_t to, std::size_t length,
               char* slots) {
  std::array<char*, fieldCount<R>()> columns{};
  char* slot = slots;
  std::size_t f = 0;
  SampleFields<R>::forEach([&](const auto& field) {
    columns[f++] = slot;
    slot += slotBytes(length, sizeof(FieldType<decltype(field)>));
  });
  for (std::size_t i = from; i < to; ++i) {
    const R& sample = samples[i];
    std::size_t k = 0;
    SampleFields<R>::forEach([&](const auto& field) {
      using T = FieldType<decltype(field)>;
      stagingStore(reinterpret_cast<T*>(columns[k++]), i, static_cast<T>(field.get(sample)));
    });
  }
  // Cached lines would be pushed out by the run's records before the run is
  // written anyway.
  stagingStoresDone();
}

// A run: values [first, first + count) of every column.
struct Run {
  std::size_t first;
  std::size_t count;
};

// Samples gathered per claim when a helper thread shares the gathering.
constexpr std::size_t kGatherBlock = 8192;

// Gathers runs ahead of the writing thread on a helper thread, into the
// other half of a two-run buffer: the file takes one run while the next is
// gathered. The writing thread gathers what the helper has not claimed
// itself, so a helper that gets no processor (a busy machine) costs no wait
// beyond one block it is gathering.
template <class Gather>
class SharedGather {
 public:
  SharedGather(const std::vector<Run>& runs, std::size_t length, char* buffers, std::size_t half,
               Gather& gather)
      : runs_(runs),
        length_(length),
        buffers_(buffers),
        half_(half),
        gather_(gather),
        claims_(runs.size()) {
    for (Claims& claims : claims_) {
      claims.next.store(0, std::memory_order_relaxed);
      claims.done.store(0, std::memory_order_relaxed);
    }
    try {
      helper_ = std::thread([this] { help(); });
    } catch (const std::system_error&) {
      // Without a helper the writing thread gathers every block.
    }
  }
  SharedGather(const SharedGather&) = delete;
  SharedGather& operator=(const SharedGather&) = delete;
  ~SharedGather() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) {
      helper_.join();
    }
  }

  // Run r, gathered whole, in its half of the buffer.
  char* take(std::size_t r) {
    Claims& claims = claims_[r];
    claimBlocks(r);
    const std::size_t blocks = blockCount(r);
    if (claims.done.load(std::memory_order_acquire) != blocks) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return claims.done.load(std::memory_order_acquire) == blocks; });
    }
    return slots(r);
  }
  // Run r is in the file: its half of the buffer may take run r + 2.
  void written(std::size_t r) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      written_ = r + 1;
    }
    changed_.notify_all();
  }

 private:
  struct Claims {
    std::atomic<std::size_t> next;
    std::atomic<std::size_t> done;
  };

  std::size_t blockCount(std::size_t r) const {
    return (runs_[r].count + kGatherBlock - 1) / kGatherBlock;
  }
  char* slots(std::size_t r) const { return buffers_ + (r % 2) * half_; }

  void claimBlocks(std::size_t r) {
    Claims& claims = claims_[r];
    const std::size_t blocks = blockCount(r);
    const Run& run = runs_[r];
    for (std::size_t b; (b = claims.next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      const std::size_t from = b * kGatherBlock;
      gather_(run.first, from, std::min(run.count, from + kGatherBlock), length_, slots(r));
      if (claims.done.fetch_add(1, std::memory_order_release) + 1 == blocks) {
        // Taken under the lock, so that a waiting writer cannot miss it.
        { const std::lock_guard<std::mutex> lock(mutex_); }
        changed_.notify_all();
      }
    }
  }

  void help() {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || r < 2 || written_ + 1 >= r; });
        if (stop_) {
          return;
        }
      }
      claimBlocks(r);
    }
  }

  const std::vector<Run>& runs_;
  const std::size_t length_;
  char* const buffers_;
  const std::size_t half_;
  Gather& gather_;
  std::vector<Claims> claims_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t written_ = 0;
  bool stop_ = false;
  std::thread helper_;
};

template <class T>
hdf5::AppendTarget appendTarget(hid_t file, const std::string& path, hsize_t count) {
  return hdf5::linkExists(file, path) ? hdf5::AppendTarget::extend<T>(file, path, count)
                                      : hdf5::AppendTarget::create<T>(file, path, count);
}

// Appends `size` values to every target in runs that end on dataset chunk
// boundaries. columns(fn) calls fn(ElementTag<T>{}) per target, in order;
// gather(first, from, to, length, slots) puts values [first + from, first + to) of
// every column at positions [from, to) of a run's slots in the creator's run
// buffer, one slot of `length` values after another, from where they go to
// the file as whole chunks: the values are copied once on their way to the
// file. With `shared`, gather may be called for blocks of a run in any order
// and from a helper thread, which gathers the next run while the file takes
// one; else it is called once per run, in order, on the calling thread.
template <class Columns, class Gather>
void appendRuns(HDF5FileCreator& creator, std::vector<hdf5::AppendTarget>& targets,
                std::size_t size, Columns columns, Gather gather, bool shared) {
  if (size == 0) {
    return;
  }
  std::size_t rowBytes = 0;
  columns([&](auto tag) { rowBytes += sizeof(typename decltype(tag)::type); });
  const hsize_t chunk = targets.front().wholeChunkLength();
  const hsize_t piece = chunk == 0 || chunk > kAppendRun ? kAppendRun : chunk;
  const hsize_t start = targets.front().first();
  // Whole pieces, as many as fit a run of kAppendRun values or hold the values.
  const hsize_t pieces = (start % piece + size + piece - 1) / piece;
  const hsize_t length = piece * std::clamp<hsize_t>(kAppendRun / piece, 1, pieces);
  std::vector<Run> runs;
  for (std::size_t done = 0; done < size;) {
    const std::size_t count = std::min<hsize_t>(size - done, length - (start + done) % piece);
    runs.push_back({done, count});
    done += count;
  }
  shared = shared && runs.size() > 1 && std::thread::hardware_concurrency() > 1;
  const std::size_t half = slotBytes(length, rowBytes) + 64 * targets.size();
  char* const buffers = creator.runBuffer().reserve(shared ? 2 * half : half);
  // The chunks this save starts are allocated whole, one after another, at
  // the end of the file.
  hsize_t newBytes = 0;
  std::size_t t = 0;
  columns([&](auto tag) {
    const hdf5::AppendTarget& target = targets[t++];
    const hsize_t values = target.wholeChunkLength();
    if (values != 0) {
      const hsize_t chunks =
          (target.first() + size + values - 1) / values - (target.first() + values - 1) / values;
      newBytes += chunks * values * sizeof(typename decltype(tag)::type);
    }
  });
  hdf5::reserveFileSpace(creator.file(), newBytes);
  std::optional<SharedGather<Gather>> ahead;
  if (shared) {
    ahead.emplace(runs, length, buffers, half, gather);
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t done = runs[r].first;
    const std::size_t count = runs[r].count;
    char* slot = buffers;
    if (ahead) {
      slot = ahead->take(r);
    } else {
      gather(done, 0, count, length, buffers);
    }
    std::size_t f = 0;
    columns([&](auto tag) {
      using T = typename decltype(tag)::type;
      T* values = reinterpret_cast<T*>(slot);
      hdf5::AppendTarget& target = targets[f++];
      for (std::size_t from = 0; from < count;) {
        const hsize_t at = start + done + from;
        const std::size_t n = std::min<hsize_t>(count - from, piece - at % piece);
        target.writePiece(target.first() + done + from, values + from, n, length - from);
        from += n;
      }
      slot += slotBytes(length, sizeof(T));
    });
    if (ahead) {
      ahead->written(r);
    }
  }
}

// A streamed node's sample records, one dataset per field.
template <class R>
void appendSamples(HDF5FileCreator& creator, const std::string& group, SampleRange<R> samples) {
  const hid_t file = creator.file();
  hdf5::ensureGroup(file, group);
  std::vector<hdf5::AppendTarget> targets;
  SampleFields<R>::forEach([&](const auto& field) {
    targets.push_back(
        appendTarget<FieldType<decltype(field)>>(file, group + "/" + field.name, samples.size));
  });
  const auto columns = [](auto fn) {
    SampleFields<R>::forEach([&](const auto& field) { fn(ElementTag<FieldType<decltype(field)>>{}); });
  };
  // Reads the records alone: blocks may be gathered on any thread.
  appendRuns(creator, targets, samples.size, columns,
             [&](std::size_t first, std::size_t from, std::size_t to, std::size_t length,
                 char* slots) { gatherRun(samples.data + first, from, to, length, slots); },
             true);
}

// The samples of a streamed node's scope shots, one shot after another.
template <class T>
void appendScopeSamples(HDF5FileCreator& creator, const std::string& group,
                        const std::vector<CoreScopeWave>& waves) {
  const std::size_t size = scopeSampleCount<T>(waves);
  std::vector<hdf5::AppendTarget> targets;
  targets.push_back(appendTarget<T>(creator.file(), group + "/wave", size));
  std::size_t wave = 0;
  std::size_t offset = 0;
  appendRuns(creator, targets, size, [](auto fn) { fn(ElementTag<T>{}); },
             [&](std::size_t, std::size_t, std::size_t count, std::size_t, char* slots) {
               T* out = reinterpret_cast<T*>(slots);
               while (count > 0) {
                 const ScopeSamples<T>& samples = scopeSamples<T>(waves[wave]);
                 const std::size_t n = std::min(count, samples.size() - offset);
                 std::copy_n(samples.data() + offset, n, out);
                 out += n;
                 count -= n;
                 offset += n;
                 if (offset == samples.size()) {
                   ++wave;
                   offset = 0;
                 }
               }
             },
             false);
}

// A streamed node's scope shots: the header fields through the column maps
// (a few values per shot), the samples in runs.
void appendScopeWaves(HDF5FileCreator& creator, const std::string& group,
                      const qvDataChunk<CoreScopeWave>& chunk) {
  const int format = scopeSampleFormat(chunk.samples);
  forEachColumnType([&](auto tag) {
    using T = typename decltype(tag)::type;
    creator.writeColumns(group, makeScopeHeaderColumns<T>(chunk), 1);
    if constexpr (scopeFormatOf<T>() >= 0) {
      if (format == scopeFormatOf<T>()) {
        appendScopeSamples<T>(creator, group, chunk.samples);
      }
    }
  });
}

}  // namespace

HDF5CoreNodeVisitor::HDF5CoreNodeVisitor(std::string nodePath,
                                         std::shared_ptr<HDF5FileCreator> creator)
    : nodePath(std::move(nodePath)), creator(std::move(creator)) {}

std::string HDF5CoreNodeVisitor::groupPath() const {
  char name[32];
  std::snprintf(name, sizeof name, "/%03llu",
                static_cast<unsigned long long>(creator->numberedGroups ? groupNumber : 0));
  return name + nodePath;
}

template <class R>
void HDF5CoreNodeVisitor::visitNode(qvData<R>& node) {
  if constexpr (!ColumnLayout<R>::hasColumns) {
    unsaved = true;
  }
  // WMB vectors take part in no pass: no group, no chunk stamps.
  if constexpr (isWmbVector<R>) {
    return;
  }
  if (collectPass) {
    std::vector<std::uint64_t>& keys = chunkKeys[nodePath];
    if (node.isMultiChunk()) {
      for (const auto& chunk : node.chunks()) {
        keys.push_back(chunk->header ? chunk->header->createdtimestamp : 0);
      }
    } else {
      keys.push_back(0);
    }
  } else {
    creator->singleChunk = !node.isMultiChunk();
    std::uint64_t k = passIndex;
    if (!creator->singleChunk) {
      const auto entry = chunkIndices.find(nodePath);
      if (entry == chunkIndices.end()) {
        return;
      }
      const auto at = std::find(entry->second.begin(), entry->second.end(), passIndex);
      if (at == entry->second.end()) {
        return;
      }
      k = static_cast<std::uint64_t>(at - entry->second.begin());
    }
    // A node holding fewer chunks than the pass needs has nothing in it.
    if (k >= node.chunks().size()) {
      return;
    }
    const qvDataChunk<R>& chunk = **std::next(node.chunks().begin(), static_cast<long>(k));
    const std::string group = groupPath();
    if constexpr (!ColumnLayout<R>::hasColumns) {
      // Its chunk keeps its place: an empty group with the chunk's header.
      if (!chunk.samples.empty()) {
        writeEmptyChunkGroup(node, chunk, group);
      }
    } else if (chunk.samples.empty()) {
      seedColumns(node, group);
    } else {
      writeChunk(node, chunk, group);
    }
  }
}

template <class R>
void HDF5CoreNodeVisitor::writeEmptyChunkGroup(const qvData<R>& node, const qvDataChunk<R>& chunk,
                                               const std::string& group) {
  hdf5::ensureGroup(creator->file(), group);
  if (!creator->singleChunk) {
    creator->writeChunkHeader(chunk.header, chunk, group);
  }
  creator->writeNodeTypeAttributes(group, ColumnLayout<R>::typeName, node.timeBase());
  creator->writeFileAttributes();
}

template <class R>
void HDF5CoreNodeVisitor::writeChunk(const qvData<R>& node, const qvDataChunk<R>& chunk,
                                     const std::string& group) {
  const std::uint64_t gridRows = chunk.header ? chunk.header->gridrows : 0;
  const std::uint64_t rows = gridRows == 0 ? 1 : gridRows;
  using Layout = ColumnLayout<R>;
  if constexpr (Layout::splitsRuns) {
    if constexpr (gathersRuns<R>()) {
      if (creator->singleChunk) {
        appendSamples(*creator, group, allSamples(chunk));
      }
    } else if (creator->singleChunk) {
      // Appended in runs of one dataset chunk: the first run fixes the same
      // chunk length as the whole column would, and no copy of a long chunk
      // is held whole.
      const SampleRange<R> all = allSamples(chunk);
      for (std::size_t first = 0; first < all.size; first += kAppendRun) {
        const SampleRange<R> run{all.data + first, std::min(kAppendRun, all.size - first)};
        forEachColumnType([&](auto tag) {
          using T = typename decltype(tag)::type;
          creator->writeColumns(group, Layout::template columns<T>(run), rows);
        });
      }
    }
  }
  if constexpr (std::is_same_v<R, CoreScopeWave>) {
    if (creator->singleChunk) {
      appendScopeWaves(*creator, group, chunk);
    }
  }
  if (!creator->singleChunk || (!Layout::splitsRuns && !std::is_same_v<R, CoreScopeWave>)) {
    forEachColumnType([&](auto tag) {
      using T = typename decltype(tag)::type;
      creator->writeColumns(group, Layout::template columns<T>(chunk), rows);
    });
  }
  if (!creator->singleChunk) {
    creator->writeChunkHeader(chunk.header, chunk, group);
  }
  if constexpr (std::is_same_v<R, CoreSweeperWave>) {
    std::vector<const CoreSweeperWave*> waves;
    for (const CoreSweeperWave& wave : chunk.samples) {
      waves.push_back(&wave);
    }
    hdf5::writeSweeperHeader(creator->file(), waves, group);
  }
  creator->writeNodeTypeAttributes(group, ColumnLayout<R>::typeName, node.timeBase());
  creator->writeFileAttributes();
}

// The timestamps travel with the first column set written, once per visit,
// so that in the append regime every dataset of the group grows alike.
template <class R>
void HDF5CoreNodeVisitor::seedColumns(const qvData<R>& node, const std::string& group) {
  const auto& chunks = node.chunks();
  const bool fromChunk = !chunks.empty() && !chunks.back()->samples.empty();
  const R& sample = fromChunk ? chunks.back()->samples.back() : node.lastSample();
  if (!fromChunk && sample.timestamp == 0) {
    neverReceived = true;
    return;
  }
  const qvDataChunk<R> prototype(sample);
  const hid_t file = creator->file();
  bool timestampsWritten = false;
  forEachColumnType([&](auto tag) {
    using T = typename decltype(tag)::type;
    const ColumnMap<T> columns = ColumnLayout<R>::template columns<T>(prototype);
    if (columns.empty() || hdf5::linkExists(file, group + "/" + columns.begin()->first)) {
      return;
    }
    if (columns.count("timestamp") != 0) {
      if (columns.size() > 1) {
        creator->writeColumns(group, columns, 1);
        timestampsWritten = true;
      }
      return;
    }
    creator->writeColumns(group, columns, 1);
    if (!timestampsWritten) {
      const auto stamps = ColumnLayout<R>::template columns<std::uint64_t>(prototype);
      if (!stamps.empty() && !hdf5::linkExists(file, group + "/" + stamps.begin()->first)) {
        creator->writeColumns(group, stamps, 1);
      }
      timestampsWritten = true;
    }
  });
}

#define QVN_HDF5_VISIT(T) \
  void HDF5CoreNodeVisitor::visit(qvData<T>& node) { visitNode(node); }
QVN_NODE_VALUE_TYPES(QVN_HDF5_VISIT)
#undef QVN_HDF5_VISIT

// A node without data has nothing to save and nothing to report.
void HDF5CoreNodeVisitor::visit(QvNodeNone&) {}

}  // namespace qvn
