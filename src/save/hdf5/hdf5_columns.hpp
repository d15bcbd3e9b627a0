#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "nodedata/core_scope_wave.hpp"
#include "nodedata/value_types.hpp"
#include "nodedata/qv_data_chunk.hpp"
#include "nodedata/result_waves.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/scalar_records.hpp"
#include "save/hdf5/hdf5_file_creator.hpp"

// The column splits of the record types that HDF5 files hold: a chunk's
// fields of one element type T as named columns, one dataset each. Sample
// records give one value per sample; waves give one value per wave for
// scalar fields, four per wave for channel fields, and their samples or
// signals one wave after another, as appending the waves one by one would.
// Pairs of record and element type without a split give an empty map.

namespace qvn {

template <class T>
struct ElementTag {
  using type = T;
};

// Calls fn(ElementTag<T>{}) for the column element types in writing order.
template <class Fn>
void forEachColumnType(Fn&& fn) {
  fn(ElementTag<float>{});
  fn(ElementTag<double>{});
  fn(ElementTag<std::uint8_t>{});
  fn(ElementTag<std::uint16_t>{});
  fn(ElementTag<std::int16_t>{});
  fn(ElementTag<std::uint32_t>{});
  fn(ElementTag<std::uint64_t>{});
  fn(ElementTag<std::int32_t>{});
  fn(ElementTag<std::int64_t>{});
  fn(ElementTag<std::string>{});
}

// A run of sample records of one chunk.
template <class R>
struct SampleRange {
  const R* data;
  std::size_t size;
};
template <class R>
SampleRange<R> allSamples(const qvDataChunk<R>& chunk) {
  return {chunk.samples.data(), chunk.samples.size()};
}

// One column of a sample record type: the dataset name, the element type and
// the value of one record.
template <class T, class Get>
struct SampleField {
  using type = T;
  const char* name;
  Get get;
};
template <class T, class Get>
constexpr SampleField<T, Get> sampleField(const char* name, Get get) {
  return {name, get};
}

// SampleFields<R>::forEach(fn) calls fn(field) for every column of R.
template <class R>
struct SampleFields;

template <>
struct SampleFields<CoreDemodSample> {
  template <class Fn>
  static constexpr void forEach(Fn&& fn) {
    using S = CoreDemodSample;
    fn(sampleField<double>("x", [](const S& s) { return s.x; }));
    fn(sampleField<double>("y", [](const S& s) { return s.y; }));
    fn(sampleField<double>("frequency", [](const S& s) { return s.frequency; }));
    fn(sampleField<double>("phase", [](const S& s) { return s.phase; }));
    fn(sampleField<double>("auxin0", [](const S& s) { return s.auxin0; }));
    fn(sampleField<double>("auxin1", [](const S& s) { return s.auxin1; }));
    fn(sampleField<std::uint64_t>("timestamp", [](const S& s) { return s.timestamp; }));
    fn(sampleField<std::uint64_t>("dio", [](const S& s) -> std::uint64_t { return s.dio; }));
    fn(sampleField<std::uint64_t>("trigger", [](const S& s) -> std::uint64_t { return s.trigger; }));
  }
};

template <>
struct SampleFields<CoreImpedanceSample> {
  template <class Fn>
  static constexpr void forEach(Fn&& fn) {
    using S = CoreImpedanceSample;
    fn(sampleField<double>("realz", [](const S& s) { return s.z.real(); }));
    fn(sampleField<double>("imagz", [](const S& s) { return s.z.imag(); }));
    fn(sampleField<double>("frequency", [](const S& s) { return s.frequency; }));
    fn(sampleField<double>("phase", [](const S& s) { return s.phase; }));
    fn(sampleField<double>("param0", [](const S& s) { return s.param0; }));
    fn(sampleField<double>("param1", [](const S& s) { return s.param1; }));
    fn(sampleField<double>("drive", [](const S& s) { return s.drive; }));
    fn(sampleField<double>("bias", [](const S& s) { return s.bias; }));
    fn(sampleField<std::uint32_t>("flags", [](const S& s) { return s.flags; }));
    fn(sampleField<std::uint32_t>("trigger", [](const S& s) { return s.trigger; }));
    fn(sampleField<std::uint64_t>("timestamp", [](const S& s) { return s.timestamp; }));
  }
};

// CoreDouble, CoreInteger, CoreString: timestamp and value.
template <class R>
struct TimestampValueFields {
  template <class Fn>
  static constexpr void forEach(Fn&& fn) {
    fn(sampleField<std::uint64_t>("timestamp", [](const R& s) { return s.timestamp; }));
    fn(sampleField<decltype(R::value)>("value", [](const R& s) { return s.value; }));
  }
};
template <>
struct SampleFields<CoreDouble> : TimestampValueFields<CoreDouble> {};
template <>
struct SampleFields<CoreInteger> : TimestampValueFields<CoreInteger> {};
template <>
struct SampleFields<CoreString> : TimestampValueFields<CoreString> {};

// The columns of element type T of the records, as their SampleFields list
// them.
template <class T>
ColumnMap<T> makeDemodSampleColumns(SampleRange<CoreDemodSample> samples);
template <class T>
ColumnMap<T> makeImpedanceSampleColumns(SampleRange<CoreImpedanceSample> samples);
// CoreDouble and CoreInteger.
template <class T, class R>
ColumnMap<T> makeTimestampValueColumns(SampleRange<R> samples);
template <class T>
ColumnMap<T> makeStringColumns(SampleRange<CoreString> samples);

template <class T>
ColumnMap<T> makeDemodSampleColumns(const qvDataChunk<CoreDemodSample>& chunk) {
  return makeDemodSampleColumns<T>(allSamples(chunk));
}
template <class T>
ColumnMap<T> makeImpedanceSampleColumns(const qvDataChunk<CoreImpedanceSample>& chunk) {
  return makeImpedanceSampleColumns<T>(allSamples(chunk));
}
template <class T, class R>
ColumnMap<T> makeTimestampValueColumns(const qvDataChunk<R>& chunk) {
  return makeTimestampValueColumns<T, R>(allSamples(chunk));
}
template <class T>
ColumnMap<T> makeStringColumns(const qvDataChunk<CoreString>& chunk) {
  return makeStringColumns<T>(allSamples(chunk));
}
// The header fields of every wave, and "wave": the samples in their own type
// (int16, int32 or float). Waves of one chunk holding different sample types
// raise QVAPIException.
template <class T>
ColumnMap<T> makeScopeWaveColumns(const qvDataChunk<CoreScopeWave>& chunk);
// The header fields alone.
template <class T>
ColumnMap<T> makeScopeHeaderColumns(const qvDataChunk<CoreScopeWave>& chunk);

// The sample format that all waves share (-1: no waves); a mix raises
// QVAPIException.
int scopeSampleFormat(const std::vector<CoreScopeWave>& waves);
// The format code of samples of type T (-1: none).
template <class T>
constexpr int scopeFormatOf() {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return 0;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return 1;
  } else if constexpr (std::is_same_v<T, float>) {
    return 2;
  } else {
    return -1;
  }
}
template <class T>
const ScopeSamples<T>& scopeSamples(const CoreScopeWave& wave) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return wave.int16Samples;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return wave.int32Samples;
  } else {
    return wave.floatSamples;
  }
}
template <class T>
std::size_t scopeSampleCount(const std::vector<CoreScopeWave>& waves) {
  std::size_t count = 0;
  for (const CoreScopeWave& wave : waves) {
    count += scopeSamples<T>(wave).size();
  }
  return count;
}
// double: the double signals; uint64: the integer signals and "timestamp",
// one per wave (an integer signal of that name gives way to it).
template <class T>
ColumnMap<T> makeSweeperWaveColumns(const qvDataChunk<CoreSweeperWave>& chunk);

// What the HDF5 writer knows of a record type: whether it has columns, the
// "nodetype" name of its groups (empty: none) and its column split; records
// with one value per column and sample can also be split a run at a time.
template <class R>
struct ColumnLayout {
  static constexpr bool hasColumns = false;
  static constexpr const char* typeName = "";
};
template <>
struct ColumnLayout<CorePwaWave> {
  static constexpr bool hasColumns = false;
  static constexpr const char* typeName = "qvPwaWave";
};

#define QVN_HDF5_SAMPLE_LAYOUT(R, label, split)                          \
  template <>                                                            \
  struct ColumnLayout<R> {                                               \
    static constexpr bool hasColumns = true;                             \
    static constexpr bool splitsRuns = true;                             \
    static constexpr const char* typeName = label;                       \
    template <class T>                                                   \
    static ColumnMap<T> columns(SampleRange<R> samples) {                \
      return split;                                                      \
    }                                                                    \
    template <class T>                                                   \
    static ColumnMap<T> columns(const qvDataChunk<R>& chunk) {           \
      return columns<T>(allSamples(chunk));                              \
    }                                                                    \
  }
#define QVN_HDF5_WAVE_LAYOUT(R, label, split)                            \
  template <>                                                            \
  struct ColumnLayout<R> {                                               \
    static constexpr bool hasColumns = true;                             \
    static constexpr bool splitsRuns = false;                            \
    static constexpr const char* typeName = label;                       \
    template <class T>                                                   \
    static ColumnMap<T> columns(const qvDataChunk<R>& chunk) {           \
      return split;                                                      \
    }                                                                    \
  }
QVN_HDF5_SAMPLE_LAYOUT(CoreDemodSample, "CoreDemodSample", makeDemodSampleColumns<T>(samples));
QVN_HDF5_SAMPLE_LAYOUT(CoreImpedanceSample, "CoreImpedanceSample",
                       makeImpedanceSampleColumns<T>(samples));
QVN_HDF5_SAMPLE_LAYOUT(CoreDouble, "CoreDouble", (makeTimestampValueColumns<T, CoreDouble>(samples)));
QVN_HDF5_SAMPLE_LAYOUT(CoreInteger, "", (makeTimestampValueColumns<T, CoreInteger>(samples)));
QVN_HDF5_SAMPLE_LAYOUT(CoreString, "", makeStringColumns<T>(samples));
QVN_HDF5_WAVE_LAYOUT(CoreScopeWave, "qvScopeWave", makeScopeWaveColumns<T>(chunk));
QVN_HDF5_WAVE_LAYOUT(CoreSweeperWave, "CoreSweeperWave", makeSweeperWaveColumns<T>(chunk));
#undef QVN_HDF5_SAMPLE_LAYOUT
#undef QVN_HDF5_WAVE_LAYOUT

}  // namespace qvn
