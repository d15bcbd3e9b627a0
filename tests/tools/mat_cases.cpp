// Writes MAT files for the independent readers in tests/python/test_mat_*.py:
//   qvn_mat_cases elements <folder>
//   qvn_mat_cases layouts <folder>
//   qvn_mat_cases save <folder>      (files written by MATFile)
// Each file is the header and the fields of one 1 x 1 root struct, so every
// field becomes a variable of the file.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "save/mat/mat_file.hpp"
#include "save/mat/mat_file_header.hpp"
#include "save/mat/mat_layouts.hpp"
#include "save/mat/mat_matrices.hpp"
#include "save/mat/mat_visitor.hpp"

namespace qvn {
namespace {

using Variables = std::vector<std::pair<std::string, MATElement>>;

// Collects all names first because the struct is created with its full field list; the values then
// go in by the same index k, so names and values stay paired. The stream gets the header before
// the struct.
void writeFile(const std::string& path, const Variables& variables) {
  std::vector<std::string> names;
  for (const auto& variable : variables) {
    names.push_back(variable.first);
  }
  MATStruct root("", 1, 1, names);
  for (std::size_t k = 0; k < variables.size(); ++k) {
    root.setField(0, 0, k, variables[k].second);
  }
  // Runs after the last field is set and before anything is written, so the counts are taken from
  // the complete tree.
  updateByteCounts(root);
  std::ofstream out(path, std::ios::binary);
  writeMATHeader(out);
  root.serializeTopLevel(out);
  // A stream that failed to open or to write is still in its failed state here, so this one test
  // covers both and turns them into an exception.
  if (!out.flush()) {
    throw std::runtime_error("cannot write '" + path + "'");
  }
}

template <class T>
MATElement row(std::uint32_t classCode, std::vector<T> values) {
  // The size is read before the vector is moved from; afterwards it could no longer be relied on.
  const std::size_t n = values.size();
  return std::make_shared<MATArray<T>>("", 1, n, classCode, std::move(values));
}

template <class T>
MATElement extremes(std::uint32_t classCode) {
  using limits = std::numeric_limits<T>;
  // Uses lowest() because min() of a floating type is its smallest positive normal value, not its
  // most negative one. For int8 the row is -128, 0, 1, 127; for unsigned types the first two
  // values are both 0.
  return row<T>(classCode, {limits::lowest(), T(0), T(1), limits::max()});
}

// The column count comes from the real parts alone, so im has to be as long as re.
template <class T>
MATElement complexRow(std::uint32_t classCode, std::vector<T> re, std::vector<T> im) {
  const std::size_t n = re.size();
  return std::make_shared<MATArray<T>>("", 1, n, classCode, re, im);
}

// Builds a struct of one row whose columns all get the same field values: "nested" with 2 columns
// holds inner and n = -3 twice. With cols 0 no field is set and just the names remain.
MATElement structOf(std::uint64_t cols, const Variables& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) {
    names.push_back(field.first);
  }
  auto s = std::make_shared<MATStruct>("ignored", 1, cols, names);
  for (std::uint64_t col = 0; col < cols; ++col) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      s->setField(0, col, k, fields[k].second);
    }
  }
  return s;
}

// Writes three files: elements.mat with the plain types, texts and containers, complex.mat with
// complex rows, and beyond_bmp.mat with a single text. A reader can therefore be run on each group
// separately.
void writeElements(const std::string& folder) {
  using limits = std::numeric_limits<double>;
  // The two cells differ in type, a uint8 scalar and a text, which an ordinary array could not
  // hold.
  auto pair = std::make_shared<MATCell>("", 1, 2);
  pair->setCell(0, std::make_shared<MATArray<std::uint8_t>>("", std::uint8_t{7}));
  pair->setCell(1, std::make_shared<MATString>("", "cell text"));
  const MATElement inner = structOf(1, {{"value", row<double>(mat::mxDOUBLE_CLASS, {2.5})},
                                        {"label", std::make_shared<MATString>("", "in")}});
  // The rows cover the limits of each numeric type, and "double" adds infinity and a subnormal
  // value. "text" mixes characters of two and three UTF-8 bytes, while "badtext" contains 0xFF, a
  // byte that never occurs in valid UTF-8. Its literal is split in two because a hex escape takes
  // every hex digit that follows, and b is one. "nocells" is 0 x 0, and "nostruct" is 1 x 0 but
  // still has field names.
  writeFile(folder + "/elements.mat",
            {
                {"int8", extremes<std::int8_t>(mat::mxINT8_CLASS)},
                {"uint8", extremes<std::uint8_t>(mat::mxUINT8_CLASS)},
                {"int16", extremes<std::int16_t>(mat::mxINT16_CLASS)},
                {"uint16", extremes<std::uint16_t>(mat::mxUINT16_CLASS)},
                {"int32", extremes<std::int32_t>(mat::mxINT32_CLASS)},
                {"uint32", extremes<std::uint32_t>(mat::mxUINT32_CLASS)},
                {"int64", extremes<std::int64_t>(mat::mxINT64_CLASS)},
                {"uint64", extremes<std::uint64_t>(mat::mxUINT64_CLASS)},
                {"single", extremes<float>(mat::mxSINGLE_CLASS)},
                {"double", std::make_shared<MATArray<double>>(
                               "", 2, 3, mat::mxDOUBLE_CLASS,
                               std::vector<double>{limits::lowest(), -0.5, limits::denorm_min(),
                                                   limits::max(), limits::infinity(), 1e-300})},
                {"zeros", std::make_shared<MATArray<double>>("", 3, 1, mat::mxDOUBLE_CLASS,
                                                             std::vector<double>(3, 0.0))},
                {"scalar8", std::make_shared<MATArray<std::uint8_t>>("", std::uint8_t{255})},
                {"scalar32", std::make_shared<MATArray<std::uint32_t>>("", std::uint32_t{4000000000u})},
                {"yes", std::make_shared<MATLogicArray<bool>>("", true)},
                {"no", std::make_shared<MATLogicArray<bool>>("", false)},
                {"nocells", std::make_shared<MATCell>("", 0, 0)},
                {"pair", pair},
                {"nostruct", std::make_shared<MATStruct>("", 1, 0, std::vector<std::string>{"a", "b"})},
                {"nested", structOf(2, {{"inner", inner}, {"n", row<std::int16_t>(mat::mxINT16_CLASS, {-3})}})},
                {"text", std::make_shared<MATString>("", "\xC2\xB5m \xCE\xA9 \xE2\x82\xAC")},
                {"badtext", std::make_shared<MATString>("", "a\xFF" "b")},
                {"empty", makeEmptyMatrix()},
                {"chars8", std::make_shared<MATArray<std::int8_t>>("", 1, 2, mat::mxCHAR_CLASS,
                                                                   std::vector<std::int8_t>{'h', 'i'})},
            });
  // "czeroimag" has imaginary parts that are all 0, so a reader can check whether the array still
  // arrives as complex.
  writeFile(folder + "/complex.mat",
            {
                {"csingle", complexRow<float>(mat::mxSINGLE_CLASS, {1.5f, -2.0f}, {0.25f, 3.0f})},
                {"cdouble", complexRow<double>(mat::mxDOUBLE_CLASS, {1e300, 0.0}, {-1.0, 2.0})},
                {"czeroimag", complexRow<double>(mat::mxDOUBLE_CLASS, {1.0, 2.0}, {0.0, 0.0})},
            });
  // The four bytes encode U+1F600, which lies above U+FFFF and takes two code units in UTF-16, so
  // the text has three characters but four units.
  writeFile(folder + "/beyond_bmp.mat",
            {{"emoji", std::make_shared<MATString>("", "a\xF0\x9F\x98\x80z")}});
}


// Leaves the grid at 0 x 0 unless a case asks for one. Six samples fit a 2 x 3 grid but not 4 x 3.
// The "demod_wrapgrid" case uses 2 x 2147483651 = 4294967302, which is 2^32 + 6: cut to 32 bits
// the product would be 6 and would seem to fit, so it tells a 32-bit check from a 64-bit one.
template <class T>
qvDataChunk<T> chunkOf(std::vector<T> samples, std::uint32_t gridrows = 0, std::uint32_t gridcols = 0) {
  qvDataChunk<T> chunk;
  chunk.samples = std::move(samples);
  chunk.header->gridrows = gridrows;
  chunk.header->gridcols = gridcols;
  return chunk;
}

// Timestamp, x, y and dio change with k so that a reader can check the order; the other fields are
// constant. Sample 2 has timestamp 1002, x = 2, y = -2 and dio = 0x80000002. For k = 0, y is
// negative zero.
std::vector<CoreDemodSample> demodSamples(std::size_t n) {
  std::vector<CoreDemodSample> samples(n);
  for (std::size_t k = 0; k < n; ++k) {
    CoreDemodSample& s = samples[k];
    s.timestamp = 1000 + k;
    s.x = static_cast<double>(k);
    s.y = -static_cast<double>(k);
    s.frequency = 1e6;
    s.phase = 0.5;
    // The top bit makes the value too large for a signed 32-bit integer, so a signed conversion
    // would show up as a negative number.
    s.dio = static_cast<std::uint32_t>(k) | 0x80000000u;
    s.trigger = 7;
    s.auxin0 = 0.25;
    s.auxin1 = 0.0;
  }
  return samples;
}

// Fills the 16-bit, 32-bit and float samples alike whatever the format, so a case can choose any
// sampleformat and still find data. The per-channel settings are fixed for two enabled channels,
// even when channels is 1.
CoreScopeWave scopeWave(std::uint8_t sampleformat, std::uint32_t channels, std::uint32_t perChannel) {
  CoreScopeWave wave;
  wave.timestamp = 500;
  wave.triggertimestamp = 400;
  wave.dt = 1e-9;
  wave.enabledchannels = channels;
  wave.channelenable = {1, 1, 0, 0};
  wave.channelinput = {3, 4, 0, 0};
  wave.triggerenable = 1;
  wave.triggerinput = 2;
  wave.channelbwlimit = {1, 0, 0, 0};
  wave.channelmath = {0, 2, 0, 0};
  wave.channelscaling = {1.5f, 0.5f, 1.0f, 1.0f};
  wave.sequencenumber = 9;
  wave.segmentnumber = 1;
  wave.blocknumber = 2;
  wave.totalsamples = perChannel;
  wave.sampleformat = sampleformat;
  wave.samplecount = perChannel;
  // Counts the samples of all channels together: 2 channels of 5 give 10 values, with the 16-bit
  // ones running from -300 to 600 in steps of 100.
  const std::uint32_t n = channels * perChannel;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The index is unsigned, so the subtraction wraps for i below 3; the cast to 16 bits brings
    // back the intended value, such as -300 for i = 0.
    wave.int16Samples.push_back(static_cast<std::int16_t>(i * 100 - 300));
    // The cast comes before the arithmetic here, so it is signed throughout: -2, 99998, 199998 and
    // so on.
    wave.int32Samples.push_back(static_cast<std::int32_t>(i) * 100000 - 2);
    wave.floatSamples.push_back(0.1f * static_cast<float>(i));
  }
  return wave;
}

// The element type and the bytes are independent, so a case can pair a type with a length that
// does not suit it. The "vectors" row uses this: 7 bytes as UINT32 are one whole element and 3
// bytes left over, and 3 bytes are less than one element. It also passes an empty ASCIIZ text and
// the bare type number 9.
CoreVectorData vectorOf(std::uint32_t elementType, std::vector<std::uint8_t> bytes) {
  CoreVectorData record;
  record.timestamp = 77;
  record.flags = 3;
  record.elementType = elementType;
  record.data = std::make_shared<CoreVectorData::Buffer>(std::move(bytes));
  return record;
}

// Copies the values in the byte order of the machine: on a little-endian one, the 16-bit values 1
// and 65535 become 01 00 FF FF. T must be trivially copyable for this to be valid.
template <class T>
std::vector<std::uint8_t> bytesOf(std::vector<T> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Runs the node through the visitor's double dispatch and takes the element it leaves in result.
// Each node gets a new visitor, so no result carries over from one to the next.
MATElement visited(QvNode& node) {
  MATVisitor visitor;
  node.accept(visitor);
  return visitor.result;
}

// Prepares one or more records per sample type and writes three files. The first two convert
// chunks directly with chunkToMAT; visitor.mat goes through whole nodes and MATVisitor, where the
// number and state of the chunks matter as well.
void writeLayouts(const std::string& folder) {
  // Has no samples but does have flags and header values, so the file shows what of the chunk's
  // own data is stored when there is nothing to list.
  qvDataChunk<CoreDemodSample> lossy;
  lossy.dataloss = true;
  lossy.invalidtimestamp = true;
  lossy.trigger = 0x1234;
  lossy.mindelta = 16;
  // The name contains the numeric character reference for code 66, the letter B, so a reader can
  // tell whether it was stored as it is or decoded to ABC.
  lossy.header->name = "A&#66;C";
  lossy.header->moduleflags = 0xFFFFFFFFu;
  lossy.header->triggernumber = 42;
  lossy.header->nenbw = 1.5;

  CoreCounterSample counter;
  counter.timestamp = 5;
  counter.counter = -7;
  counter.trigger = 3;
  // The fields are numbered 1 to 7 so that two swapped columns would be noticed.
  CoreTriggerSample trigger;
  trigger.timestamp = 1;
  trigger.sampletick = 2;
  trigger.trigger = 3;
  trigger.missedtriggers = 4;
  trigger.awgtrigger = 5;
  trigger.dio = 6;
  trigger.sequenceindex = 7;
  CoreAsyncReply reply;
  reply.timestamp = 10;
  reply.sampletimestamp = 11;
  reply.command = 0xFFFF;
  reply.resultcode = -5;
  reply.tag = 12;
  CoreTreeChange change;
  change.timestamp = 99;
  change.action = 2;
  change.name = "/dev1/x";
  CoreString text1;
  text1.timestamp = 20;
  text1.value = "abc";
  // Its value is never assigned, so the row of texts pairs "abc" with a default one.
  CoreString text2;
  text2.timestamp = 21;
  // The two ends of the 64-bit range reveal a detour through double: 2^63 - 1 has no exact double
  // and would round to 2^63.
  CoreInteger integer1(std::numeric_limits<std::int64_t>::min());
  integer1.timestamp = 30;
  CoreInteger integer2(std::numeric_limits<std::int64_t>::max());
  integer2.timestamp = 31;
  CoreAuxInSample aux;
  aux.timestamp = 40;
  aux.ch0 = 1.25;
  aux.ch1 = -2.5;
  CoreDioSample dio;
  dio.timestamp = 41;
  dio.dio = 0xFFFFFFFFu;

  CorePwaWave pwa;
  pwa.timestamp = 50;
  pwa.samplecount = 2;
  pwa.frequency = 1000.0;
  pwa.inputselect = 1;
  pwa.oscselect = 2;
  pwa.harmonic = 3;
  pwa.type = 1;
  pwa.mode = 2;
  pwa.overflow = 0;
  pwa.commensurable = 1;
  pwa.bins = {{0.5, 1.0, 2.0, 10}, {1.5, 3.0, 4.0, 20}};
  // Copied after all fields are set, then emptied, so samplecount still says 2 while there are no
  // bins.
  CorePwaWave noBins = pwa;
  noBins.bins.clear();

  CoreScopeWave interleaved = scopeWave(4, 2, 5);
  CoreScopeWave floats = scopeWave(2, 1, 3);
  CoreScopeWave longCount = scopeWave(1, 1, 2);
  // Here samplecount is 99 while totalsamples and the sample vectors stay at 2, so the file shows
  // which count is used with these flags.
  longCount.flags = 8;
  longCount.samplecount = 99;
  CoreScopeWave mismatch = scopeWave(0, 2, 5);
  // Two channels of 5 samples need 10 values; 7 is too few and cannot be split evenly between two
  // channels either.
  mismatch.int16Samples.resize(7);

  CoreAdvisorWave advisor(0, 0, {1, 2}, {3, 4}, {5, 6});
  advisor.timestamp = 60;
  CoreSweeperWave sweep1;
  sweep1.timestamp = 70;
  sweep1.samplecount = 2;
  sweep1.signalMap["r"] = {1.0, 2.0};
  sweep1.signalMap["frequency"] = {10.0, 20.0};
  sweep1.integerSignalMap["count"] = {std::numeric_limits<std::uint64_t>::max(), 1};
  // Starts as a copy so that both sweeps share "frequency" and "count" but differ in the rest of
  // their signals.
  CoreSweeperWave sweep2 = sweep1;
  // Takes "r" out of the double signals before it is added to the integer ones below; otherwise
  // the name would be in both maps. As a result "r" is a double signal in the first sweep and an
  // integer signal in the second.
  sweep2.signalMap.erase("r");
  // The signal has the same name as the record's own timestamp field, and with one value it is
  // shorter than samplecount.
  sweep2.signalMap["timestamp"] = {5.0};
  sweep2.integerSignalMap["r"] = {8};
  CoreSpectrumWave spectrum;
  spectrum.timestamp = 80;
  spectrum.samplecount = 1;
  spectrum.rate = 1e3;
  spectrum.signalMap["power"] = {0.5};

  Variables variables{
      {"demod_empty", chunkToMAT(qvDataChunk<CoreDemodSample>(), false)},
      {"demod_grid", chunkToMAT(chunkOf(demodSamples(6), 2, 3), false)},
      {"demod_nogrid", chunkToMAT(chunkOf(demodSamples(6), 4, 3), false)},
      {"demod_wrapgrid", chunkToMAT(chunkOf(demodSamples(6), 2, 2147483651u), false)},
      {"demod_lossy", chunkToMAT(lossy, false)},
      {"counter", chunkToMAT(chunkOf(std::vector<CoreCounterSample>(6, counter), 2, 3), false)},
      {"counter_empty", chunkToMAT(qvDataChunk<CoreCounterSample>(), false)},
      {"trigger", chunkToMAT(chunkOf<CoreTriggerSample>({trigger}), false)},
      {"trigger_empty", chunkToMAT(qvDataChunk<CoreTriggerSample>(), false)},
      {"aux", chunkToMAT(chunkOf<CoreAuxInSample>({aux}), false)},
      {"dio", chunkToMAT(chunkOf<CoreDioSample>({dio}), false)},
      {"double", chunkToMAT(chunkOf<CoreDouble>({CoreDouble(1, 2.5), CoreDouble(2, -0.0)}), false)},
      {"integer", chunkToMAT(chunkOf<CoreInteger>({integer1, integer2}), false)},
      {"asyncreply", chunkToMAT(chunkOf<CoreAsyncReply>({reply}), false)},
      {"asyncreply_empty", chunkToMAT(qvDataChunk<CoreAsyncReply>(), false)},
      {"treechange", chunkToMAT(chunkOf<CoreTreeChange>({change}), false)},
      {"treechange_empty", chunkToMAT(qvDataChunk<CoreTreeChange>(), false)},
      {"strings", chunkToMAT(chunkOf<CoreString>({text1, text2}), false)},
      {"strings_empty", chunkToMAT(qvDataChunk<CoreString>(), false)},
      {"bytes", chunkToMAT(chunkOf<std::string>({std::string("\x00\xff", 2), ""}), false)},
      {"bytes_empty", chunkToMAT(qvDataChunk<std::string>(), false)},
      // A grid header that fits the count leaves the row a row.
      {"values64",
       chunkToMAT(chunkOf<std::uint64_t>({0, std::numeric_limits<std::uint64_t>::max(), 7}, 3, 1),
                  false)},
      {"values64_empty", chunkToMAT(qvDataChunk<std::uint64_t>(), false)},
      {"pwa", chunkToMAT(chunkOf<CorePwaWave>({pwa, noBins}), false)},
      {"pwa_empty", chunkToMAT(qvDataChunk<CorePwaWave>(), false)},
      {"scope_blocks", chunkToMAT(chunkOf<CoreScopeWave>({scopeWave(0, 2, 5)}), true)},
      {"scope_interleaved", chunkToMAT(chunkOf<CoreScopeWave>({interleaved}), true)},
      {"scope_float", chunkToMAT(chunkOf<CoreScopeWave>({floats}), true)},
      {"scope_totalsamples", chunkToMAT(chunkOf<CoreScopeWave>({longCount}), true)},
      {"scope_mismatch", chunkToMAT(chunkOf<CoreScopeWave>({mismatch}), true)},
      {"scope_empty", chunkToMAT(qvDataChunk<CoreScopeWave>(), true)},
      {"scope_old", chunkToMAT(chunkOf<CoreScopeWave>({scopeWave(3, 1, 3)}), false)},
      {"scope_old_empty", chunkToMAT(qvDataChunk<CoreScopeWave>(), false)},
      {"vectors",
       chunkToMAT(chunkOf<CoreVectorData>({
                      vectorOf(QV_VECTOR_ELEMENT_TYPE_UINT16, bytesOf<std::uint16_t>({1, 65535})),
                      vectorOf(QV_VECTOR_ELEMENT_TYPE_UINT32, {1, 0, 0, 0, 9, 9, 9}),
                      vectorOf(QV_VECTOR_ELEMENT_TYPE_UINT32, {1, 0, 0}),
                      vectorOf(QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {'a', 'b', 'c', 0}),
                      vectorOf(QV_VECTOR_ELEMENT_TYPE_ASCIIZ, {}),
                      vectorOf(9, {1, 2, 3, 4}),
                      vectorOf(QV_VECTOR_ELEMENT_TYPE_DOUBLE, bytesOf<double>({-1.5})),
                  }),
                  false)},
      {"vectors_empty", chunkToMAT(qvDataChunk<CoreVectorData>(), false)},
      {"advisor", chunkToMAT(chunkOf<CoreAdvisorWave>({advisor}), false)},
      {"advisor_empty", chunkToMAT(qvDataChunk<CoreAdvisorWave>(), false)},
      {"spectrum", chunkToMAT(chunkOf<CoreSpectrumWave>({spectrum}), false)},
      {"spectrum_empty", chunkToMAT(qvDataChunk<CoreSpectrumWave>(), false)},
      {"sweeper", chunkToMAT(chunkOf<CoreSweeperWave>({sweep1, sweep2}), false)},
      {"sweeper_empty", chunkToMAT(qvDataChunk<CoreSweeperWave>(), false)},
  };
  writeFile(folder + "/layouts.mat", variables);

  // The values are plain distinct numbers, not a consistent measurement: phase is 3 although z = 1
  // + 0i has angle 0. A field that is calculated instead of copied would therefore stand out.
  CoreImpedanceSample impedance;
  impedance.timestamp = 90;
  impedance.z = {1.0, 0.0};
  impedance.frequency = 2.0;
  impedance.phase = 3.0;
  impedance.flags = 4;
  impedance.param0 = 5.0;
  impedance.param1 = 6.0;
  impedance.drive = 7.0;
  impedance.bias = 8.0;
  CoreComplex complexValue;
  complexValue.timestamp = 91;
  complexValue.value = {1.5, -2.5};
  // Complex data gets its own file, apart from the other layouts. The four floats of "cvector"
  // form two complex values, 1 + 2i and 3 + 4i.
  writeFile(folder + "/layouts_complex.mat",
            {
                {"impedance", chunkToMAT(chunkOf<CoreImpedanceSample>({impedance, impedance}), false)},
                {"complex", chunkToMAT(chunkOf<CoreComplex>({complexValue}), false)},
                {"complex_empty", chunkToMAT(qvDataChunk<CoreComplex>(), false)},
                {"cvector", chunkToMAT(chunkOf<CoreVectorData>({vectorOf(
                                           QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT,
                                           bytesOf<float>({1, 2, 3, 4}))}),
                                       false)},
            });

  // This node has no chunk at all, unlike the nodes below, which have at least one even where it
  // is empty.
  qvData<CoreDouble> noChunks(true);
  QvNodeNone none;
  qvData<CoreDouble> lastValue(true);
  lastValue.chunks().push_back(std::make_shared<qvDataChunk<CoreDouble>>());
  // The only chunk has no samples, so the value 4.5 can reach the file only by way of lastSample.
  lastValue.lastSample() = CoreDouble(123, 4.5);
  qvData<CoreDemodSample> demodLast(true);
  demodLast.chunks().push_back(std::make_shared<qvDataChunk<CoreDemodSample>>());
  // The same situation with a record of many fields instead of a single value.
  demodLast.lastSample() = demodSamples(1)[0];
  // With the multi-chunk flag set, one node has just an empty chunk and the next has an empty
  // chunk ahead of a filled one, so an empty first chunk is tried both alone and with data after
  // it.
  qvData<CoreDouble> multiOneEmpty(true);
  multiOneEmpty.setMultiChunk(true);
  multiOneEmpty.chunks().push_back(std::make_shared<qvDataChunk<CoreDouble>>());
  qvData<CoreDouble> multiFirstEmpty(true);
  multiFirstEmpty.setMultiChunk(true);
  multiFirstEmpty.chunks().push_back(std::make_shared<qvDataChunk<CoreDouble>>());
  multiFirstEmpty.chunks().push_back(
      std::make_shared<qvDataChunk<CoreDouble>>(chunkOf<CoreDouble>({CoreDouble(7, 1.0)})));
  // The multi-chunk flag is not set here. All three chunks have timestamp 8 and differ only in
  // their values 1, 2 and 3, so the value shows which chunk a result came from.
  qvData<CoreDouble> threeChunks(true);
  for (double v : {1.0, 2.0, 3.0}) {
    threeChunks.chunks().push_back(
        std::make_shared<qvDataChunk<CoreDouble>>(chunkOf<CoreDouble>({CoreDouble(8, v)})));
  }
  writeFile(folder + "/visitor.mat",
            {
                {"nochunks", visited(noChunks)},
                {"none", visited(none)},
                {"lastvalue", visited(lastValue)},
                {"demodlast", visited(demodLast)},
                {"multi_one_empty", visited(multiOneEmpty)},
                {"multi_first_empty", visited(multiFirstEmpty)},
                {"three_chunks", visited(threeChunks)},
            });
}

// Puts the samples into a single chunk without a grid. Samples that have no timestamp of their
// own, such as the std::string ones, pass false.
template <class T>
std::shared_ptr<QvNode> nodeOf(std::vector<T> samples, bool timestamped = true) {
  return std::make_shared<qvData<T>>(timestamped, chunkOf(std::move(samples)));
}

// Saves one node map through MATFile, with a node for each sample type and paths chosen for their
// effect on names and nesting, then reuses the same object for two more saves. Most records set
// little beyond a timestamp, since the field values are covered by the layouts.
void writeSaves(const std::string& folder) {
  CoreString text;
  text.timestamp = 3;
  text.value = "\xC2\xB5V";
  CoreComplex complexValue;
  complexValue.timestamp = 4;
  complexValue.value = {1.0, -1.0};
  CoreImpedanceSample impedance;
  impedance.timestamp = 5;
  impedance.z = {2.0, 3.0};
  CoreInteger integer(-9);
  integer.timestamp = 6;
  CoreCounterSample counter;
  counter.timestamp = 7;
  counter.counter = 8;
  CoreTriggerSample trigger;
  trigger.timestamp = 9;
  CoreAsyncReply reply;
  reply.timestamp = 10;
  CoreTreeChange change;
  change.timestamp = 11;
  change.name = "n";
  CoreAuxInSample aux;
  aux.timestamp = 12;
  CoreDioSample dio;
  dio.timestamp = 13;
  CorePwaWave pwa;
  pwa.timestamp = 14;
  CoreAdvisorWave advisor(0, 0, {1}, {2}, {3});
  CoreSpectrumWave spectrum;
  spectrum.timestamp = 15;
  CoreSweeperWave sweep;
  sweep.timestamp = 16;
  sweep.signalMap["r"] = {0.5};

  // Has an empty chunk and no last sample, while "/dev10/empty" has no chunk; together they cover
  // two ways for a node to be without data.
  auto never = std::make_shared<qvData<CoreDouble>>(true);
  never->chunks().push_back(std::make_shared<qvDataChunk<CoreDouble>>());
  auto wmb = std::make_shared<qvData<WmbDemodulatorVectorData>>(true);
  wmb->chunks().push_back(std::make_shared<qvDataChunk<WmbDemodulatorVectorData>>());

  // Several paths are there for their shape. "a.b" has a dot, which a MATLAB field name cannot
  // contain. "/dev10/v" has data and also a child "/dev10/v/y". "/dev11/demods" starts at index 1
  // with no 0 before it. As plain text "demods10" sorts before "demods2" and "dev10" before
  // "dev9", unlike their numeric order.
  const MATFile::NodeMap data{
      {"/dev10/a.b", nodeOf<CoreDouble>({CoreDouble(1, 0.5)})},
      {"/dev10/demods/0/sample", nodeOf(demodSamples(2))},
      {"/dev10/demods/1/sample", nodeOf(demodSamples(3))},
      {"/dev10/demods10/x", nodeOf<CoreDouble>({CoreDouble(1, 10.0)})},
      {"/dev10/demods2/x", nodeOf<CoreDouble>({CoreDouble(1, 2.0)})},
      {"/dev10/empty", std::make_shared<qvData<CoreDouble>>(true)},
      {"/dev10/never", never},
      {"/dev10/none", std::make_shared<QvNodeNone>()},
      {"/dev10/v", nodeOf<CoreDouble>({CoreDouble(1, 7.0)})},
      {"/dev10/v/y", nodeOf<CoreDouble>({CoreDouble(1, 8.0)})},
      {"/dev10/wmb", wmb},
      {"/dev11/demods/1/sample", nodeOf(demodSamples(1))},
      {"/dev12/advisor", nodeOf<CoreAdvisorWave>({advisor})},
      {"/dev12/asyncreply", nodeOf<CoreAsyncReply>({reply})},
      {"/dev12/aux", nodeOf<CoreAuxInSample>({aux})},
      {"/dev12/bytes", nodeOf<std::string>({"ab"}, false)},
      {"/dev12/complex", nodeOf<CoreComplex>({complexValue})},
      {"/dev12/counter", nodeOf<CoreCounterSample>({counter})},
      {"/dev12/dio", nodeOf<CoreDioSample>({dio})},
      {"/dev12/impedance", nodeOf<CoreImpedanceSample>({impedance})},
      {"/dev12/integer", nodeOf<CoreInteger>({integer})},
      {"/dev12/pwa", nodeOf<CorePwaWave>({pwa})},
      {"/dev12/scope", nodeOf<CoreScopeWave>({scopeWave(0, 2, 3)})},
      {"/dev12/spectrum", nodeOf<CoreSpectrumWave>({spectrum})},
      {"/dev12/string", nodeOf<CoreString>({text})},
      {"/dev12/sweeper", nodeOf<CoreSweeperWave>({sweep})},
      {"/dev12/treechange", nodeOf<CoreTreeChange>({change})},
      {"/dev12/trigger", nodeOf<CoreTriggerSample>({trigger})},
      {"/dev12/vector", nodeOf<CoreVectorData>({vectorOf(QV_VECTOR_ELEMENT_TYPE_UINT8, {1, 2})})},
      {"/dev9/x", nodeOf<CoreDouble>({CoreDouble(1, 9.0)})},
  };
  MATFile file(folder, "run", 0, 0);
  file.save(data);
  // Read before the further saves, so what is printed belongs to the first map. It goes to
  // standard output, where the calling test can compare it.
  for (const std::string& warning : file.warnings()) {
    std::cout << warning << "\n";
  }
  // The top-level name is a number, which is not a valid MATLAB variable name on its own.
  file.save({{"/3/x", nodeOf<CoreDouble>({CoreDouble(1, 3.0)})}});
  // An empty map is the last case: a save with no nodes at all.
  file.save({});
}
}  // namespace
}  // namespace qvn

int main(int argc, char** argv) {
  // With a wrong number of arguments the command stays empty and fails the check below, so one
  // test handles both a wrong count and an unknown word. Past that check argv[2] is known to
  // exist.
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "elements" && command != "layouts" && command != "save") {
    std::cerr << "usage: qvn_mat_cases elements|layouts|save <folder>\n";
    return 2;
  }
  try {
    if (command == "elements") {
      qvn::writeElements(argv[2]);
    } else if (command == "layouts") {
      qvn::writeLayouts(argv[2]);
    } else {
      qvn::writeSaves(argv[2]);
    }
  } catch (const std::exception& e) {
    std::cerr << "qvn_mat_cases: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
