/*
 * Turns waves and vectors into lines of a node's CSV file. A row writer first calls beginWave,
 * which lets the file roll over and puts a column line at the top of a data file, then fills the
 * file's shared CsvLine field by field and ends each line with writeLine. Signal waves give one
 * line per named signal, PWA waves a summary line and four lines of bins, vectors and scope waves
 * a single line. The scope signal tables give the description of the same columns, so column
 * names, signal tables and the order of the field calls must be changed together.
 */
#include "save/csv/csv_wave_rows.hpp"

#include <complex>
#include <cstring>
#include <set>
#include <string>

#include "foundation/logging/log_record.hpp"
#include "save/csv/csv_records.hpp"

namespace qvn::csv {
namespace {

// Roll-over check and, at the top of a data file, the column line written
// by `header`.
template <class Header>
void beginWave(CSVFile& file, Header header) {
  // The roll-over check has to come before the line counter is read, since a file begun by it
  // needs its own column line. Row writers come here once per wave, ahead of its first line, and
  // not between its lines.
  file.beginRecord();
  if (file.lineCounter() == 0 && file.columnHeader) {
    header(file.line());
    file.writeLine();
  }
}

// Fills the line but leaves writeLine to the caller. For chunk 3, timestamp 100 and a signal "x"
// with the values 1 and 2, the fields are 3, 100, 2, x, 1, 2; the size stands before the name, as
// in signalHeader.
template <class Values, class Write>
void signalLine(CSVFile& file, std::uint64_t timestamp, const std::string& name,
                const Values& values, Write write) {
  CsvLine& line = file.line();
  line.unsignedField(file.chunkNumber);
  line.unsignedField(timestamp);
  line.unsignedField(values.size());
  line.nameField(name);
  for (const auto& value : values) {
    write(line, value);
  }
}

// The values have no column names, so blanks widen the column line to match. With 3 samples there
// are four names and three blanks, seven columns, as many as a signal line with three values has.
void signalHeader(CsvLine& line, std::uint64_t samples) {
  writeNames(line, std::initializer_list<const char*>{"chunk", "timestamp", "size", "fieldname"});
  line.emptyFields(samples);
}

void realValue(CsvLine& line, double value) { line.realField(value); }
// Used for the signals listed in a wave's precise set; it differs from realValue in the second
// argument passed to realField.
void preciseValue(CsvLine& line, double value) { line.realField(value, 16); }

// The signal's name alone decides the format: one found in the precise set goes through
// preciseValue, any other through realValue.
template <class Wave>
void writeDoubleSignals(CSVFile& file, const Wave& wave, const std::set<std::string>& precise) {
  for (const auto& [name, values] : wave.signalMap) {
    signalLine(file, wave.timestamp, name, values,
               precise.count(name) != 0 ? preciseValue : realValue);
    file.writeLine();
  }
}

template <class Wave>
void writeSignalWave(CSVFile& file, const Wave& wave, const std::set<std::string>& precise) {
  beginWave(file, [&](CsvLine& line) { signalHeader(line, wave.samplecount); });
  writeDoubleSignals(file, wave, precise);
}

// count is in elements, not bytes, and count * sizeof(Value) must not exceed the size of the data,
// as nothing here checks it. writeVectorElements keeps to this by dividing the byte size by the
// element size.
template <class Value>
void writeElements(CsvLine& line, const CoreVectorData& vector, std::uint64_t count) {
  line.unsignedField(count);
  const std::uint8_t* bytes = vector.data->data();
  for (std::uint64_t i = 0; i < count; ++i) {
    Value value;
    // The data is a plain byte buffer that need not be aligned for Value, so each element is
    // copied out instead of being read through a cast pointer.
    std::memcpy(&value, bytes + i * sizeof(Value), sizeof(Value));
    if constexpr (std::is_floating_point_v<Value>) {
      line.realField(value);
    } else if constexpr (std::is_integral_v<Value>) {
      line.unsignedField(value);
    } else {
      line.complexField(value.real(), value.imag());
    }
  }
}

// The line of one vector, by element type.
void writeVectorElements(CsvLine& line, const CoreVectorData& vector) {
  const std::uint64_t bytes = vector.data ? vector.data->size() : 0;
  // The divisions round down, so a partial element at the end is left out: 10 bytes of UINT32 give
  // 10 / 4 = 2 elements, and the last 2 bytes are not written. A divisor must match the size of
  // the type named beside it.
  switch (vector.elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8: return writeElements<std::uint8_t>(line, vector, bytes);
    case QV_VECTOR_ELEMENT_TYPE_UINT16: return writeElements<std::uint16_t>(line, vector, bytes / 2);
    case QV_VECTOR_ELEMENT_TYPE_UINT32: return writeElements<std::uint32_t>(line, vector, bytes / 4);
    case QV_VECTOR_ELEMENT_TYPE_UINT64: return writeElements<std::uint64_t>(line, vector, bytes / 8);
    case QV_VECTOR_ELEMENT_TYPE_FLOAT: return writeElements<float>(line, vector, bytes / 4);
    case QV_VECTOR_ELEMENT_TYPE_DOUBLE: return writeElements<double>(line, vector, bytes / 8);
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      return writeElements<std::complex<float>>(line, vector, bytes / 8);
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return writeElements<std::complex<double>>(line, vector, bytes / 16);
    case QV_VECTOR_ELEMENT_TYPE_ASCIIZ:
      // Text counts as one element, whatever its length, and takes one field. An empty text breaks
      // out to the fallback below.
      if (bytes != 0) {
        line.unsignedField(1);
        line.textField(std::string(vector.data->begin(), vector.data->end()));
        return;
      }
      break;
    default:
      break;
  }
  // Empty text and unlisted element types end here. A size of 0 and one blank field keep the line
  // at the four columns chunk, timestamp, size and vector.
  line.unsignedField(0);
  line.emptyFields(1);
}

// Writes the count ahead of the samples, so 5 and -3 become the fields 2, 5, -3. This fills the
// samplecount column and those from "wave" onwards.
template <class Samples, class Write>
void sampleFields(CsvLine& line, const Samples& samples, Write write) {
  line.unsignedField(samples.size());
  for (const auto sample : samples) {
    write(line, sample);
  }
}

// Takes 64 bits so that both the 16-bit and the 32-bit samples can go through it.
void signedSample(CsvLine& line, std::int64_t sample) { line.signedField(sample); }
void floatSample(CsvLine& line, float sample) { line.realField(sample); }

// Samples of the wave's own sample format; none for format 3.
std::size_t scopeSampleCount(const CoreScopeWave& wave) {
  // Used for the width of the column line. The cases must pick the same vectors as the switch in
  // writeScopeWave, or the column line and the data would differ in width.
  switch (wave.sampleFormat()) {
    case 0: return wave.int16Samples.size();
    case 1: return wave.int32Samples.size();
    case 2: return wave.floatSamples.size();
    default: return 0;
  }
}

// These 41 names follow the order in which writeScopeWave adds its fields. "wave" heads the first
// sample, and the columns of further samples stay unnamed.
constexpr const char* kFullScopeColumns[] = {
    "chunk", "timestamp", "triggertimestamp", "dt", "channelenable_0", "channelenable_1",
    "channelenable_2", "channelenable_3", "channelinput_0", "channelinput_1", "channelinput_2",
    "channelinput_3", "triggerenable", "triggerinput", "channelbwlimit_0", "channelbwlimit_1",
    "channelbwlimit_2", "channelbwlimit_3", "channelmath_0", "channelmath_1", "channelmath_2",
    "channelmath_3", "channelscaling_0", "channelscaling_1", "channelscaling_2",
    "channelscaling_3", "channeloffset_0", "channeloffset_1", "channeloffset_2",
    "channeloffset_3", "sequencenumber", "segmentnumber", "totalsegments", "blocknumber",
    "totalsamples", "datatransfermode", "blockmarker", "flags", "sampleformat", "samplecount",
    "wave"};
constexpr const char* kShortScopeColumns[] = {"chunk", "timestamp", "dt", "scopechannel",
                                              "triggerchannel", "bwlimit", "samplecount", "wave"};

// The cast makes the format print as a number even if its type is a character-sized integer.
void logUnknownScopeFormat(const CoreScopeWave& wave) {
  logging::LogRecord(logging::Severity::error)
      << "Unknown scope sample format " << static_cast<unsigned>(wave.sampleFormat())
      << " in CSVFile.";
}

// One entry per name in kFullScopeColumns, in the same order. Entries without a key are named by
// column number, so inserting one shifts those after it; the last entry spells out its key because
// the samples run from column 41 to the end of the line, and that key would have to be changed by
// hand.
constexpr CsvSignal kFullScopeSignals[] = {
    kChunkSignal,
    {"timestamp", "uint64", "timestamp"},
    {"trigger timestamp", "uint64", "triggertimestamp"},
    {"time difference between samples", "double", "dt"},
    {"channel 0 enable", "uint8", "channelenable_0"},
    {"channel 1 enable", "uint8", "channelenable_1"},
    {"channel 2 enable", "uint8", "channelenable_2"},
    {"channel 3 enable", "uint8", "channelenable_3"},
    {"channel 0 input", "uint8", "channelinput_0"},
    {"channel 1 input", "uint8", "channelinput_1"},
    {"channel 2 input", "uint8", "channelinput_2"},
    {"channel 3 input", "uint8", "channelinput_3"},
    {"trigger enable", "uint8", "triggerenable"},
    {"trigger input", "uint8", "triggerinput"},
    {"channel 0 BW limit", "uint8", "channelbwlimit_0"},
    {"channel 1 BW limit", "uint8", "channelbwlimit_1"},
    {"channel 2 BW limit", "uint8", "channelbwlimit_2"},
    {"channel 3 BW limit", "uint8", "channelbwlimit_3"},
    {"channel 0 math", "uint8", "channelmath_0"},
    {"channel 1 math", "uint8", "channelmath_1"},
    {"channel 2 math", "uint8", "channelmath_2"},
    {"channel 3 math", "uint8", "channelmath_3"},
    {"channel 0 scaling", "float", "channelscaling_0"},
    {"channel 1 scaling", "float", "channelscaling_1"},
    {"channel 2 scaling", "float", "channelscaling_2"},
    {"channel 3 scaling", "float", "channelscaling_3"},
    {"channel 0 offset", "double", "channeloffset_0"},
    {"channel 1 offset", "double", "channeloffset_1"},
    {"channel 2 offset", "double", "channeloffset_2"},
    {"channel 3 offset", "double", "channeloffset_3"},
    {"sequence number", "uint32", "sequencenumber"},
    {"segment number", "uint32", "segmentnumber"},
    {"total segments", "uint32", "totalsegments"},
    {"block number", "uint32", "blocknumber"},
    {"total samples", "uint64", "totalsamples"},
    {"data transfer mode", "uint8", "datatransfermode"},
    {"block marker", "uint8", "blockmarker"},
    {"flags", "uint8", "flags"},
    {"sample format", "uint8", "sampleformat"},
    {"sample count", "uint32", "samplecount"},
    {"scope wave data", "int16/int32/float", "wave", "col41-n"}};
// Matches kShortScopeColumns and writeScopeWaveShort in the same way: seven leading columns, then
// the samples from column 8 on.
constexpr CsvSignal kShortScopeSignals[] = {
    kChunkSignal,
    kTimestampSignal,
    {"time difference between samples", "double", "dt"},
    {"scope channel of the represented data", "uint32", "scopechannel"},
    {"trigger channel of the represented data", "uint32", "triggerchannel"},
    {"bandwidth limit flag", "uint32", "bwlimit"},
    {"sample count", "uint32", "samplecount"},
    {"scope wave data", "int16", "wave", "col8-n"}};

template <class Values>
void unsignedFields(CsvLine& line, const Values& values) {
  for (const auto value : values) {
    line.unsignedField(value);
  }
}

}  // namespace

// The eleven names describe the summary line. The four lines after it have a layout of their own:
// chunk, timestamp, number of bins, a name, then one value per bin, so a wave with 3 bins gives
// lines of seven fields.
void writeRow(CSVFile& file, const CorePwaWave& wave) {
  beginWave(file, [](CsvLine& line) {
    writeNames(line, std::initializer_list<const char*>{
                         "chunk", "timestamp", "samplecount", "frequency", "harmonic",
                         "inputselect", "oscselect", "mode", "type", "overflow", "commensurable"});
  });
  CsvLine& line = file.line();
  line.unsignedField(file.chunkNumber);
  line.unsignedField(wave.timestamp);
  line.unsignedField(wave.samplecount);
  line.realField(wave.frequency, 16);
  unsignedFields(line, std::initializer_list<std::uint64_t>{
                           wave.harmonic, wave.inputselect, wave.oscselect, wave.mode, wave.type,
                           wave.overflow, wave.commensurable});
  file.writeLine(0);
  // Writes one member of all bins as a line; field picks the member and how it is formatted. It
  // reuses the line reference taken above, so the summary line has to be written out before the
  // first call.
  const auto binLine = [&](const char* name, auto field) {
    line.unsignedField(file.chunkNumber);
    line.unsignedField(wave.timestamp);
    line.unsignedField(wave.bins.size());
    line.nameField(name);
    for (const auto& bin : wave.bins) {
      field(bin);
    }
    file.writeLine();
  };
  binLine("binphase", [&](const CorePwaBin& bin) { line.realField(bin.binphase); });
  binLine("x", [&](const CorePwaBin& bin) { line.realField(bin.x); });
  binLine("y", [&](const CorePwaBin& bin) { line.realField(bin.y); });
  binLine("countbin", [&](const CorePwaBin& bin) { line.unsignedField(bin.countbin); });
}

// With an empty precise set, no signal of this wave or of the spectrum wave below goes through
// preciseValue.
void writeRow(CSVFile& file, const CoreAdvisorWave& wave) { writeSignalWave(file, wave, {}); }

void writeRow(CSVFile& file, const CoreSpectrumWave& wave) { writeSignalWave(file, wave, {}); }

// The integer signals follow the real ones under the same column line, in the same layout. They
// have their own loop because their values are written as unsigned fields, not as real ones.
void writeRow(CSVFile& file, const CoreSweeperWave& wave) {
  writeSignalWave(file, wave, {"frequency", "frequencypwr", "grid"});
  for (const auto& [name, values] : wave.integerSignalMap) {
    signalLine(file, wave.timestamp, name, values,
               [](CsvLine& line, std::uint64_t value) { line.unsignedField(value); });
    file.writeLine();
  }
}

void writeRow(CSVFile& file, const CoreVectorData& vector) {
  beginWave(file, [](CsvLine& line) {
    writeNames(line, std::initializer_list<const char*>{"chunk", "timestamp", "size", "vector"});
  });
  CsvLine& line = file.line();
  line.unsignedField(file.chunkNumber);
  line.unsignedField(vector.timestamp);
  writeVectorElements(line, vector);
  file.writeLine();
}

void writeScopeWave(CSVFile& file, const CoreScopeWave& wave) {
  const std::size_t samples = scopeSampleCount(wave);
  beginWave(file, [&](CsvLine& line) {
    writeNames(line, kFullScopeColumns);
    // "wave" already heads the first sample, so 5 samples need 4 blanks, giving 41 + 4 = 45
    // columns. The test for more than one sample also keeps samples - 1 from wrapping round to a
    // huge count when there are none.
    if (wave.sampleFormat() != 3 && samples > 1) {
      line.emptyFields(samples - 1);
    }
  });
  CsvLine& line = file.line();
  line.unsignedField(file.chunkNumber);
  line.unsignedField(wave.timestamp);
  line.unsignedField(wave.triggertimestamp);
  line.realField(wave.dt);
  unsignedFields(line, wave.channelenable);
  unsignedFields(line, wave.channelinput);
  line.unsignedField(wave.triggerenable);
  line.unsignedField(wave.triggerinput);
  unsignedFields(line, wave.channelbwlimit);
  unsignedFields(line, wave.channelmath);
  for (const float scaling : wave.channelscaling) {
    line.realField(scaling);
  }
  for (const double offset : wave.channeloffset) {
    line.realField(offset);
  }
  // The list widens members of different sizes to one type so that a single loop can write them.
  // Their order is that of the columns from "sequencenumber" to "sampleformat".
  unsignedFields(line, std::initializer_list<std::uint64_t>{
                           wave.sequencenumber, wave.segmentnumber, wave.totalsegments,
                           wave.blocknumber, wave.totalsamples, wave.datatransfermode,
                           wave.blockmarker, wave.flags, wave.sampleformat});
  switch (wave.sampleFormat()) {
    case 0: sampleFields(line, wave.int16Samples, signedSample); break;
    case 1: sampleFields(line, wave.int32Samples, signedSample); break;
    case 2: sampleFields(line, wave.floatSamples, floatSample); break;
    default:
      // No sample vector belongs to such a format, so a blank takes the place of the count. The
      // line is still written, and the error goes to the log.
      line.emptyFields(1);
      logUnknownScopeFormat(wave);
      break;
  }
  file.writeLine();
}

// Reads int16Samples without asking for the sample format, so the caller must pass a wave whose
// samples are held there. Of the channel settings, those of channel 0 alone are written.
void writeScopeWaveShort(CSVFile& file, const CoreScopeWave& wave) {
  beginWave(file, [&](CsvLine& line) {
    writeNames(line, kShortScopeColumns);
    // As in the full layout, "wave" covers the first sample: 4 samples give 8 names and 3 blanks,
    // 11 columns, equal to the seven leading fields and four samples of the data line.
    if (wave.int16Samples.size() > 1) {
      line.emptyFields(wave.int16Samples.size() - 1);
    }
  });
  CsvLine& line = file.line();
  line.unsignedField(file.chunkNumber);
  line.unsignedField(wave.timestamp);
  line.realField(wave.dt);
  line.unsignedField(wave.channelinput[0]);
  line.unsignedField(wave.triggerinput);
  line.unsignedField(wave.channelbwlimit[0]);
  sampleFields(line, wave.int16Samples, signedSample);
  file.writeLine();
}

// The flag must agree with the writer used for the file: true describes the lines of
// writeScopeWave, false those of writeScopeWaveShort. Both go under the same type name, so a
// mismatch would show up only in the listed columns.
void describeScopeWave(CSVFile& file, bool timestamped) {
  if (timestamped) {
    file.describe("qvScopeWave", kFullScopeSignals, std::size(kFullScopeSignals), false);
  } else {
    file.describe("qvScopeWave", kShortScopeSignals, std::size(kShortScopeSignals), false);
  }
}

}  // namespace qvn::csv
