// Converts one result node per row into a module event and prints
// "<row> <size> <hex>": size is the allocatedSize of an event made from a
// null slot (0 when the slot stayed null); hex is the whole block of a second
// conversion into an event of that size (1024 when 0) whose bytes were 0xAA
// beforehand, with its two inner pointers replaced by their offsets in the
// block. tests/python/test_module_events.py packs the expected bytes with
// struct and compares.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <numeric>
#include <string>
#include <vector>

#include "api/module_event.hpp"
#include "api/module_event_nodes.hpp"
#include "modules/framework/pointer_repository.hpp"
#include "nodedata/qv_node_none.hpp"

namespace qvn::test {
namespace {

// The value both sides give element i of a named wave signal.
double signalValue(const std::string& name, std::size_t i) {
  // Adds up the character codes of the name and a quarter of the index, so the other side can
  // compute the same value from the name alone. For "x", code 120, element 3 is 120 + 0.75 =
  // 120.75. The 0.0 start value makes accumulate add in double.
  return std::accumulate(name.begin(), name.end(), 0.0) + static_cast<double>(i) / 4.0;
}

// Whole-number counterpart: the code sum times 10 plus the index, so "x" gives 1200, 1201 and so
// on. The uint64_t start value sets the type of the sum; a plain 0 would add in int.
std::uint64_t integerSignalValue(const std::string& name, std::size_t i) {
  return std::accumulate(name.begin(), name.end(), std::uint64_t{0}) * 10 + i;
}

// Numbers the seven fields upwards from `first`, so that two swapped fields would show in the
// bytes. The trigger row uses 1 and 11, which gives 1 to 7 and 11 to 17 without overlap.
CoreTriggerSample triggerSample(std::uint32_t first) {
  CoreTriggerSample s;
  s.timestamp = first;
  s.sampletick = first + 1;
  s.trigger = first + 2;
  s.missedtriggers = first + 3;
  s.awgtrigger = first + 4;
  s.dio = first + 5;
  s.sequenceindex = first + 6;
  return s;
}

CoreTreeChange treeChange(std::uint64_t timestamp, std::uint32_t action, const std::string& name) {
  CoreTreeChange change;
  change.timestamp = timestamp;
  change.action = action;
  change.name = name;
  return change;
}

CoreSweeperWave sweeperWave(int type) {
  CoreSweeperWave wave(type, 2, 7, 8, 9);
  wave.timestamp = 47;
  // Both loops overwrite only the elements the wave has after construction; no signal is added and
  // no length changes.
  for (auto& [name, values] : wave.signalMap) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = signalValue(name, i);
    }
  }
  for (auto& [name, values] : wave.integerSignalMap) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = integerSignalValue(name, i);
    }
  }
  return wave;
}

// Addresses differ from run to run, so the two pointers are printed as distances from the start of
// the block, which stay the same. The patch goes into a copy: the event keeps its real pointers.
void printBlock(const std::string& row, std::uint64_t firstSize, const QVModuleEvent* event) {
  std::vector<std::uint8_t> bytes(event->allocatedSize);
  std::memcpy(bytes.data(), event, bytes.size());
  const auto* base = reinterpret_cast<const std::uint8_t*>(event);
  const std::uint64_t headerOffset = reinterpret_cast<const std::uint8_t*>(event->header) - base;
  const std::uint64_t valueOffset = static_cast<const std::uint8_t*>(event->value) - base;
  // Eight bytes are written over each pointer field, which takes pointers to be 64 bits wide.
  std::memcpy(bytes.data() + offsetof(QVModuleEvent, header), &headerOffset, 8);
  std::memcpy(bytes.data() + offsetof(QVModuleEvent, value), &valueOffset, 8);
  std::printf("%s %llu ", row.c_str(), static_cast<unsigned long long>(firstSize));
  for (std::uint8_t byte : bytes) {
    std::printf("%02x", byte);
  }
  std::printf("\n");
}

void emit(const std::string& row, std::shared_ptr<QvNode> node) {
  const auto entry = resultEntry("/dev1/module/" + row, std::move(node));
  PointerRepository repository;
  QVModuleEvent* fresh = nullptr;
  copyChunkToModuleEvent(entry, 0, &fresh, repository);
  // The converter may leave the slot null, and then there is no event to read a size from.
  const std::uint64_t firstSize = fresh == nullptr ? 0 : fresh->allocatedSize;

  const std::uint64_t size = firstSize == 0 ? QV_MODULE_EVENT_MIN_SIZE : firstSize;
  // Taken from the repository that the converter is given, since it refuses an event owned by
  // another one.
  auto* prepared = static_cast<QVModuleEvent*>(repository.allocate(size));
  // A byte that the conversion leaves alone stays 0xAA and so shows in the dump; on a zeroed block
  // it would look like a written zero.
  std::memset(prepared, 0xAA, size);
  // The fill has wiped the head too. Size and inner pointers are put back so that the block again
  // looks like an existing event that can be reused.
  prepared->allocatedSize = size;
  prepared->header = &prepared->chunkHeader;
  prepared->value = prepared->data;
  QVModuleEvent* slot = prepared;
  copyChunkToModuleEvent(entry, 0, &slot, repository);
  // A changed slot means that the converter replaced the block, and the filler went with it, so
  // the row says this instead of giving bytes.
  if (slot != prepared) {
    std::printf("%s moved\n", row.c_str());
    return;
  }
  printBlock(row, firstSize, slot);
  repository.deallocate(slot);
  if (fresh != nullptr) {
    repository.deallocate(fresh);
  }
}

// The numbers are a contract with the Python test: a value changed here has to change there too.
// They mostly differ from field to field, so that a misplaced field changes the dump. An exception
// from one row ends the dump, since nothing here catches it.
void emitAll() {
  emit("trigger", makeResultNode<CoreTriggerSample>(true, {triggerSample(1), triggerSample(11)}));
  CoreCounterSample counter;
  counter.timestamp = 21;
  counter.counter = -5;
  counter.trigger = 22;
  emit("counter", makeResultNode<CoreCounterSample>(true, {counter}));
  CoreImpedanceSample impedance;
  impedance.timestamp = 31;
  impedance.z = {1.5, 2.5};
  impedance.frequency = 3.5;
  impedance.phase = 4.5;
  impedance.flags = 32;
  impedance.trigger = 33;
  impedance.param0 = 5.5;
  impedance.param1 = 6.5;
  impedance.drive = 7.5;
  impedance.bias = 8.5;
  emit("impedance", makeResultNode<CoreImpedanceSample>(true, {impedance}));
  CoreAsyncReply reply;
  reply.timestamp = 41;
  reply.sampletimestamp = 42;
  reply.command = 43;
  // Needs more than 16 bits: a field of that width would keep only 0x2345.
  reply.resultcode = 0x12345;
  reply.tag = 44;
  emit("asyncreply", makeResultNode<CoreAsyncReply>(true, {reply}));

  CoreAdvisorWave advisor(2, 3, {1, 2}, {3, 4}, {5, 6});
  advisor.timestamp = 45;
  emit("advisor", makeResultNode<CoreAdvisorWave>(true, {advisor}));
  CoreSpectrumWave spectrum(1, 2);
  spectrum.timestamp = 46;
  spectrum.flags = 4;
  spectrum.spectrummode = 5;
  spectrum.window = 6;
  spectrum.bandwidth = 1.25;
  spectrum.rate = 2.25;
  spectrum.center = 3.25;
  spectrum.resolution = 4.25;
  spectrum.aliasingreject = 5.25;
  spectrum.nenbw = 6.25;
  spectrum.overlap = 7.25;
  // Runs on across the signals: grid gets 10 and 11, filter 12 and 13, x 14 and 15, y 16 and 17, r
  // 18 and 19. A signal stored in the wrong place is thus told by its numbers.
  double next = 10;
  for (const char* name : {"grid", "filter", "x", "y", "r"}) {
    spectrum.signal(name) = {next, next + 1};
    next += 2;
  }
  emit("spectrum", makeResultNode<CoreSpectrumWave>(true, {spectrum}));
  for (int type : {0, 1, 2}) {
    emit("sweeper" + std::to_string(type),
         makeResultNode<CoreSweeperWave>(true, {sweeperWave(type)}));
  }
  // The signals are filled as for type 0 and the format is changed only afterwards, so the wave
  // still holds their values while it names format 5.
  CoreSweeperWave headOnly = sweeperWave(0);
  headOnly.sampleformat = 5;
  emit("sweeper5", makeResultNode<CoreSweeperWave>(true, {headOnly}));

  // The two names have 21 and 40 characters. The second node is made without time stamps, hence
  // the timestamp of 0 in its change.
  emit("treechange_ts",
       makeResultNode<CoreTreeChange>(true, {treeChange(61, 62, "/dev1/demods/0/sample")}));
  emit("treechange", makeResultNode<CoreTreeChange>(
                         false, {treeChange(0, 63, "/dev1/abcdefghijklmnopqrstuvwxyz/0123456")}));
  emit("scope", makeResultNode<CoreScopeWave>(true, {twoChannelScopeWave(0)}));
  emit("scope4", makeResultNode<CoreScopeWave>(false, {twoChannelScopeWave(4)}));

  CorePwaWave pwa;
  pwa.timestamp = 81;
  pwa.samplecount = 2;
  pwa.inputselect = 82;
  pwa.oscselect = 83;
  pwa.harmonic = 84;
  pwa.frequency = 85.5;
  pwa.type = 1;
  pwa.mode = 2;
  pwa.overflow = 3;
  pwa.commensurable = 4;
  pwa.bins.resize(2);
  // The doubles run on from bin to bin: 0.5, 1.5, 2.5 in the first and 3.5, 4.5, 5.5 in the
  // second, with counts 86 and 87.
  for (std::size_t i = 0; i < 2; ++i) {
    pwa.bins[i].binphase = 0.5 + 3.0 * static_cast<double>(i);
    pwa.bins[i].x = 1.5 + 3.0 * static_cast<double>(i);
    pwa.bins[i].y = 2.5 + 3.0 * static_cast<double>(i);
    pwa.bins[i].countbin = 86 + static_cast<std::uint32_t>(i);
  }
  emit("pwa", makeResultNode<CorePwaWave>(true, {pwa}));

  CoreComplex complex;
  complex.timestamp = 91;
  complex.value = {1.25, -2.5};
  emit("complex", makeResultNode<CoreComplex>(true, {complex}));
  emit("double_ts", makeResultNode<CoreDouble>(
                        true, {CoreDouble(101, 1.5), CoreDouble(102, 2.5), CoreDouble(103, 3.5)}));
  emit("double", makeResultNode<CoreDouble>(false, {CoreDouble(4.5), CoreDouble(5.5)}));
  CoreDioSample dio;
  dio.timestamp = 111;
  dio.dio = 0xA5A5;
  emit("dio", makeResultNode<CoreDioSample>(true, {dio}));
  CoreAuxInSample auxin;
  auxin.timestamp = 121;
  auxin.ch0 = 1.5;
  auxin.ch1 = 2.5;
  emit("auxin", makeResultNode<CoreAuxInSample>(true, {auxin}));
  CoreDemodSample demod;
  demod.timestamp = 131;
  demod.x = 1;
  demod.y = 2;
  demod.frequency = 3;
  demod.phase = 4;
  demod.dio = 132;
  demod.trigger = 133;
  demod.auxin0 = 5;
  demod.auxin1 = 6;
  emit("demod", makeResultNode<CoreDemodSample>(true, {demod}));
  CoreInteger stampedInteger(-7);
  stampedInteger.timestamp = 141;
  emit("integer_ts", makeResultNode<CoreInteger>(true, {stampedInteger}));
  emit("integer", makeResultNode<CoreInteger>(false, {CoreInteger(8), CoreInteger(-9)}));

  // The length is given because the text holds a null byte; built from the literal alone, the
  // string would end after "ab".
  emit("bytes", makeResultNode<std::string>(false, {std::string("ab\0c", 4)}));
  auto stampedBytes = makeResultNode<std::string>(true, {std::string("xyz")});
  // A std::string has no timestamp member as the other records do, so the time is set on the
  // chunk.
  stampedBytes->chunks().front()->continuousTime = 151;
  emit("bytes_ts", stampedBytes);
  CoreString longText;
  longText.timestamp = 161;
  // Letters repeat every 26 characters, so a shifted or cut text is noticed; the last one, at
  // index 299, is 'n' (299 % 26 = 13).
  for (int i = 0; i < 300; ++i) {
    longText.value.push_back(static_cast<char>('a' + i % 26));
  }
  emit("string_ts", makeResultNode<CoreString>(true, {longText}));
  CoreString text;
  text.value = "hello";
  emit("string", makeResultNode<CoreString>(false, {text}));
  emit("none", std::make_shared<QvNodeNone>());

  emit("vector", makeResultNode<CoreVectorData>(true, {CoreVectorData()}));
  // Built directly and not through makeResultNode, so no chunk is pushed into these four nodes.
  emit("wmb_demod", std::make_shared<qvData<WmbDemodulatorVectorData>>(true));
  emit("wmb_scope", std::make_shared<qvData<WmbScopeVectorData>>(true));
  emit("wmb_logger", std::make_shared<qvData<WmbResultLoggerVectorData>>(true));
  emit("wmb_waveform", std::make_shared<qvData<WmbWaveformVectorData>>(true));
}

}  // namespace
}  // namespace qvn::test

// Rows printed before an exception stay on stdout, so the exit status of 1 is what tells a cut
// dump from a whole one.
int main() {
  try {
    qvn::test::emitAll();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
