// qvn_save_csv_probe SCENARIO FOLDER [SEPARATOR [LOCALE]]: writes the CSV
// save of one scenario into FOLDER and prints "write N" for every
// CSVSaver::write (N being what it returned).
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "save/csv/csv_saver.hpp"
#include "csv_nodes.hpp"

namespace qvn::test {
namespace {

using NodeMap = CSVSaver::NodeMap;

// Settings shared by all scenarios. The separator and locale defaults hold when the command line
// leaves them out; main always fills in the folder.
struct Options {
  std::string folder;
  std::string separator = ";";
  std::string locale = "C";
};

CoreDioSample dio(std::uint64_t timestamp, std::uint32_t bits) {
  CoreDioSample sample;
  sample.timestamp = timestamp;
  sample.dio = bits;
  return sample;
}

// The text "write " goes out before saver.write runs, as C++17 evaluates << from left to right. A
// save that throws therefore leaves "write " on standard output with no count after it, and the
// exception travels on to main.
void write(CSVSaver& saver, const NodeMap& nodes, const Options& options) {
  std::cout << "write " << saver.write(nodes, options.locale) << "\n";
}

// Works for any wave type that has a timestamp, a samplecount and a signalMap. Both signals hold
// three values to agree with samplecount, so a signal added by a caller should have three as well.
template <class Wave>
Wave signalWave(std::uint64_t timestamp) {
  Wave wave;
  wave.timestamp = timestamp;
  wave.samplecount = 3;
  wave.signalMap["x"] = {0.5, 1.5, 2.5};
  wave.signalMap["grid"] = {1000000.123456789, 2000000.5, 3e6};
  return wave;
}

// Builds one map with a node per record type, plus nodes for the edge cases of chunks and text.
// Each node is stored under the same path it was made with. Apart from the demodulator node, all
// are made with multiChunk false.
NodeMap valueTypeNodes() {
  NodeMap nodes;
  // Three chunks, the middle one empty: time stamps 10 to 12, none, then 20 and 21.
  auto demodNode = makeNode<CoreDemodSample>(
      "/dev8/demods/0/sample", {demods(10, 3), {}, demods(20, 2)});
  // Changes the chunk's own copy of the record. x was 0.001 * 10 = 0.01, and y keeps the -0.01
  // that demod() derived from it.
  demodNode->chunks().front()->samples[0].x = 0.000123456789;
  // The chunk name holds the default separator and double quotes, so it can't be written as a bare
  // field.
  demodNode->chunks().front()->header->name = "run&#65;;\"x\"";
  // Leaves the last chunk without a header, and so without its created stamp of 102; the first two
  // chunks keep 100 and 101.
  demodNode->chunks().back()->header = nullptr;
  nodes[demodNode->path()] = demodNode;
  CoreAuxInSample aux;
  aux.timestamp = 5;
  aux.ch0 = 1.25;
  aux.ch1 = -2.5;
  nodes["/dev8/auxins/0/sample"] = makeNode<CoreAuxInSample>("/dev8/auxins/0/sample", {{aux}}, false);
  CoreComplex complexValue;
  complexValue.timestamp = 6;
  complexValue.value = {1.5, -0.5};
  nodes["/dev8/complex"] = makeNode<CoreComplex>("/dev8/complex", {{complexValue}}, false);
  CoreCounterSample counter;
  counter.timestamp = 7;
  counter.counter = -3;
  counter.trigger = 4;
  nodes["/dev8/counter"] = makeNode<CoreCounterSample>("/dev8/counter", {{counter}}, false);
  nodes["/dev8/dio"] = makeNode<CoreDioSample>("/dev8/dio", {{dio(8, 255)}}, false);
  // Both chunks are empty, so the value set as lastSample below is the only one this node has.
  auto lastValue = makeNode<CoreDouble>("/dev8/double", {{}, {}}, false);
  lastValue->lastSample() = CoreDouble(9, 3.25);
  nodes["/dev8/double"] = lastValue;
  CoreImpedanceSample impedance;
  impedance.timestamp = 10;
  impedance.z = {100.0, -50.0};
  impedance.frequency = 1000.000000001;
  impedance.phase = 0.1;
  impedance.flags = 3;
  impedance.trigger = 0;
  impedance.param0 = impedance.param1 = impedance.drive = impedance.bias = 1.0;
  nodes["/dev8/imp"] = makeNode<CoreImpedanceSample>("/dev8/imp", {{impedance}}, false);
  CoreInteger integer(-42);
  integer.timestamp = 11;
  nodes["/dev8/integer"] = makeNode<CoreInteger>("/dev8/integer", {{integer}}, false);
  CoreString text;
  text.timestamp = 12;
  // Separator, quotes and a line break in one value; the plain record after it in the same chunk
  // has none of them.
  text.value = "a;b\"c\"\nd";
  CoreString plain;
  plain.timestamp = 13;
  plain.value = "plain text";
  nodes["/dev8/string"] = makeNode<CoreString>("/dev8/string", {{text, plain}}, false);
  CoreTreeChange change;
  change.timestamp = 14;
  change.action = 2;
  // The comma matters only when the probe is run with "," as its separator.
  change.name = "/dev8/new,node";
  nodes["/dev8/tree"] = makeNode<CoreTreeChange>("/dev8/tree", {{change}}, false);
  CoreTriggerSample trigger;
  trigger.timestamp = 15;
  trigger.sampletick = 16;
  trigger.trigger = 1;
  trigger.missedtriggers = 2;
  trigger.awgtrigger = 3;
  trigger.dio = 4;
  trigger.sequenceindex = 5;
  nodes["/dev8/trigger"] = makeNode<CoreTriggerSample>("/dev8/trigger", {{trigger}}, false);
  // The records are bare strings with no time stamp member, hence the final false for timestamped.
  nodes["/dev8/bytes"] =
      makeNode<std::string>("/dev8/bytes", {{std::string("raw bytes")}}, false, false);
  CoreAsyncReply reply;
  reply.timestamp = 17;
  reply.sampletimestamp = 18;
  reply.command = 3;
  reply.resultcode = -1;
  reply.tag = 9;
  nodes["/dev8/reply"] = makeNode<CoreAsyncReply>("/dev8/reply", {{reply}}, false);
  // No chunk at all here, against one empty chunk in the next node. Neither sets lastSample,
  // unlike /dev8/double.
  nodes["/dev8/nochunks"] = makeNode<CoreDouble>("/dev8/nochunks", {}, false);
  nodes["/dev8/unset"] = makeNode<CoreDouble>("/dev8/unset", {{}}, false);
  CorePwaWave pwa;
  pwa.timestamp = 19;
  pwa.samplecount = 100;
  pwa.frequency = 1234.5678901234567;
  pwa.harmonic = 2;
  pwa.type = 1;
  // Four bins with phases 0, 0.5, 1 and 1.5 and counts 10 to 13. The number of bins is independent
  // of the samplecount of 100.
  for (int i = 0; i < 4; ++i) {
    CorePwaBin bin;
    bin.binphase = i * 0.5;
    bin.x = i;
    bin.y = -i;
    bin.countbin = 10 + i;
    pwa.bins.push_back(bin);
  }
  nodes["/dev8/pwa"] = makeNode<CorePwaWave>("/dev8/pwa", {{pwa}}, false);
  // Starts from the shared x and grid signals, then adds a frequency signal and an integer one,
  // each again three values long.
  auto sweep = signalWave<CoreSweeperWave>(20);
  sweep.signalMap["frequency"] = {1000000.123456789, 1e6 + 0.5, 1e6 + 1};
  sweep.integerSignalMap["count"] = {1, 2, 3};
  nodes["/dev8/sweep"] = makeNode<CoreSweeperWave>("/dev8/sweep", {{sweep}}, false);
  nodes["/dev8/spectrum"] =
      makeNode<CoreSpectrumWave>("/dev8/spectrum", {{signalWave<CoreSpectrumWave>(21)}}, false);
  nodes["/dev8/advisor"] =
      makeNode<CoreAdvisorWave>("/dev8/advisor", {{signalWave<CoreAdvisorWave>(22)}}, false);
  nodes["/dev8/wmb"] =
      makeNode<WmbDemodulatorVectorData>("/dev8/wmb", {{WmbDemodulatorVectorData()}}, false);
  return nodes;
}

void rows(const Options& options) {
  CSVSaver saver(options.folder, "rows", 0, 0, options.separator, false);
  write(saver, valueTypeNodes(), options);
  saver.finish();
}

// Fills all three sample vectors to the same length whatever the format is; sampleFormat is only
// stored in the wave. For i = 0, 1, 2 the 16-bit values are -3, -2, -1 and the 32-bit ones 0,
// 100000, 200000.
CoreScopeWave scopeWave(std::uint8_t sampleFormat, std::size_t samples) {
  CoreScopeWave wave;
  wave.timestamp = 30;
  wave.triggertimestamp = 29;
  wave.dt = 1e-6;
  wave.channelinput = {3, 1, 2, 0};
  wave.channelbwlimit = {1, 0, 0, 0};
  wave.channelscaling = {0.5f, 1.0f, 1.0f, 1.0f};
  wave.channeloffset = {0.0, 0.0, 0.0, 0.0};
  wave.sampleformat = sampleFormat;
  for (std::size_t i = 0; i < samples; ++i) {
    wave.int16Samples.push_back(static_cast<std::int16_t>(i) - 3);
    wave.int32Samples.push_back(static_cast<std::int32_t>(i) * 100000);
    wave.floatSamples.push_back(static_cast<float>(i) / 3.0f);
  }
  return wave;
}

// Callers must name Element, because it can't be deduced from a braced list.
template <class Element>
CoreVectorData vector(std::vector<Element> elements) {
  CoreVectorData record(elements);
  record.timestamp = 40;
  return record;
}

void scope(const Options& options) {
  CSVSaver saver(options.folder, "scope", 0, 0, options.separator, false);
  NodeMap nodes;
  // One chunk holds four waves that differ in both format and length, so the layout can change
  // from one record to the next.
  nodes["/dev8/scopes/0/wave"] = makeNode<CoreScopeWave>(
      "/dev8/scopes/0/wave",
      {{scopeWave(0, 5), scopeWave(1, 2), scopeWave(6, 3), scopeWave(3, 2)}}, false, true);
  nodes["/dev8/scopes/1/wave"] =
      makeNode<CoreScopeWave>("/dev8/scopes/1/wave", {{scopeWave(1, 4)}}, false, false);
  CoreVectorData text;
  text.elementType = QV_VECTOR_ELEMENT_TYPE_ASCIIZ;
  text.data = std::make_shared<CoreVectorData::Buffer>();
  text.timestamp = 41;
  // The copy takes over the element type and time stamp 41. It is then given a buffer of its own,
  // rather than having the first one filled, so that text stays an empty but non-null vector.
  CoreVectorData word = text;
  const std::string hello = "hi;there";
  word.data = std::make_shared<CoreVectorData::Buffer>(hello.begin(), hello.end());
  nodes["/dev8/vectors"] = makeNode<CoreVectorData>(
      "/dev8/vectors",
      {{vector<std::uint8_t>({1, 10, 255}), vector<std::uint16_t>({65535}),
        vector<std::uint32_t>({4000000000u}), vector<std::uint64_t>({18446744073709551615ull}),
        vector<float>({0.5f, -1.25f}), vector<double>({1.0 / 3.0}),
        vector<std::complex<float>>({{1.5f, 2.0f}}),
        vector<std::complex<double>>({{1.5, 2.0}, {-0.25, 0.0}}), text, word}},
      false);
  write(saver, nodes, options);
  // Writes the same node object a second time through the same saver, while the other two nodes
  // are absent from this save.
  NodeMap again;
  again["/dev8/scopes/0/wave"] = nodes["/dev8/scopes/0/wave"];
  write(saver, again, options);
  saver.finish();
}

// Line limit 4 (demodulator samples) or byte limit 200, with chunks that
// cross a roll-over.
void rollover(const Options& options, bool byBytes) {
  CSVSaver saver(options.folder, byBytes ? "bytes" : "lines", 0, 0, options.separator, false);
  // The limit that isn't under test stays at its CSVFile maximum, so only the other one can force
  // a new file.
  saver.setFileLimits(byBytes ? CSVFile::kMaxLines : 4, byBytes ? 200 : CSVFile::kMaxBytes);
  NodeMap nodes;
  // Nine samples in chunks of 2, 3 and 4, with time stamps running on from 0 to 8 across the chunk
  // borders.
  nodes["/dev8/demods/0/sample"] = makeNode<CoreDemodSample>(
      "/dev8/demods/0/sample", {demods(0, 2), demods(2, 3), demods(5, 4)});
  write(saver, nodes, options);
  saver.finish();
}

// Two saves into one folder, the second continuing the chunk numbers.
void append(const Options& options) {
  // Carries the chunk count between savers: each new saver starts at the sum of what the earlier
  // writes returned, 0 for the first.
  std::uint64_t offset = 0;
  for (int save = 0; save < 2; ++save) {
    // A fresh saver with the same name and file index, so nothing but the offset links it to the
    // previous one.
    CSVSaver saver(options.folder, "append", 0, offset, options.separator, false);
    NodeMap nodes;
    nodes["/dev8/demods/0/sample"] = makeNode<CoreDemodSample>(
        "/dev8/demods/0/sample", {demods(save * 10, 2), demods(save * 10 + 2, 1)});
    nodes["/dev8/double"] = makeNode<CoreDouble>("/dev8/double", {{CoreDouble(save, 0.5)}}, false);
    offset += saver.write(nodes, options.locale);
    saver.finish();
  }
}

// One saver, ten writes, one finish, as the save engine does.
void engine(const Options& options) {
  CSVSaver saver(options.folder, "engine", 0, 0, options.separator, false);
  // Time stamps run on from batch to batch, 0 to 2, then 3 to 5, up to 29. The nodes are new each
  // time, so their created stamps start again at 100.
  for (int batch = 0; batch < 10; ++batch) {
    NodeMap nodes;
    nodes["/dev8/demods/0/sample"] =
        makeNode<CoreDemodSample>("/dev8/demods/0/sample", {demods(batch * 3, 3)});
    nodes["/dev8/integer"] =
        makeNode<CoreInteger>("/dev8/integer", {{CoreInteger(batch)}, {CoreInteger(-batch)}}, false);
    write(saver, nodes, options);
  }
  saver.finish();
}

// A file name holding "." nests the folder element of the description.
void dotted(const Options& options) {
  // Read as a property tree path, "my.run_000" is two steps, "my" and "run_000".
  CSVSaver saver(options.folder, "my.run", 0, 0, options.separator, false);
  NodeMap nodes;
  nodes["/dev8/dio"] = makeNode<CoreDioSample>("/dev8/dio", {{dio(1, 2)}}, false);
  write(saver, nodes, options);
  saver.finish();
}

}  // namespace
}  // namespace qvn::test

int main(int argc, char** argv) {
  using namespace qvn::test;
  // argc counts the program name too, so 3 means that scenario and folder are both given. Exit
  // status 2 stands for a bad command line, 1 for a scenario that threw.
  if (argc < 3) {
    std::cerr << "usage: qvn_save_csv_probe SCENARIO FOLDER [SEPARATOR [LOCALE]]\n";
    return 2;
  }
  Options options;
  options.folder = argv[2];
  if (argc > 3) {
    options.separator = argv[3];
  }
  if (argc > 4) {
    options.locale = argv[4];
  }
  // The lambdas hold options by reference, so it must outlive this table. Nothing runs until one
  // of them is called below.
  const std::map<std::string, std::function<void()>> scenarios = {
      {"rows", [&] { rows(options); }},
      {"scope", [&] { scope(options); }},
      {"lines", [&] { rollover(options, false); }},
      {"bytes", [&] { rollover(options, true); }},
      {"append", [&] { append(options); }},
      {"engine", [&] { engine(options); }},
      {"dotted", [&] { dotted(options); }},
  };
  const auto scenario = scenarios.find(argv[1]);
  if (scenario == scenarios.end()) {
    std::cerr << "unknown scenario '" << argv[1] << "'\n";
    return 2;
  }
  // Turns a failed save, such as one with an unknown locale name, into a message and exit status 1
  // instead of a call to std::terminate.
  try {
    scenario->second();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
