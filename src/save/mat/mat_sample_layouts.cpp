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

template <class R>
using SharedRecords = std::shared_ptr<const std::vector<R>>;

template <class R>
struct Column {
  const char* name;
  MATElement (*make)(const SharedRecords<R>& records, const MATGridShape& grid);
};

// The column of one record field, read from the records while the file is
// written; it keeps them alive until then. Sample r * cols + c stands at row
// r, column c, and MAT arrays are stored column by column.
template <auto member>
class FieldColumn final
    : public MATGatheredArray<std::conditional_t<
          std::is_same_v<typename MemberOf<decltype(member)>::Value, std::complex<double>>, double,
          typename MemberOf<decltype(member)>::Value>> {
  using R = typename MemberOf<decltype(member)>::Record;
  using V = typename MemberOf<decltype(member)>::Value;
  static constexpr bool isComplex = std::is_same_v<V, std::complex<double>>;
  using Stored = std::conditional_t<isComplex, double, V>;

 public:
  FieldColumn(SharedRecords<R> records, const MATGridShape& grid)
      : records_(std::move(records)), rows_(grid.rows), cols_(grid.cols) {
    this->assign("", grid.rows, grid.cols, matClassOf<Stored>(), isComplex);
  }

 private:
  void gather(bool imag, std::size_t first, std::size_t count, Stored* out) const override {
    const R* samples = records_->data();
    if (rows_ <= 1) {
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = part(samples[first + i].*member, imag);
      }
      return;
    }
    std::size_t r = first % rows_;
    std::size_t c = first / rows_;
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = part(samples[r * cols_ + c].*member, imag);
      if (++r == rows_) {
        r = 0;
        ++c;
      }
    }
  }

  static Stored part(const V& value, bool imag) {
    if constexpr (isComplex) {
      return imag ? value.imag() : value.real();
    } else {
      return value;
    }
  }

  SharedRecords<R> records_;
  std::size_t rows_;
  std::size_t cols_;
};

template <auto member>
MATElement column(const SharedRecords<typename MemberOf<decltype(member)>::Record>& records,
                  const MATGridShape& grid) {
  return std::make_shared<FieldColumn<member>>(records, grid);
}

enum class Shape { grid, row };

// "header", one array per column, and "time" where the layout has it.
template <class R>
MATElement columnStruct(const std::shared_ptr<const qvDataChunk<R>>& chunk, Shape shape,
                        const std::vector<Column<R>>& columns, bool withTime) {
  const std::uint64_t n = chunk->samples.size();
  const MATGridShape grid =
      shape == Shape::grid ? gridShape(n, chunk->header.get()) : MATGridShape{1, n};
  std::vector<std::string> names{"header"};
  for (const Column<R>& c : columns) {
    names.emplace_back(c.name);
  }
  if (withTime) {
    names.emplace_back("time");
  }
  auto s = std::make_shared<MATStruct>("", 1, 1, std::move(names));
  s->setField(0, 0, 0, headerToMAT(chunk->header.get()));
  const SharedRecords<R> records(chunk, &chunk->samples);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    s->setField(0, 0, k + 1, columns[k].make(records, grid));
  }
  if (withTime) {
    s->setField(0, 0, columns.size() + 1, chunkStatusToMAT(*chunk));
  }
  return s;
}

#define QVN_COLUMN(name, R, field) \
  Column<R> { name, &column<&R::field> }

MATElement bytesToMAT(const std::string& bytes) {
  return rowToMAT(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDemodSample>>& chunk, bool) {
  using R = CoreDemodSample;
  static const std::vector<Column<R>> columns{
      QVN_COLUMN("timestamp", R, timestamp), QVN_COLUMN("x", R, x),
      QVN_COLUMN("y", R, y),                 QVN_COLUMN("frequency", R, frequency),
      QVN_COLUMN("phase", R, phase),         QVN_COLUMN("bits", R, dio),
      QVN_COLUMN("auxin0", R, auxin0),       QVN_COLUMN("auxin1", R, auxin1)};
  return columnStruct(chunk, Shape::grid, columns, true);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreImpedanceSample>>& chunk, bool) {
  using R = CoreImpedanceSample;
  static const std::vector<Column<R>> columns{
      QVN_COLUMN("timestamp", R, timestamp), QVN_COLUMN("z", R, z),
      QVN_COLUMN("frequency", R, frequency), QVN_COLUMN("phase", R, phase),
      QVN_COLUMN("flags", R, flags),         QVN_COLUMN("param0", R, param0),
      QVN_COLUMN("param1", R, param1),       QVN_COLUMN("drive", R, drive),
      QVN_COLUMN("bias", R, bias)};
  return columnStruct(chunk, Shape::grid, columns, true);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreAuxInSample>>& chunk, bool) {
  using R = CoreAuxInSample;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("ch0", R, ch0), QVN_COLUMN("ch1", R, ch1)};
  return columnStruct(chunk, Shape::grid, columns, true);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDioSample>>& chunk, bool) {
  using R = CoreDioSample;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("bits", R, dio)};
  return columnStruct(chunk, Shape::grid, columns, true);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDouble>>& chunk, bool) {
  using R = CoreDouble;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("value", R, value)};
  return columnStruct(chunk, Shape::grid, columns, false);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreInteger>>& chunk, bool) {
  using R = CoreInteger;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("value", R, value)};
  return columnStruct(chunk, Shape::grid, columns, false);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreComplex>>& chunk, bool) {
  using R = CoreComplex;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("value", R, value)};
  return columnStruct(chunk, Shape::grid, columns, false);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreCounterSample>>& chunk, bool) {
  using R = CoreCounterSample;
  static const std::vector<Column<R>> columns{QVN_COLUMN("timestamp", R, timestamp),
                                              QVN_COLUMN("counter", R, counter),
                                              QVN_COLUMN("trigger", R, trigger)};
  return columnStruct(chunk, Shape::row, columns, false);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreTriggerSample>>& chunk, bool) {
  using R = CoreTriggerSample;
  static const std::vector<Column<R>> columns{
      QVN_COLUMN("timestamp", R, timestamp),         QVN_COLUMN("sampletick", R, sampletick),
      QVN_COLUMN("trigger", R, trigger),             QVN_COLUMN("missedtrigger", R, missedtriggers),
      QVN_COLUMN("awgtrigger", R, awgtrigger),       QVN_COLUMN("dio", R, dio),
      QVN_COLUMN("sequenceindex", R, sequenceindex)};
  return columnStruct(chunk, Shape::row, columns, false);
}

#undef QVN_COLUMN

#define QVN_COPIED_CHUNK(R)                                                \
  MATElement chunkToMAT(const qvDataChunk<R>& chunk, bool timestamped) { \
    return chunkToMAT(std::make_shared<const qvDataChunk<R>>(chunk), timestamped); \
  }
QVN_COPIED_CHUNK(CoreDemodSample)
QVN_COPIED_CHUNK(CoreImpedanceSample)
QVN_COPIED_CHUNK(CoreAuxInSample)
QVN_COPIED_CHUNK(CoreDioSample)
QVN_COPIED_CHUNK(CoreDouble)
QVN_COPIED_CHUNK(CoreInteger)
QVN_COPIED_CHUNK(CoreComplex)
QVN_COPIED_CHUNK(CoreCounterSample)
QVN_COPIED_CHUNK(CoreTriggerSample)
#undef QVN_COPIED_CHUNK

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
