#include <algorithm>
#include <complex>
#include <memory>
#include <type_traits>

#include "save/mat/mat_chunk_pieces.hpp"
#include "save/mat/mat_layouts.hpp"

namespace qvn {
namespace {

template <class>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};

// One column of a record field, gathered block by block in grid order.
template <class R>
class ColumnBuffer {
 public:
  virtual ~ColumnBuffer() = default;
  // Appends the field of the samples at grid positions [first, last); `order`
  // maps positions to samples, an empty one is the identity.
  virtual void gather(const std::vector<R>& samples, const std::vector<std::size_t>& order,
                      std::size_t first, std::size_t last) = 0;
  virtual MATElement finish(const MATGridShape& grid) = 0;
};

template <class R>
struct Column {
  const char* name;
  std::unique_ptr<ColumnBuffer<R>> (*make)(std::size_t samples);
};

template <auto member>
class FieldColumn : public ColumnBuffer<typename MemberOf<decltype(member)>::Record> {
  using R = typename MemberOf<decltype(member)>::Record;
  using V = typename MemberOf<decltype(member)>::Value;
  static constexpr bool isComplex = std::is_same_v<V, std::complex<double>>;
  using Stored = std::conditional_t<isComplex, double, V>;

 public:
  explicit FieldColumn(std::size_t samples) {
    values_.reserve(samples);
    prefaultBuffer(values_.data(), samples * sizeof(Stored));
    if constexpr (isComplex) {
      imag_.reserve(samples);
      prefaultBuffer(imag_.data(), samples * sizeof(Stored));
    }
  }

  void gather(const std::vector<R>& samples, const std::vector<std::size_t>& order,
              std::size_t first, std::size_t last) override {
    for (std::size_t p = first; p < last; ++p) {
      const V& v = samples[order.empty() ? p : order[p]].*member;
      if constexpr (isComplex) {
        values_.push_back(v.real());
        imag_.push_back(v.imag());
      } else {
        values_.push_back(v);
      }
    }
  }

  MATElement finish(const MATGridShape& grid) override {
    if constexpr (isComplex) {
      return complexToMAT(grid.rows, grid.cols, std::move(values_), std::move(imag_));
    } else {
      return matrixToMAT(grid.rows, grid.cols, std::move(values_));
    }
  }

 private:
  std::vector<Stored> values_;
  std::vector<Stored> imag_;
};

template <auto member>
std::unique_ptr<ColumnBuffer<typename MemberOf<decltype(member)>::Record>> column(
    std::size_t samples) {
  return std::make_unique<FieldColumn<member>>(samples);
}

// Sample r * cols + c stands at row r, column c, and MAT arrays are stored
// column by column: the sample of each grid position, or none for a row.
std::vector<std::size_t> gridOrder(const MATGridShape& grid) {
  std::vector<std::size_t> order;
  if (grid.rows > 1) {
    order.reserve(grid.rows * grid.cols);
    for (std::uint64_t c = 0; c < grid.cols; ++c) {
      for (std::uint64_t r = 0; r < grid.rows; ++r) {
        order.push_back(r * grid.cols + c);
      }
    }
  }
  return order;
}

enum class Shape { grid, row };

// "header", one array per column, and "time" where the layout has it.
template <class R>
MATElement columnStruct(const qvDataChunk<R>& chunk, Shape shape, const std::vector<Column<R>>& columns,
                        bool withTime) {
  const std::uint64_t n = chunk.samples.size();
  const MATGridShape grid = shape == Shape::grid ? gridShape(n, chunk.header.get()) : MATGridShape{1, n};
  std::vector<std::string> names{"header"};
  for (const Column<R>& c : columns) {
    names.emplace_back(c.name);
  }
  if (withTime) {
    names.emplace_back("time");
  }
  auto s = std::make_shared<MATStruct>("", 1, 1, std::move(names));
  s->setField(0, 0, 0, headerToMAT(chunk.header.get()));
  // Block by block, so that the records are read from memory once for all
  // columns.
  constexpr std::size_t block = 4096;
  std::vector<std::unique_ptr<ColumnBuffer<R>>> buffers;
  for (const Column<R>& c : columns) {
    buffers.push_back(c.make(n));
  }
  const std::vector<std::size_t> order = gridOrder(grid);
  for (std::size_t first = 0; first < n; first += block) {
    const std::size_t last = std::min<std::size_t>(n, first + block);
    for (const auto& buffer : buffers) {
      buffer->gather(chunk.samples, order, first, last);
    }
  }
  for (std::size_t k = 0; k < buffers.size(); ++k) {
    s->setField(0, 0, k + 1, buffers[k]->finish(grid));
  }
  if (withTime) {
    s->setField(0, 0, columns.size() + 1, chunkStatusToMAT(chunk));
  }
  return s;
}

#define QVN_COLUMN(name, R, field) \
  Column<R> { name, &column<&R::field> }

MATElement bytesToMAT(const std::string& bytes) {
  return rowToMAT(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

MATElement chunkToMAT(const qvDataChunk<CoreDemodSample>& chunk, bool) {
  using R = CoreDemodSample;
  static const std::vector<Column<R>> columns{
      QVN_COLUMN("timestamp", R, timestamp), QVN_COLUMN("x", R, x),
      QVN_COLUMN("y", R, y),                 QVN_COLUMN("frequency", R, frequency),
      QVN_COLUMN("phase", R, phase),         QVN_COLUMN("bits", R, dio),
      QVN_COLUMN("auxin0", R, auxin0),       QVN_COLUMN("auxin1", R, auxin1)};
  return columnStruct(chunk, Shape::grid, columns, true);
}

MATElement chunkToMAT(const qvDataChunk<CoreImpedanceSample>& chunk, bool) {
  using R = CoreImpedanceSample;
  static const std::vector<Column<R>> columns{
      QVN_COLUMN("timestamp", R, timestamp), QVN_COLUMN("z", R, z),
      QVN_COLUMN("frequency", R, frequency), QVN_COLUMN("phase", R, phase),
      QVN_COLUMN("flags", R, flags),         QVN_COLUMN("param0", R, param0),
      QVN_COLUMN("param1", R, param1),       QVN_COLUMN("drive", R, drive),
      QVN_COLUMN("bias", R, bias)};
  return columnStruct(chunk, Shape::grid, columns, true);
}

MATElement chunkToMAT(const qvDataChunk<CoreAuxInSample>& chunk, bool) {
  using R = CoreAuxInSample;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("ch0", R, ch0), QVN_COLUMN("ch1", R, ch1)};
  return columnStruct(chunk, Shape::grid, columns, true);
}

MATElement chunkToMAT(const qvDataChunk<CoreDioSample>& chunk, bool) {
  using R = CoreDioSample;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("bits", R, dio)};
  return columnStruct(chunk, Shape::grid, columns, true);
}

MATElement chunkToMAT(const qvDataChunk<CoreDouble>& chunk, bool) {
  using R = CoreDouble;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("value", R, value)};
  return columnStruct(chunk, Shape::grid, columns, false);
}

MATElement chunkToMAT(const qvDataChunk<CoreInteger>& chunk, bool) {
  using R = CoreInteger;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("value", R, value)};
  return columnStruct(chunk, Shape::grid, columns, false);
}

MATElement chunkToMAT(const qvDataChunk<CoreComplex>& chunk, bool) {
  using R = CoreComplex;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("value", R, value)};
  return columnStruct(chunk, Shape::grid, columns, false);
}

MATElement chunkToMAT(const qvDataChunk<CoreCounterSample>& chunk, bool) {
  using R = CoreCounterSample;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("counter", R, counter),
                                              QVN_COLUMN("trigger", R, trigger)};
  return columnStruct(chunk, Shape::row, columns, false);
}

MATElement chunkToMAT(const qvDataChunk<CoreTriggerSample>& chunk, bool) {
  using R = CoreTriggerSample;
  static const std::vector<Column<R>> columns{
      QVN_COLUMN("timestamp", R, timestamp),         QVN_COLUMN("sampletick", R, sampletick),
      QVN_COLUMN("trigger", R, trigger),             QVN_COLUMN("missedtrigger", R, missedtriggers),
      QVN_COLUMN("awgtrigger", R, awgtrigger),       QVN_COLUMN("dio", R, dio),
      QVN_COLUMN("sequenceindex", R, sequenceindex)};
  return columnStruct(chunk, Shape::row, columns, false);
}

#undef QVN_COLUMN

MATElement chunkToMAT(const qvDataChunk<CoreAsyncReply>& chunk, bool) {
  using R = CoreAsyncReply;
  static const std::vector<RecordField<R>> fields{
      {"timestamp", [](const R& r) { return uint64ToMAT(r.timestamp); }},
      {"sampletimestamp", [](const R& r) { return uint64ToMAT(r.sampletimestamp); }},
      {"command", [](const R& r) { return uint32ToMAT(r.command); }},
      {"resultcode", [](const R& r) { return uint32ToMAT(static_cast<std::uint32_t>(r.resultcode)); }},
      {"tag", [](const R& r) { return uint32ToMAT(r.tag); }}};
  return recordsToMAT("asyncreply", chunk.samples, fields);
}

MATElement chunkToMAT(const qvDataChunk<CoreTreeChange>& chunk, bool) {
  using R = CoreTreeChange;
  static const std::vector<RecordField<R>> fields{
      {"action", [](const R& r) { return uint32ToMAT(r.action); }},
      {"name", [](const R& r) { return stringToMAT(r.name); }}};
  return recordsToMAT("treechange", chunk.samples, fields);
}

MATElement chunkToMAT(const qvDataChunk<CoreString>& chunk, bool) {
  const std::size_t n = chunk.samples.size();
  auto timestamps = std::make_shared<MATCell>("", 1, n);
  auto values = std::make_shared<MATCell>("", 1, n);
  for (std::size_t k = 0; k < n; ++k) {
    timestamps->setCell(k, uint64ToMAT(chunk.samples[k].timestamp));
    values->setCell(k, bytesToMAT(chunk.samples[k].value));
  }
  auto s = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"timestamp", "value"});
  s->setField(0, 0, 0, timestamps);
  s->setField(0, 0, 1, values);
  return s;
}

MATElement chunkToMAT(const qvDataChunk<std::string>& chunk, bool) {
  auto cell = std::make_shared<MATCell>("", 1, chunk.samples.size());
  for (std::size_t k = 0; k < chunk.samples.size(); ++k) {
    cell->setCell(k, bytesToMAT(chunk.samples[k]));
  }
  return cell;
}

}  // namespace qvn
