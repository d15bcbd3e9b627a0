/*
 * Splits a chunk's records into named columns of one element type T. A split is called per element
 * type and returns just the columns of that type, so a record's full set of columns is the union
 * over the types. Sample records go through fieldColumns, which walks their SampleFields list;
 * scope and sweeper waves are gathered by helpers that append one wave after another to a column.
 * The bodies live here, so the instantiations at the end decide which element types callers can
 * link against.
 */
#include "save/hdf5/hdf5_columns.hpp"

#include <array>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

// The columns of element type T of a sample record type.
template <class T, class R>
ColumnMap<T> fieldColumns(SampleRange<R> samples) {
  ColumnMap<T> columns;
  SampleFields<R>::forEach([&](const auto& field) {
    // Fields of other types are dropped at compile time. For CoreImpedanceSample and T = uint32
    // only "flags" and "trigger" are left.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::type, T>) {
      // The lookup creates the entry before any sample is read, so an empty range still yields its
      // named columns, with length 0.
      std::vector<T>& column = columns[field.name];
      column.resize(samples.size);
      T* out = column.data();
      for (std::size_t i = 0; i < samples.size; ++i) {
        out[i] = field.get(samples.data[i]);
      }
    }
  });
  return columns;
}

// Gathers one scalar per wave, cast to T, in wave order. The column is created even when there are
// no waves.
template <class T, class R, class Get>
void perWave(ColumnMap<T>& columns, const char* name, const std::vector<R>& waves, Get get) {
  std::vector<T>& column = columns[name];
  for (const R& wave : waves) {
    column.push_back(static_cast<T>(get(wave)));
  }
}

// Lays the channel values of the waves end to end, without a separator. With four channels per
// wave, channel c of wave w is at index 4 * w + c: three waves give 12 values, which writeColumns
// can lay out as 3 x 4 when rows is 3.
template <class T, class Get>
void perChannel(ColumnMap<T>& columns, const char* name, const std::vector<CoreScopeWave>& waves,
                Get get) {
  std::vector<T>& column = columns[name];
  for (const CoreScopeWave& wave : waves) {
    for (const auto value : get(wave)) {
      column.push_back(value);
    }
  }
}

// Indexed by sample format code without a range check. The order has to match scopeFormatOf: 0
// int16, 1 int32, 2 float.
const char* const kSampleTypeNames[] = {"int16", "int32", "float", "invalid"};

// Appends each signal to the column of its name. Wave boundaries are not kept: a signal with 3
// values in one wave and 2 in the next gives a column of 5. A wave lacking a signal adds nothing,
// so columns can differ in length.
template <class T, class Map>
void appendSignals(ColumnMap<T>& columns, const Map& signals) {
  for (const auto& [name, values] : signals) {
    std::vector<T>& column = columns[name];
    column.insert(column.end(), values.begin(), values.end());
  }
}

}  // namespace

// Compares each wave with the one before it, which is enough because the first difference raises.
// Formats 0, 0, 2 raise at the third wave with 'int16' and 'float' in the message.
int scopeSampleFormat(const std::vector<CoreScopeWave>& waves) {
  int type = -1;
  for (const CoreScopeWave& wave : waves) {
    const int own = wave.sampleFormat();
    if (type >= 0 && own != type) {
      BOOST_THROW_EXCEPTION(QVAPIException(std::string("Scope shots of one chunk hold '") +
                                           kSampleTypeNames[type] + "' and '" +
                                           kSampleTypeNames[own] + "' samples."));
    }
    type = own;
  }
  return type;
}

// The x to auxin1 fields come out for T = double. "dio" and "trigger" are widened by their getters
// and so come out with "timestamp" for T = uint64; other types give an empty map.
template <class T>
ColumnMap<T> makeDemodSampleColumns(SampleRange<CoreDemodSample> samples) {
  return fieldColumns<T>(samples);
}

// Unlike in the demod split, "trigger" is a uint32 column here, next to "flags"; "timestamp" alone
// is uint64.
template <class T>
ColumnMap<T> makeImpedanceSampleColumns(SampleRange<CoreImpedanceSample> samples) {
  return fieldColumns<T>(samples);
}

// "timestamp" is found at T = uint64, "value" at whatever type the record declares for its value
// member.
template <class T, class R>
ColumnMap<T> makeTimestampValueColumns(SampleRange<R> samples) {
  return fieldColumns<T>(samples);
}

template <class T>
ColumnMap<T> makeStringColumns(SampleRange<CoreString> samples) {
  return fieldColumns<T>(samples);
}

// One branch is compiled per T, so a field's place in this chain fixes its dataset's element type.
// Moving a field to another branch changes the type in the file. int16, int32 and the other types
// not listed give an empty map.
template <class T>
ColumnMap<T> makeScopeHeaderColumns(const qvDataChunk<CoreScopeWave>& chunk) {
  using W = CoreScopeWave;
  const std::vector<W>& waves = chunk.samples;
  ColumnMap<T> columns;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    perWave(columns, "timestamp", waves, [](const W& w) { return w.timestamp; });
    perWave(columns, "firstsampletimestamp", waves, [](const W& w) { return w.firstsampletimestamp; });
    perWave(columns, "triggertimestamp", waves, [](const W& w) { return w.triggertimestamp; });
    perWave(columns, "totalsamples", waves, [](const W& w) { return w.totalsamples; });
  } else if constexpr (std::is_same_v<T, double>) {
    perWave(columns, "dt", waves, [](const W& w) { return w.dt; });
    perWave(columns, "centerfrequency", waves, [](const W& w) { return w.centerfrequency; });
    perChannel(columns, "channeloffset", waves, [](const W& w) { return w.channeloffset; });
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    perWave(columns, "enabledchannels", waves, [](const W& w) { return w.enabledchannels; });
    perWave(columns, "sequencenumber", waves, [](const W& w) { return w.sequencenumber; });
    perWave(columns, "segmentnumber", waves, [](const W& w) { return w.segmentnumber; });
    perWave(columns, "totalsegments", waves, [](const W& w) { return w.totalsegments; });
    perWave(columns, "blocknumber", waves, [](const W& w) { return w.blocknumber; });
    perWave(columns, "samplecount", waves, [](const W& w) { return w.samplecount; });
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    perChannel(columns, "channelenable", waves, [](const W& w) { return w.channelenable; });
    perChannel(columns, "channelinput", waves, [](const W& w) { return w.channelinput; });
    perChannel(columns, "channelbwlimit", waves, [](const W& w) { return w.channelbwlimit; });
    perChannel(columns, "channelmath", waves, [](const W& w) { return w.channelmath; });
    perWave(columns, "triggerenable", waves, [](const W& w) { return w.triggerenable; });
    perWave(columns, "triggerinput", waves, [](const W& w) { return w.triggerinput; });
    perWave(columns, "datatransfermode", waves, [](const W& w) { return w.datatransfermode; });
    perWave(columns, "blockmarker", waves, [](const W& w) { return w.blockmarker; });
    perWave(columns, "flags", waves, [](const W& w) { return w.flags; });
    perWave(columns, "sampleformat", waves, [](const W& w) { return w.sampleformat; });
  }
  // For float the header holds this one column; makeScopeWaveColumns then adds the float samples
  // to the same map.
  if constexpr (std::is_same_v<T, float>) {
    perChannel(columns, "channelscaling", waves, [](const W& w) { return w.channelscaling; });
  }
  return columns;
}

// Adds "wave" to the header columns for the one T that matches the chunk's sample format. A chunk
// of float waves gives "channelscaling" and "wave" for T = float, and an empty map for T = int16.
template <class T>
ColumnMap<T> makeScopeWaveColumns(const qvDataChunk<CoreScopeWave>& chunk) {
  ColumnMap<T> columns = makeScopeHeaderColumns<T>(chunk);
  const std::vector<CoreScopeWave>& waves = chunk.samples;
  // Has to be decided at compile time: scopeSamples has sample vectors for int16, int32 and float
  // only, so the body would not compile for other types.
  if constexpr (scopeFormatOf<T>() >= 0) {
    // The format check raises on mixed waves before any samples are copied. Without waves there is
    // no "wave" column, though the header columns exist with length 0.
    if (!waves.empty() && scopeSampleFormat(waves) == scopeFormatOf<T>()) {
      std::vector<T>& column = columns["wave"];
      // Reserving the total over all waves first spares the appends below from reallocating a
      // large column.
      column.reserve(scopeSampleCount<T>(waves));
      for (const CoreScopeWave& wave : waves) {
        const auto& samples = scopeSamples<T>(wave);
        column.insert(column.end(), samples.begin(), samples.end());
      }
    }
  }
  return columns;
}

// Only double and uint64 yield columns; a chunk without waves gives an empty map, since names come
// from the waves themselves.
template <class T>
ColumnMap<T> makeSweeperWaveColumns(const qvDataChunk<CoreSweeperWave>& chunk) {
  ColumnMap<T> columns;
  if constexpr (std::is_same_v<T, double>) {
    for (const CoreSweeperWave& wave : chunk.samples) {
      appendSignals(columns, wave.signalMap);
    }
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    for (const CoreSweeperWave& wave : chunk.samples) {
      // Works on a copy because the wave is const. Assigning "timestamp" replaces a signal of that
      // name, so the column gets exactly one value per wave: two waves give two timestamps,
      // however long their other signals are.
      IntegerSignalMap signals = wave.integerSignalMap;
      signals["timestamp"] = {wave.timestamp};
      appendSignals(columns, signals);
    }
  }
  return columns;
}

// Callers see only the declarations of these templates, so a new split must be added to this list,
// and a new element type to QVN_HDF5_COLUMN_TYPES, or linking fails.
#define QVN_HDF5_DEFINE_SPLITS(T)                                                          \
  template ColumnMap<T> makeDemodSampleColumns(SampleRange<CoreDemodSample>);              \
  template ColumnMap<T> makeImpedanceSampleColumns(SampleRange<CoreImpedanceSample>);      \
  template ColumnMap<T> makeTimestampValueColumns(SampleRange<CoreDouble>);                \
  template ColumnMap<T> makeTimestampValueColumns(SampleRange<CoreInteger>);               \
  template ColumnMap<T> makeStringColumns(SampleRange<CoreString>);                        \
  template ColumnMap<T> makeScopeHeaderColumns(const qvDataChunk<CoreScopeWave>&);         \
  template ColumnMap<T> makeScopeWaveColumns(const qvDataChunk<CoreScopeWave>&);           \
  template ColumnMap<T> makeSweeperWaveColumns(const qvDataChunk<CoreSweeperWave>&);
QVN_HDF5_COLUMN_TYPES(QVN_HDF5_DEFINE_SPLITS)
#undef QVN_HDF5_DEFINE_SPLITS

}  // namespace qvn
