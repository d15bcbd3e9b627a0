/*
 * Turns chunks of samples into MAT elements. For most record types columnStruct builds a 1 x 1
 * struct with the header and one FieldColumn per listed member. These columns copy no samples:
 * they share one RecordFields object that keeps the chunk alive, and values are fetched later,
 * either one column at a time through gather or several together through gatherSlots. Both ways
 * rely on the same slot numbering. Replies, tree changes, strings and plain integers are converted
 * at once instead.
 */
#include <algorithm>
#include <array>
#include <complex>
#include <memory>
#include <type_traits>

#include "save/base/staging_buffer.hpp"
#include "save/mat/mat_chunk_pieces.hpp"
#include "save/mat/mat_layouts.hpp"

namespace qvn {
namespace {

// Splits the type of a pointer to member into its record and its value type. The general template
// has no body, so passing anything else does not compile.
template <class>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};

template <auto member>
using RecordOf = typename MemberOf<decltype(member)>::Record;
// Takes the record type from the first member, so a layout needs at least one. The other members
// must belong to the same record, or reading them from it will not compile.
template <auto first, auto...>
struct FirstRecord {
  using Type = RecordOf<first>;
};
template <auto member>
using ValueOf = typename MemberOf<decltype(member)>::Value;
// Matches std::complex<double> exactly; a complex of another precision would not be split into two
// parts.
template <auto member>
constexpr bool isComplexField = std::is_same_v<ValueOf<member>, std::complex<double>>;
// The type a field's column holds: a complex field's parts are doubles.
template <auto member>
using StoredOf = std::conditional_t<isComplexField<member>, double, ValueOf<member>>;

template <class R>
using SharedRecords = std::shared_ptr<const std::vector<R>>;

// Real values ignore the flag. For std::complex<double> the plain overload below is preferred over
// this template.
template <class V>
V partOf(const V& value, bool) {
  return value;
}
inline double partOf(const std::complex<double>& value, bool imag) {
  return imag ? value.imag() : value.real();
}

// The records of one chunk laid out as a grid: sample r * cols + c stands at
// row r, column c, and MAT arrays are stored column by column.
template <class R>
class RecordColumns : public MATRecordGather {
 public:
  RecordColumns(SharedRecords<R> records, const MATGridShape& grid)
      : records_(std::move(records)), rows_(grid.rows), cols_(grid.cols) {}

  // Calls f(record, i) for the records at positions first + i, i < count.
  template <class F>
  void forEach(std::size_t first, std::size_t count, F&& f) const {
    const R* samples = records_->data();
    // With a single row the grid order is the sample order. This branch also keeps zero rows away
    // from the division below.
    if (rows_ <= 1) {
      for (std::size_t i = 0; i < count; ++i) {
        f(samples[first + i], i);
      }
      return;
    }
    // Finds the grid place of the first position and walks down the columns from there. In a grid
    // of 2 rows and 3 columns, position 3 is row 1, column 1, hence sample 1 * 3 + 1 = 4; the next
    // positions give samples 2 and 5. Nothing is checked against the number of samples, so the
    // range must lie inside the grid.
    std::size_t r = first % rows_;
    std::size_t c = first / rows_;
    for (std::size_t i = 0; i < count; ++i) {
      f(samples[r * cols_ + c], i);
      // Stepping row and column along spares a division for each sample.
      if (++r == rows_) {
        r = 0;
        ++c;
      }
    }
  }

 private:
  SharedRecords<R> records_;
  std::size_t rows_;
  std::size_t cols_;
};

// All columns of a record type, gathered together: every record is read
// once, while the column values go to their outputs.
template <auto... members>
class RecordFields final : public RecordColumns<typename FirstRecord<members...>::Type> {
  using R = typename FirstRecord<members...>::Type;

 public:
  using RecordColumns<R>::RecordColumns;

  // A complex field takes two slots, one for each part, so three fields of which one is complex
  // make 4.
  std::size_t slots() const override { return ((isComplexField<members> ? 2 : 1) + ...); }

  // `out` holds one pointer per slot, and a null pointer means that the slot is not wanted. The
  // fold runs from left to right, so slots are numbered in member order, just as columnStruct
  // hands them out.
  void gatherSlots(std::size_t first, std::size_t count, char* const* out) const override {
    this->forEach(first, count, [out](const R& record, std::size_t i) {
      std::size_t slot = 0;
      (store<members>(record, out, slot, i), ...);
    });
    // Comes once, after the last stagingStore of the call, and not once per record.
    stagingStoresDone();
  }

 private:
  // Writes one field of record i and moves `slot` past it. The output must be a buffer of the
  // field's stored type, since the cast is unchecked.
  template <auto member>
  static void store(const R& record, char* const* out, std::size_t& slot, std::size_t i) {
    const auto& value = record.*member;
    using Stored = StoredOf<member>;
    if (out[slot] != nullptr) {
      stagingStore(reinterpret_cast<Stored*>(out[slot]), i, partOf(value, false));
    }
    // Advances even when the output is null; otherwise the later fields would land in the wrong
    // slots.
    ++slot;
    if constexpr (isComplexField<member>) {
      if (out[slot] != nullptr) {
        stagingStore(reinterpret_cast<Stored*>(out[slot]), i, partOf(value, true));
      }
      ++slot;
    }
  }
};

// The column of one record field, read from the records while the file is
// written; it keeps them alive until then.
template <auto member>
class FieldColumn final : public MATGatheredArray<StoredOf<member>> {
  using R = RecordOf<member>;

 public:
  FieldColumn(std::shared_ptr<const RecordColumns<R>> records, const MATGridShape& grid,
              std::size_t slot)
      : records_(std::move(records)), slot_(slot) {
    // Sets the dimensions and class without touching the samples. A complex field is declared with
    // the class of its double parts plus the complex mark.
    this->assign("", grid.rows, grid.cols, matClassOf<StoredOf<member>>(), isComplexField<member>);
  }

  // The pointer is not owning and is the same for the columns of one struct, as columnStruct gives
  // them the same records object.
  const MATRecordGather* recordGather() const override { return records_.get(); }
  // The imaginary part sits right after the real one, matching the order in which
  // RecordFields::store writes them.
  std::size_t gatherSlot(bool imag) const override { return slot_ + (imag ? 1 : 0); }

 private:
  // The way to fetch this column alone: it passes over the records once for each part, where
  // gatherSlots serves several columns in one pass.
  void gather(bool imag, std::size_t first, std::size_t count, StoredOf<member>* out) const override {
    records_->forEach(first, count, [out, imag](const R& record, std::size_t i) {
      out[i] = partOf(record.*member, imag);
    });
  }

  std::shared_ptr<const RecordColumns<R>> records_;
  std::size_t slot_;
};

// With `grid` the chunk header takes part in choosing the dimensions; `row` is always 1 x n.
enum class Shape { grid, row };

// "header", one array per field (named in `names`), and "time" where the
// layout has it.
template <auto... members>
MATElement columnStruct(const std::shared_ptr<const qvDataChunk<typename FirstRecord<members...>::Type>>& chunk,
                        Shape shape, const std::array<const char*, sizeof...(members)>& names,
                        bool withTime) {
  const std::uint64_t n = chunk->samples.size();
  const MATGridShape grid =
      shape == Shape::grid ? gridShape(n, chunk->header.get()) : MATGridShape{1, n};
  std::vector<std::string> fieldNames{"header"};
  // Names and members are paired by position. A list with too few names would still compile and
  // leave null pointers at its end, so both lists must be changed together.
  fieldNames.insert(fieldNames.end(), names.begin(), names.end());
  if (withTime) {
    fieldNames.emplace_back("time");
  }
  auto s = std::make_shared<MATStruct>("", 1, 1, std::move(fieldNames));
  s->setField(0, 0, 0, headerToMAT(chunk->header.get()));
  // The pointer refers to the sample vector but shares ownership of the whole chunk, so the
  // samples live as long as a column still needs them.
  const auto records = std::make_shared<const RecordFields<members...>>(
      SharedRecords<typename FirstRecord<members...>::Type>(chunk, &chunk->samples), grid);
  // Field 0 is the header, so members start at 1. Slots are counted apart because a complex member
  // is one struct field but two slots: a real, a complex and a real member get fields 1, 2 and 3,
  // but slots 0, 1 and 3.
  std::size_t field = 1;
  std::size_t slot = 0;
  const auto add = [&](MATElement column, std::size_t slots) {
    s->setField(0, 0, field++, std::move(column));
    slot += slots;
  };
  (add(std::make_shared<FieldColumn<members>>(records, grid, slot), isComplexField<members> ? 2 : 1),
   ...);
  // After the members `field` stands at the last name, which is "time".
  if (withTime) {
    s->setField(0, 0, field, chunkStatusToMAT(*chunk));
  }
  return s;
}

// Keeps the bytes as numbers of type uint8 without any character conversion, so content that is
// not text survives unchanged.
MATElement bytesToMAT(const std::string& bytes) {
  return rowToMAT(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDemodSample>>& chunk, bool) {
  using R = CoreDemodSample;
  // The member dio is stored under the name "bits".
  return columnStruct<&R::timestamp, &R::x, &R::y, &R::frequency, &R::phase, &R::dio, &R::auxin0,
                      &R::auxin1>(
      chunk, Shape::grid, {"timestamp", "x", "y", "frequency", "phase", "bits", "auxin0", "auxin1"},
      true);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreImpedanceSample>>& chunk, bool) {
  using R = CoreImpedanceSample;
  return columnStruct<&R::timestamp, &R::z, &R::frequency, &R::phase, &R::flags, &R::param0,
                      &R::param1, &R::drive, &R::bias>(
      chunk, Shape::grid,
      {"timestamp", "z", "frequency", "phase", "flags", "param0", "param1", "drive", "bias"}, true);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreAuxInSample>>& chunk, bool) {
  using R = CoreAuxInSample;
  return columnStruct<&R::timestamp, &R::ch0, &R::ch1>(chunk, Shape::grid,
                                                       {"timestamp", "ch0", "ch1"}, true);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDioSample>>& chunk, bool) {
  using R = CoreDioSample;
  return columnStruct<&R::timestamp, &R::dio>(chunk, Shape::grid, {"timestamp", "bits"}, true);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreDouble>>& chunk, bool) {
  using R = CoreDouble;
  return columnStruct<&R::timestamp, &R::value>(chunk, Shape::grid, {"timestamp", "value"}, false);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreInteger>>& chunk, bool) {
  using R = CoreInteger;
  return columnStruct<&R::timestamp, &R::value>(chunk, Shape::grid, {"timestamp", "value"}, false);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreComplex>>& chunk, bool) {
  using R = CoreComplex;
  return columnStruct<&R::timestamp, &R::value>(chunk, Shape::grid, {"timestamp", "value"}, false);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreCounterSample>>& chunk, bool) {
  using R = CoreCounterSample;
  // Counter samples form one row whatever the header says about a grid.
  return columnStruct<&R::timestamp, &R::counter, &R::trigger>(
      chunk, Shape::row, {"timestamp", "counter", "trigger"}, false);
}

MATElement chunkToMAT(const std::shared_ptr<const qvDataChunk<CoreTriggerSample>>& chunk, bool) {
  using R = CoreTriggerSample;
  // Here dio keeps its own name, while missedtriggers is stored as "missedtrigger".
  return columnStruct<&R::timestamp, &R::sampletick, &R::trigger, &R::missedtriggers,
                      &R::awgtrigger, &R::dio, &R::sequenceindex>(
      chunk, Shape::row,
      {"timestamp", "sampletick", "trigger", "missedtrigger", "awgtrigger", "dio", "sequenceindex"},
      false);
}

// The columns read their samples after this call has returned, when the caller's chunk may be
// gone. These overloads therefore copy the chunk into shared ownership; callers that already hold
// a shared pointer avoid the copy.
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
  // Built at the first call and reused by later ones, so the lambdas must not depend on a
  // particular chunk.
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
  // Strings differ in length and cannot form one matrix, so each goes into a cell of its own. Cell
  // k of both arrays belongs to sample k, and an empty chunk gives two cells of 1 x 0.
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
  // Plain strings have no timestamps, so the result is the bare cell and not a struct.
  auto cell = std::make_shared<MATCell>("", 1, chunk.samples.size());
  for (std::size_t k = 0; k < chunk.samples.size(); ++k) {
    cell->setCell(k, bytesToMAT(chunk.samples[k]));
  }
  return cell;
}

MATElement chunkToMAT(const qvDataChunk<std::uint64_t>& chunk, bool) {
  return rowToMAT(std::vector<std::uint64_t>(chunk.samples.begin(), chunk.samples.end()));
}

}  // namespace qvn
