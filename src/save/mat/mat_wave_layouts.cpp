/*
 * Turns chunks of wave and vector records into MAT structs, one struct element per record. Record
 * types with a fixed set of fields list name and maker pairs and pass them to recordsToMAT.
 * Advisor, spectrum and sweeper results also carry signals whose names vary by record, so
 * resultWaveToMAT first gathers the names of all records, settles one field list and then fills it
 * record by record. Scope and vector records choose their element type at run time from a format
 * field.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "save/mat/mat_chunk_pieces.hpp"
#include "save/mat/mat_layouts.hpp"

namespace qvn {
namespace {

// Copies a fixed-size array into a vector, the form rowToMAT is given throughout, so an array of n
// values becomes a row of n.
template <class V, std::size_t n>
MATElement arrayRowToMAT(const std::array<V, n>& values) {
  return rowToMAT(std::vector<V>(values.begin(), values.end()));
}

// Gathers one member of every bin into a row, in bin order. Calls on the same wave with different
// getters therefore give rows of equal length in which position i is the same bin.
template <class V, class F>
MATElement binColumn(const CorePwaWave& wave, F field) {
  std::vector<V> values;
  values.reserve(wave.bins.size());
  for (const CorePwaBin& bin : wave.bins) {
    values.push_back(field(bin));
  }
  return rowToMAT(std::move(values));
}

// rows x cols == n without a product that could wrap.
bool holdsExactly(std::uint64_t rows, std::uint64_t cols, std::uint64_t n) {
  // Zero sizes are settled first, which also keeps rows from being a zero divisor. For 4 x 3 and n
  // = 12, 12 % 4 is 0 and 12 / 4 is 3, so it holds; n = 13 fails on the remainder.
  return rows == 0 || cols == 0 ? n == 0 : n % rows == 0 && n / rows == cols;
}

// Builds the matrix of one scope record from the samples in their stored order. Integer samples
// keep their type, while float samples are widened to double. A count that disagrees with the
// header costs the shape but no samples: they are logged and kept as a single row.
template <class Sample, class Samples>
MATElement scopeSamplesToMAT(const CoreScopeWave& wave, const Samples& samples, std::uint64_t rows,
                             std::uint64_t cols) {
  using V = std::conditional_t<std::is_same_v<Sample, float>, double, Sample>;
  std::vector<V> values(samples.begin(), samples.end());
  if (!holdsExactly(rows, cols, values.size())) {
    logging::LogRecord(logging::warning)
        << "Scope record with time stamp " << wave.timestamp << " holds " << values.size()
        << " samples, not the " << rows << " x " << cols
        << " its header gives; written as a 1 x " << values.size() << " row.";
    return rowToMAT(std::move(values));
  }
  return matrixToMAT(rows, cols, std::move(values));
}

// "wave" of the time-stamped layout: m samples per channel, c channels, as
// channel blocks (m x c) or interleaved (c x m).
MATElement scopeWaveToMAT(const CoreScopeWave& wave) {
  // MAT matrices are stored column by column, so the shape alone sorts the samples and none are
  // moved. With m = 4 and c = 2, channel blocks a0 a1 a2 a3 b0 b1 b2 b3 fill a 4 x 2 matrix with
  // one channel per column. Interleaved a0 b0 a1 b1 and so on fill a 2 x 4 matrix with one channel
  // per row.
  const std::uint64_t m = wave.samplesPerChannel();
  const std::uint64_t c = wave.enabledchannels;
  const std::uint64_t rows = wave.isInterleaved() ? c : m;
  const std::uint64_t cols = wave.isInterleaved() ? m : c;
  // The format decides which sample container of the record is read; the other two are ignored.
  switch (wave.sampleFormat()) {
    case 0:
      return scopeSamplesToMAT<std::int16_t>(wave, wave.int16Samples, rows, cols);
    case 1:
      return scopeSamplesToMAT<std::int32_t>(wave, wave.int32Samples, rows, cols);
    case 2:
      return scopeSamplesToMAT<float>(wave, wave.floatSamples, rows, cols);
    default:
      // The switch uses the accessor's result, but the message shows the raw field.
      BOOST_THROW_EXCEPTION(Exception("Not supported scope sample format " +
                                      std::to_string(wave.sampleformat)));
  }
}

// "value" of vector data: n whole values of the element type.
template <class V>
MATElement vectorValuesToMAT(const std::vector<std::uint8_t>& bytes) {
  // The division drops an incomplete value at the end: 10 bytes of a 4-byte type give n = 2 and
  // the last 2 bytes are ignored.
  const std::size_t n = bytes.size() / sizeof(V);
  if (n == 0) {
    return makeEmptyMatrix();
  }
  std::vector<V> values(n);
  // The byte buffer need not be aligned for V, so the bytes are copied into typed storage instead
  // of being read through a cast pointer. The values keep the byte order of the host.
  std::memcpy(values.data(), bytes.data(), n * sizeof(V));
  return rowToMAT(std::move(values));
}

// Reads the bytes as pairs of real and imaginary part and splits them into the two separate arrays
// that complexToMAT takes. Only whole pairs count: 20 bytes of float pairs, 8 bytes each, give n =
// 2 and leave 4 bytes unused.
template <class V>
MATElement complexVectorValuesToMAT(const std::vector<std::uint8_t>& bytes) {
  const std::size_t n = bytes.size() / (2 * sizeof(V));
  if (n == 0) {
    return makeEmptyMatrix();
  }
  std::vector<V> pairs(2 * n);
  std::memcpy(pairs.data(), bytes.data(), pairs.size() * sizeof(V));
  std::vector<V> real(n);
  std::vector<V> imag(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Pairs 1 2 3 4 split into real 1 3 and imag 2 4.
    real[i] = pairs[2 * i];
    imag[i] = pairs[2 * i + 1];
  }
  return complexToMAT(1, n, std::move(real), std::move(imag));
}

MATElement vectorValueToMAT(const CoreVectorData& record) {
  static const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t>& bytes = record.data ? *record.data : none;
  switch (record.elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8:
      return vectorValuesToMAT<std::uint8_t>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_UINT16:
      return vectorValuesToMAT<std::uint16_t>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_UINT32:
      return vectorValuesToMAT<std::uint32_t>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_UINT64:
      return vectorValuesToMAT<std::uint64_t>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_FLOAT:
      return vectorValuesToMAT<float>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_DOUBLE:
      return vectorValuesToMAT<double>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_ASCIIZ:
      // Text takes every byte of the record, and no bytes give an empty string here, where the
      // numeric types give the empty matrix.
      return std::make_shared<MATString>("", std::string(bytes.begin(), bytes.end()));
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      return complexVectorValuesToMAT<float>(bytes);
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return complexVectorValuesToMAT<double>(bytes);
    // An element type without a case costs the record its value but not its other fields, which
    // are written as usual.
    default:
      return makeEmptyMatrix();
  }
}

// Signal names of every record of one map, in name order.
template <class Wave>
std::set<std::string> signalNames(const std::vector<Wave>& records, bool integers) {
  std::set<std::string> names;
  for (const Wave& record : records) {
    // Only this wave type has the second map, so the branch must be discarded at compile time for
    // the others. For those, the integers flag changes nothing and both calls return the same
    // names.
    if constexpr (std::is_same_v<Wave, CoreSweeperWave>) {
      if (integers) {
        for (const auto& entry : record.integerSignalMap) {
          names.insert(entry.first);
        }
        continue;
      }
    }
    for (const auto& entry : record.signalMap) {
      names.insert(entry.first);
    }
  }
  return names;
}

// Appends one field per signal and indexes it by signal name. A name already
// among the fields becomes the first "<name>_<k>" (k >= 2) that is neither a
// field nor a signal name, so a genuine signal name is never taken from it.
void addSignalFields(const std::set<std::string>& signals, const std::set<std::string>& reserved,
                     std::vector<std::string>& names, std::map<std::string, std::size_t>& index,
                     const char* kind) {
  // Looks at the live list, so fields added earlier in the same call count as taken too.
  const auto taken = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (const std::string& signal : signals) {
    // With a fixed field "timestamp", a signal "timestamp" is tried as "timestamp_2". If another
    // signal is really called "timestamp_2", that name is reserved and the result is
    // "timestamp_3".
    std::string field = signal;
    if (taken(field)) {
      int k = 2;
      do {
        field = signal + "_" + std::to_string(k++);
      } while (reserved.count(field) != 0 || taken(field));
      logging::LogRecord(logging::warning)
          << "Signal '" << signal << "' of " << kind << " is written as field '" << field
          << "': its name is taken.";
    }
    // The size before the append is the position of the new field. The key is the signal's own
    // name, not the field name, so records can be looked up by the names they hold even after a
    // renaming.
    index[signal] = names.size();
    names.push_back(field);
  }
}

// Lays out records whose signals differ from one to the next. A struct array has one field list
// for all its elements, so the list must be complete before the struct is made. The order is
// header if present, fixed fields, double signals, then integer signals, and the setField calls
// below rely on it.
template <class Wave>
MATElement resultWaveToMAT(const std::vector<Wave>& records, const char* kind,
                           const std::vector<RecordField<Wave>>& fixed, const ChunkHeader* header) {
  if (records.empty()) {
    return makeEmptyMatrix();
  }
  // Built once and shared by every record. The tests below look at this element and not at the
  // pointer, so a null element also leaves out the field.
  const MATElement headerElement = header != nullptr ? headerToMAT(header) : nullptr;
  // Shift of the fixed fields: with a header, fixed field 0 is struct field 1.
  const std::size_t first = headerElement ? 1 : 0;
  std::vector<std::string> names;
  if (headerElement) {
    names.emplace_back("header");
  }
  for (const RecordField<Wave>& f : fixed) {
    names.emplace_back(f.name);
  }
  const std::set<std::string> doubles = signalNames(records, false);
  const std::set<std::string> integers = signalNames(records, true);
  // Both sets are reserved before any field is named, so a name made up for a double signal cannot
  // take the name of an integer signal.
  std::set<std::string> reserved(doubles);
  reserved.insert(integers.begin(), integers.end());
  std::map<std::string, std::size_t> doubleIndex;
  std::map<std::string, std::size_t> integerIndex;
  addSignalFields(doubles, reserved, names, doubleIndex, kind);
  if constexpr (std::is_same_v<Wave, CoreSweeperWave>) {
    // Runs after the double signals, so a name found in both maps stays with the double signal and
    // the integer one gets a suffix: "r" and "r_2".
    addSignalFields(integers, reserved, names, integerIndex, kind);
  }
  // The list is moved away here, so no field can be added afterwards. The two index maps hold
  // positions, not references, and stay valid.
  auto s = std::make_shared<MATStruct>("", 1, records.size(), std::move(names));
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Wave& record = records[k];
    if (headerElement) {
      s->setField(0, k, 0, headerElement);
    }
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      s->setField(0, k, first + i, fixed[i].make(record));
    }
    for (const auto& [name, values] : record.signalMap) {
      // The lookup cannot fail, because the index was built from these same records. A signal the
      // record lacks is not set here at all.
      s->setField(0, k, doubleIndex.at(name), rowToMAT(values));
    }
    if constexpr (std::is_same_v<Wave, CoreSweeperWave>) {
      for (const auto& [name, values] : record.integerSignalMap) {
        s->setField(0, k, integerIndex.at(name), rowToMAT(values));
      }
    }
  }
  return s;
}

}  // namespace

MATElement chunkToMAT(const qvDataChunk<CorePwaWave>& chunk, bool) {
  using R = CorePwaWave;
  // Built on the first call and reused. The makers capture nothing and work only on the record
  // they are given, so sharing the table between calls is sound. The four bin fields at the end
  // are parallel rows, one entry per bin.
  static const std::vector<RecordField<R>> fields{
      {"timestamp", [](const R& r) { return uint64ToMAT(r.timestamp); }},
      {"samplecount", [](const R& r) { return uint64ToMAT(r.samplecount); }},
      {"inputselect", [](const R& r) { return uint32ToMAT(r.inputselect); }},
      {"oscelect", [](const R& r) { return uint32ToMAT(r.oscselect); }},
      {"harmonic", [](const R& r) { return uint32ToMAT(r.harmonic); }},
      {"frequency", [](const R& r) { return doubleToMAT(r.frequency); }},
      {"type", [](const R& r) { return uint8ToMAT(r.type); }},
      {"mode", [](const R& r) { return uint8ToMAT(r.mode); }},
      {"overflow", [](const R& r) { return uint8ToMAT(r.overflow); }},
      {"commensurable", [](const R& r) { return uint8ToMAT(r.commensurable); }},
      {"binphase", [](const R& r) { return binColumn<double>(r, [](const CorePwaBin& b) { return b.binphase; }); }},
      {"x", [](const R& r) { return binColumn<double>(r, [](const CorePwaBin& b) { return b.x; }); }},
      {"y", [](const R& r) { return binColumn<double>(r, [](const CorePwaBin& b) { return b.y; }); }},
      {"countbin",
       [](const R& r) { return binColumn<std::uint32_t>(r, [](const CorePwaBin& b) { return b.countbin; }); }},
  };
  return recordsToMAT("", chunk.samples, fields);
}

MATElement chunkToMAT(const qvDataChunk<CoreScopeWave>& chunk, bool timestamped) {
  using R = CoreScopeWave;
  // The layout without time stamps is a short one for a single channel: it takes entry 0 of the
  // per-channel arrays and the 16-bit samples as one row, with no format switch and no shape
  // check.
  if (!timestamped) {
    static const std::vector<RecordField<R>> fields{
        {"dt", [](const R& r) { return doubleToMAT(r.dt); }},
        {"scopechannel", [](const R& r) { return uint8ToMAT(r.channelinput[0]); }},
        {"triggerchannel", [](const R& r) { return uint8ToMAT(r.triggerinput); }},
        {"bwlimit", [](const R& r) { return uint8ToMAT(r.channelbwlimit[0]); }},
        {"wave",
         [](const R& r) {
           return rowToMAT(std::vector<std::int16_t>(r.int16Samples.begin(), r.int16Samples.end()));
         }},
    };
    return recordsToMAT("", chunk.samples, fields);
  }
  // The per-channel settings are written here as whole rows. Making "wave" can throw on an
  // unsupported sample format, which then ends the conversion of the whole chunk.
  static const std::vector<RecordField<R>> fields{
      {"wave", [](const R& r) { return scopeWaveToMAT(r); }},
      {"timestamp", [](const R& r) { return uint64ToMAT(r.timestamp); }},
      {"triggertimestamp", [](const R& r) { return uint64ToMAT(r.triggertimestamp); }},
      {"dt", [](const R& r) { return doubleToMAT(r.dt); }},
      {"channelenable", [](const R& r) { return arrayRowToMAT(r.channelenable); }},
      {"channelinput", [](const R& r) { return arrayRowToMAT(r.channelinput); }},
      {"triggerenable", [](const R& r) { return uint8ToMAT(r.triggerenable); }},
      {"triggerinput", [](const R& r) { return uint8ToMAT(r.triggerinput); }},
      {"channelbwlimit", [](const R& r) { return arrayRowToMAT(r.channelbwlimit); }},
      {"channelmath", [](const R& r) { return arrayRowToMAT(r.channelmath); }},
      {"channelscaling", [](const R& r) { return arrayRowToMAT(r.channelscaling); }},
      {"sequencenumber", [](const R& r) { return uint32ToMAT(r.sequencenumber); }},
      {"segmentnumber", [](const R& r) { return uint32ToMAT(r.segmentnumber); }},
      {"blocknumber", [](const R& r) { return uint32ToMAT(r.blocknumber); }},
      {"totalsamples", [](const R& r) { return uint64ToMAT(r.totalsamples); }},
      {"datatransfermode", [](const R& r) { return uint8ToMAT(r.datatransfermode); }},
      {"blockmarker", [](const R& r) { return uint8ToMAT(r.blockmarker); }},
      {"flags", [](const R& r) { return uint8ToMAT(r.flags); }},
      {"sampleformat", [](const R& r) { return uint8ToMAT(r.sampleformat); }},
  };
  return recordsToMAT("", chunk.samples, fields, headerToMAT(chunk.header.get()));
}

MATElement chunkToMAT(const qvDataChunk<CoreVectorData>& chunk, bool) {
  using R = CoreVectorData;
  // The type of "value" is chosen for each record, so records of one chunk may differ in it.
  static const std::vector<RecordField<R>> fields{
      {"timestamp", [](const R& r) { return uint64ToMAT(r.timestamp); }},
      {"flags", [](const R& r) { return uint8ToMAT(r.flags); }},
      {"value", [](const R& r) { return vectorValueToMAT(r); }},
  };
  return recordsToMAT("vectordata", chunk.samples, fields);
}

MATElement chunkToMAT(const qvDataChunk<CoreAdvisorWave>& chunk, bool) {
  using R = CoreAdvisorWave;
  static const std::vector<RecordField<R>> fixed{
      {"timestamp", [](const R& r) { return uint64ToMAT(r.timestamp); }},
      {"samplecount", [](const R& r) { return uint64ToMAT(r.samplecount); }},
      {"flags", [](const R& r) { return uint8ToMAT(r.flags); }},
      {"sampleformat", [](const R& r) { return uint8ToMAT(r.sampleformat); }},
  };
  // No header is passed, so the fixed fields start at 0 and the signals follow from field 4.
  return resultWaveToMAT(chunk.samples, "an advisor result", fixed, nullptr);
}

MATElement chunkToMAT(const qvDataChunk<CoreSpectrumWave>& chunk, bool) {
  using R = CoreSpectrumWave;
  // Every name here is closed to signals: a signal called "bandwidth" would become "bandwidth_2".
  // Adding a field to the list can therefore rename a signal in the file.
  static const std::vector<RecordField<R>> fixed{
      {"timestamp", [](const R& r) { return uint64ToMAT(r.timestamp); }},
      {"samplecount", [](const R& r) { return uint64ToMAT(r.samplecount); }},
      {"flags", [](const R& r) { return uint8ToMAT(r.flags); }},
      {"sampleformat", [](const R& r) { return uint8ToMAT(r.sampleformat); }},
      {"spectrummode", [](const R& r) { return uint8ToMAT(r.spectrummode); }},
      {"window", [](const R& r) { return uint8ToMAT(r.window); }},
      {"bandwidth", [](const R& r) { return doubleToMAT(r.bandwidth); }},
      {"rate", [](const R& r) { return doubleToMAT(r.rate); }},
      {"center", [](const R& r) { return doubleToMAT(r.center); }},
      {"resolution", [](const R& r) { return doubleToMAT(r.resolution); }},
      {"aliasingreject", [](const R& r) { return doubleToMAT(r.aliasingreject); }},
      {"nenbw", [](const R& r) { return doubleToMAT(r.nenbw); }},
      {"overlap", [](const R& r) { return doubleToMAT(r.overlap); }},
  };
  return resultWaveToMAT(chunk.samples, "a spectrum result", fixed, nullptr);
}

MATElement chunkToMAT(const qvDataChunk<CoreSweeperWave>& chunk, bool) {
  using R = CoreSweeperWave;
  // Stands in when the chunk has no header, so the conversion is still given one to lay out. It is
  // static because its address is passed on.
  static const ChunkHeader zeroHeader;
  static const std::vector<RecordField<R>> fixed{
      {"timestamp", [](const R& r) { return uint64ToMAT(r.timestamp); }},
      {"samplecount", [](const R& r) { return uint64ToMAT(r.samplecount); }},
      {"flags", [](const R& r) { return uint8ToMAT(r.flags); }},
      {"sampleformat", [](const R& r) { return uint8ToMAT(r.sampleformat); }},
      {"sweepmode", [](const R& r) { return uint8ToMAT(r.sweepmode); }},
      {"bandwidthmode", [](const R& r) { return uint8ToMAT(r.bandwidthmode); }},
  };
  return resultWaveToMAT(chunk.samples, "a sweeper result", fixed,
                         chunk.header ? chunk.header.get() : &zeroHeader);
}

}  // namespace qvn
