/*
 * Turns one chunk of a result node into a C event block that callers can read without C++ types. A
 * visit method picks the chunk, works out the payload size and has updateEventSize prepare the
 * block behind the caller's slot; it then sets valueType and count and copies the samples in as
 * packed records. Sizing has to come first, because it may move the block and it resets the head.
 * Series of samples share copySeries, the two text types share copyText, and wave types write one
 * head followed by their elements. The visitor keeps no payload of its own: the slot and the
 * repository carry the state from one call to the next.
 */
#include "api/module_event.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/framework/pointer_repository.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"

namespace qvn {
namespace {

// The payload starts at data, so a block needs this many bytes in front of it. allocatedSize
// counts both parts, while the sizes passed to updateEventSize count the payload alone.
constexpr std::uint64_t kEventHeadSize = offsetof(QVModuleEvent, data);
// The largest block size the doubling can reach without overflowing.
constexpr std::uint64_t kLargestEventBlock = std::uint64_t{1} << 63;
// Series counts and text lengths are written as 32-bit numbers; anything larger is refused before
// the event is sized, so it cannot be cut short silently.
constexpr std::uint64_t kMaxEventCount = std::numeric_limits<std::uint32_t>::max();
// The heads the advisor, spectrum and sweeper waves are sized for: room
// beyond the head they are written with, which callers may read as the
// block's size.
constexpr std::uint64_t kAdvisorWaveSizingHead = 56;
constexpr std::uint64_t kSpectrumWaveSizingHead = 128;
constexpr std::uint64_t kSweeperWaveSizingHead = 320;

// Reported to C callers as 0x8002 by the exception barrier.
class BadEventAllocation : public std::bad_alloc {
 public:
  // The standard leaves the text of std::bad_alloc to the library; the override makes it the same
  // everywhere.
  const char* what() const noexcept override { return "bad allocation"; }
};

// Sizes that cannot be represented cannot be allocated either.
std::uint64_t checkedPayloadSize(std::uint64_t head, std::uint64_t elementSize,
                                 std::uint64_t count) {
  // Dividing the room that is left avoids a product that could wrap. With a head of 56 and 24-byte
  // elements, a count of 2^62 would multiply to a multiple of 2^64, wrap to 0 and ask for just 56
  // bytes. The first test guards the division for layouts without elements, where the result is
  // the head alone whatever the count. The head must not exceed kLargestEventBlock.
  if (elementSize != 0 && count > (kLargestEventBlock - head) / elementSize) {
    throw std::bad_alloc();
  }
  return head + elementSize * count;
}

// Returns a reference into the node, so the node has to keep the chunk while the visitor copies
// from it. The index is checked before the cast to a signed offset; with 3 chunks, 0 to 2 pass and
// 3 throws.
template <class T>
typename qvData<T>::Chunk& selectEventChunk(qvData<T>& node, std::uint64_t chunkIndex) {
  auto& chunks = node.chunks();
  if (chunks.empty() || chunkIndex >= chunks.size()) {
    BOOST_THROW_EXCEPTION(ApiCommandException());
  }
  return **std::next(chunks.begin(), static_cast<std::ptrdiff_t>(chunkIndex));
}

// For value types that fill an event with a single record. An empty chunk is refused as well as
// one with several records, so callers may use samples.front() without a check of their own.
template <class T>
typename qvData<T>::Chunk& selectEventRecord(qvData<T>& node, std::uint64_t chunkIndex) {
  auto& chunk = selectEventChunk(node, chunkIndex);
  if (chunk.samples.size() != 1) {
    BOOST_THROW_EXCEPTION(ApiCommandException());
  }
  return chunk;
}

// A chunk may have no header; it then yields the shared default one. The reference stays valid in
// both cases while the chunk lives, and nothing is copied.
template <class Chunk>
const ChunkHeader& chunkHeaderOf(const Chunk& chunk) {
  static const ChunkHeader kEmpty;
  return chunk.header ? *chunk.header : kEmpty;
}

// Zeroes the whole object, so fields a caller leaves unset go out as 0 instead of as leftover
// stack contents. Record has to be a plain C type, as it is cleared and later copied as raw bytes.
template <class Record>
Record zeroedRecord() {
  Record record;
  std::memset(&record, 0, sizeof(record));
  return record;
}

// Marks the event as one wave of the type and returns its head with the
// fields every wave carries; the event must already be sized.
template <class Head, class Wave>
Head startWave(QVModuleEvent& event, QVValueType_enum type, const Wave& wave) {
  // updateEventSize resets both fields to 0, so setting them before the sizing would lose them.
  // The count is 1 because the event holds one wave; the number of its elements is in the head's
  // samplecount.
  event.valueType = type;
  event.count = 1;
  auto head = zeroedRecord<Head>();
  head.timestamp = wave.timestamp;
  head.samplecount = wave.samplecount;
  head.flags = wave.flags;
  head.sampleformat = wave.sampleformat;
  return head;
}

// Returns the address just past the record, so calls chain into a packed sequence. Copying bytes
// instead of assigning through a cast pointer means that out needs no particular alignment. There
// is no bounds check: the event must have been sized for what is written.
template <class Record>
std::uint8_t* putRecord(std::uint8_t* out, const Record& record) {
  std::memcpy(out, &record, sizeof(record));
  return out + sizeof(record);
}

// At most 31 bytes of the name and a NUL, padded with NULs.
void copyTreeChangeName(char (&out)[QV_TREE_CHANGE_NAME_SIZE], const std::string& name) {
  // Stops at the first NUL in the name, so whatever follows an embedded NUL is dropped. The length
  // stays at least one below the array size, which leaves the memset below a byte to terminate
  // with: a 40-byte name gives 31 bytes and one NUL.
  const std::size_t length = strnlen(name.c_str(), sizeof(out) - 1);
  std::memcpy(out, name.data(), length);
  std::memset(out + length, 0, sizeof(out) - length);
}

// Element i of a signal; a signal shorter than the wave's samplecount reads
// as its default past its end rather than past its storage.
template <class Value>
Value signalAt(const std::vector<Value>& signal, std::uint64_t i, Value fallback) {
  return i < signal.size() ? signal[i] : fallback;
}

// The fields of one sweeper element, 8 bytes each, in their order; integer
// fields come from the wave's integer signals.
struct SweeperField {
  std::string name;
  bool integer;
};

// The order built here is the byte order of an element: eight common fields, then value, stddev
// and pwr for each quantity. "x" for instance adds "x", "xstddev" and "xpwr". The names are also
// the keys used to look up the wave's signals, so a changed name breaks the lookup and a changed
// order breaks the layout callers read.
std::vector<SweeperField> sweeperPointFields(std::initializer_list<const char*> quantities) {
  std::vector<SweeperField> fields = {{"grid", false},        {"bandwidth", false},
                                      {"count", true},        {"tc", false},
                                      {"tcmeas", false},      {"settling", false},
                                      {"settimestamp", true}, {"nexttimestamp", true}};
  for (const char* quantity : quantities) {
    for (const char* suffix : {"", "stddev", "pwr"}) {
      fields.push_back({std::string(quantity) + suffix, false});
    }
  }
  return fields;
}

// Describes how one element is laid out. elementSize() sizes the event and writeSweeperElements
// fills it from the same description, so a change to one has to be matched in the other.
struct SweeperLayout {
  std::vector<SweeperField> fields;
  // Format 2 ends with the low 32 bits of "flags" and 4 zero bytes.
  bool impedanceFlags = false;
  // Format 0 has 6 fields and takes 48 bytes. Format 1 has 8 + 7 * 3 = 29 fields, 232 bytes.
  // Format 2 has 8 + 9 * 3 = 35 fields and the flags, 280 + 8 = 288 bytes.
  std::uint64_t elementSize() const { return 8 * fields.size() + (impedanceFlags ? 8 : 0); }
};

// Indexed by sampleformat 0 to 2; formats 5 and above carry no elements.
const SweeperLayout& sweeperLayout(std::uint8_t sampleformat) {
  // Built once, on the first call, and shared from then on; callers get a reference to constant
  // data.
  static const SweeperLayout kLayouts[] = {
      {{{"grid", false},
        {"bandwidth", false},
        {"count", true},
        {"value", false},
        {"stddev", false},
        {"pwr", false}},
       false},
      {sweeperPointFields({"x", "y", "r", "phase", "frequency", "auxin0", "auxin1"}), false},
      {sweeperPointFields({"realz", "imagz", "absz", "phasez", "frequency", "param0", "param1",
                           "drive", "bias"}),
       true},
  };
  // Without fields or flags its element size is 0, so the payload is the sizing head alone.
  // Formats 3 and 4 would land here too, but the sweeper visit refuses them beforehand.
  static const SweeperLayout kHeadOnly;
  return sampleformat < std::size(kLayouts) ? kLayouts[sampleformat] : kHeadOnly;
}

// Writes samplecount elements of layout.elementSize() bytes each, which is what the caller sized
// the event for. The loops are bounded by the wave's samplecount and not by the signals, so a
// short signal is padded by signalAt and the surplus of a long one is left out.
void writeSweeperElements(std::uint8_t* out, CoreSweeperWave& wave, const SweeperLayout& layout) {
  // Each signal looked up once: a missing one is logged by the lookup.
  std::vector<const std::vector<double>*> doubles;
  // Runs parallel to doubles: for each field index one of the two holds a signal and the other a
  // null pointer, chosen by the field's integer mark. The pointers require that a later lookup
  // does not move signals found earlier.
  std::vector<const std::vector<std::uint64_t>*> integers;
  for (const SweeperField& field : layout.fields) {
    doubles.push_back(field.integer ? nullptr : &wave.doubleSignal(field.name));
    integers.push_back(field.integer ? &wave.integerSignal(field.name) : nullptr);
  }
  const std::vector<std::uint64_t>* flags =
      layout.impedanceFlags ? &wave.integerSignal("flags") : nullptr;
  for (std::uint64_t i = 0; i < wave.samplecount; ++i) {
    for (std::size_t f = 0; f < layout.fields.size(); ++f) {
      out = layout.fields[f].integer ? putRecord(out, signalAt(*integers[f], i, std::uint64_t{0}))
                                     : putRecord(out, signalAt(*doubles[f], i, kUnsetDouble));
    }
    if (flags != nullptr) {
      // The cast drops the upper half, so 0x100000003 is written as 3. The zero word after it
      // fills the element up to a multiple of 8 bytes, as elementSize() counts it.
      out = putRecord(out, static_cast<std::uint32_t>(signalAt(*flags, i, std::uint64_t{0})));
      out = putRecord(out, std::uint32_t{0});
    }
  }
}

// The bytes of the sample store that the scope wave's format selects.
struct ScopeStore {
  // Tells an unknown format apart from a known one whose store is empty; both have size 0, but the
  // scope visit throws just for the unknown one.
  bool known = false;
  const void* bytes = nullptr;
  std::uint64_t size = 0;
};

// Formats 4 to 6 use the same stores as 0 to 2. The size is in bytes and follows what the vector
// really holds: 1000 int16 samples give 2000. The pointer borrows from the wave and is valid while
// that vector is unchanged.
ScopeStore selectScopeStore(const CoreScopeWave& wave) {
  switch (wave.sampleformat) {
    case 0:
    case 4:
      return {true, wave.int16Samples.data(), wave.int16Samples.size() * sizeof(std::int16_t)};
    case 1:
    case 5:
      return {true, wave.int32Samples.data(), wave.int32Samples.size() * sizeof(std::int32_t)};
    case 2:
    case 6:
      return {true, wave.floatSamples.data(), wave.floatSamples.size() * sizeof(float)};
    default:
      return {};
  }
}

// Copies the head's fields as the wave declares them, without comparing the sample counts to the
// store. The std::copy calls are bounded by the wave's arrays, so these must be no longer than the
// head's arrays of the same name.
QVScopeWave scopeWaveHead(const CoreScopeWave& wave) {
  auto head = zeroedRecord<QVScopeWave>();
  head.timestamp = wave.timestamp;
  head.triggertimestamp = wave.triggertimestamp;
  head.dt = wave.dt;
  std::copy(wave.channelenable.begin(), wave.channelenable.end(), head.channelenable);
  std::copy(wave.channelinput.begin(), wave.channelinput.end(), head.channelinput);
  head.triggerenable = wave.triggerenable;
  head.triggerinput = wave.triggerinput;
  std::copy(wave.channelbwlimit.begin(), wave.channelbwlimit.end(), head.channelbwlimit);
  std::copy(wave.channelmath.begin(), wave.channelmath.end(), head.channelmath);
  std::copy(wave.channelscaling.begin(), wave.channelscaling.end(), head.channelscaling);
  head.sequencenumber = wave.sequencenumber;
  head.segmentnumber = wave.segmentnumber;
  head.blocknumber = wave.blocknumber;
  head.totalsamples = wave.totalsamples;
  head.datatransfermode = wave.datatransfermode;
  head.blockmarker = wave.blockmarker;
  head.flags = wave.flags;
  head.sampleformat = wave.sampleformat;
  head.samplecount = wave.samplecount;
  std::copy(wave.channeloffset.begin(), wave.channeloffset.end(), head.channeloffset);
  head.totalsegments = wave.totalsegments;
  return head;
}

}  // namespace

// Stores references and the slot's address, so the entry, the slot and the repository have to
// outlive the visitor. The slot must exist, though it may hold a null event. Nothing is allocated
// until a visit needs the block.
CoreNodeToQVModuleEventVisitor::CoreNodeToQVModuleEventVisitor(const PathNodeMap::value_type& entry,
                                                               std::uint64_t chunkIndex,
                                                               QVModuleEvent** eventSlot,
                                                               PointerRepository& repository)
    : entry_(entry), chunkIndex_(chunkIndex), eventSlot_(eventSlot), repository_(repository) {}

// Records the whole block size, head included, and puts the block in the slot at once, so the
// caller can reach it even if a later step throws. The other head fields are still unset here;
// updateEventSize fills them next.
QVModuleEvent& CoreNodeToQVModuleEventVisitor::initialiseBlock(void* block, std::uint64_t size) {
  auto* event = static_cast<QVModuleEvent*>(block);
  event->allocatedSize = size;
  *eventSlot_ = event;
  return *event;
}

// Comes before anything a visit writes to the event: it may replace the block, and it overwrites
// the head even when the block stays. Use the returned reference afterwards, not a pointer taken
// from the slot earlier.
QVModuleEvent& CoreNodeToQVModuleEventVisitor::updateEventSize(std::uint64_t payloadSize,
                                                               const ChunkHeader& header) {
  // Subtracting on the right keeps the sum below from wrapping, and bounds it so that the doubling
  // loop ends.
  if (payloadSize > kLargestEventBlock - kEventHeadSize) {
    throw std::bad_alloc();
  }
  const std::uint64_t needed = payloadSize + kEventHeadSize;
  // Grows in powers of two from the minimum, so one byte more than twice the minimum gives four
  // times the minimum. A series of slightly growing chunks therefore seldom needs a new block.
  std::uint64_t size = QV_MODULE_EVENT_MIN_SIZE;
  while (size < needed) {
    size <<= 1;
  }
  QVModuleEvent* event = *eventSlot_;
  // Three cases in a fixed order: no block yet, a block the repository does not know, and a known
  // one that is too small. The membership test has to precede the read of allocatedSize, since an
  // unknown pointer may not lead to an event. A block that is large enough falls through and is
  // reused; it is not shrunk.
  if (event == nullptr) {
    event = &initialiseBlock(repository_.allocate(size), size);
  } else if (!repository_.contains(event)) {
    throw BadEventAllocation();
  } else if (event->allocatedSize < size) {
    // The old block is gone once reallocate starts; never hand its address back.
    *eventSlot_ = nullptr;
    // Nothing of the old contents is needed afterwards: the head is filled anew below and the
    // payload by the visit. initialiseBlock also puts the new address into the slot cleared above.
    event = &initialiseBlock(repository_.reallocate(event, size), size);
  }
  // A caller may have moved the inner pointers; they are always set anew.
  event->header = &event->chunkHeader;
  clearQVChunkHeader(event->chunkHeader);
  // Until the visit sets its own type and count the event reads as holding no data, which is the
  // state it keeps for empty nodes and when a visit throws after sizing.
  event->valueType = 0;
  event->count = 0;
  event->value = event->data;
  const std::string& path = entry_.first;
  // A path that does not fit is cut to leave room for a terminating NUL; clearing the rest also
  // removes the tail of a longer path from an earlier use of the block.
  const std::size_t length = std::min(path.size(), sizeof(event->path) - 1);
  std::memcpy(event->path, path.data(), length);
  std::memset(event->path + length, 0, sizeof(event->path) - length);
  header.toQVChunkHeader(event->chunkHeader);
  return *event;
}

// Shared by the value types with one record per sample. Record is the C layout and fill copies a
// sample's fields into a zeroed one. The chunk and its size are checked before the event is
// touched. An empty chunk is valid: the event gets its value type, a count of 0 and no payload.
template <class Record, class T, class Fill>
void CoreNodeToQVModuleEventVisitor::copySeries(qvData<T>& node, std::uint32_t valueType,
                                                Fill fill) {
  auto& chunk = selectEventChunk(node, chunkIndex_);
  if (chunk.samples.size() > kMaxEventCount) {
    BOOST_THROW_EXCEPTION(ApiCommandException());
  }
  const auto count = static_cast<std::uint32_t>(chunk.samples.size());
  // Computed in 64 bits, as a count near 2^32 times the record size does not fit in 32.
  QVModuleEvent& event =
      updateEventSize(std::uint64_t{sizeof(Record)} * count, chunkHeaderOf(chunk));
  event.valueType = valueType;
  event.count = count;
  std::uint8_t* out = event.data;
  for (const T& sample : chunk.samples) {
    auto record = zeroedRecord<Record>();
    fill(sample, record);
    out = putRecord(out, record);
  }
}

// Writes an optional 8-byte timestamp, a 4-byte length and the bytes, with no terminating NUL, so
// readers have to go by the length. "abc" with a timestamp takes 8 + 4 + 3 = 15 bytes, and 4 + 3 =
// 7 without.
void CoreNodeToQVModuleEventVisitor::copyText(const ChunkHeader& header, bool stamped,
                                              std::uint64_t timestamp, const std::string& text) {
  if (text.size() > kMaxEventCount) {
    BOOST_THROW_EXCEPTION(ApiCommandException());
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  QVModuleEvent& event = updateEventSize(length + (stamped ? 16 : 4), header);
  event.valueType = stamped ? QV_VALUE_TYPE_BYTE_ARRAY_TS : QV_VALUE_TYPE_BYTE_ARRAY;
  // The text counts as one value; its length is in the payload, not in count.
  event.count = 1;
  std::uint8_t* out = event.data;
  if (stamped) {
    out = putRecord(out, timestamp);
  }
  out = putRecord(out, length);
  std::memcpy(out, text.data(), length);
}

// Gives a prepared event with its path, a default chunk header, value type 0 and count 0. No chunk
// is looked up, so the chunk index has no effect and a node without chunks does not throw.
void CoreNodeToQVModuleEventVisitor::copyEmpty() { updateEventSize(0, ChunkHeader{}); }

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreTriggerSample>& node) {
  copySeries<QVTriggerSample>(node, QV_VALUE_TYPE_TRIG_SAMPLE,
                              [](const CoreTriggerSample& s, QVTriggerSample& r) {
                                r.timestamp = s.timestamp;
                                r.sampletick = s.sampletick;
                                r.trigger = s.trigger;
                                r.missedtriggers = s.missedtriggers;
                                r.awgtrigger = s.awgtrigger;
                                r.dio = s.dio;
                                r.sequenceindex = s.sequenceindex;
                              });
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreCounterSample>& node) {
  copySeries<QVCounterSample>(node, QV_VALUE_TYPE_CNT_SAMPLE,
                              [](const CoreCounterSample& s, QVCounterSample& r) {
                                r.timestamp = s.timestamp;
                                // Converted to 32 unsigned bits: a wider integer keeps just its
                                // low 32, so a count past 2^32 - 1 starts again from 0.
                                r.counter = static_cast<std::uint32_t>(s.counter);
                                r.trigger = s.trigger;
                              });
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreImpedanceSample>& node) {
  copySeries<QVImpedanceSample>(node, QV_VALUE_TYPE_IMPEDANCE_SAMPLE,
                                [](const CoreImpedanceSample& s, QVImpedanceSample& r) {
                                  r.timestamp = s.timestamp;
                                  // The complex value is split here into two separate fields of
                                  // the C record.
                                  r.realz = s.z.real();
                                  r.imagz = s.z.imag();
                                  r.frequency = s.frequency;
                                  r.phase = s.phase;
                                  r.flags = s.flags;
                                  r.trigger = s.trigger;
                                  r.param0 = s.param0;
                                  r.param1 = s.param1;
                                  r.drive = s.drive;
                                  r.bias = s.bias;
                                });
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreAsyncReply>& node) {
  copySeries<QVAsyncReply>(node, QV_VALUE_TYPE_ASYNC_REPLY,
                           [](const CoreAsyncReply& s, QVAsyncReply& r) {
                             r.timestamp = s.timestamp;
                             r.sampletimestamp = s.sampletimestamp;
                             r.command = s.command;
                             // The code goes out as 16 unsigned bits, so a result of -1 would read
                             // as 65535.
                             r.resultcode = static_cast<std::uint16_t>(s.resultcode);
                             r.tag = s.tag;
                           });
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreAdvisorWave>& node) {
  auto& chunk = selectEventRecord(node, chunkIndex_);
  CoreAdvisorWave& wave = chunk.samples.front();
  // Sized with the larger sizing head, but the samples start right behind the head really written.
  // The spare bytes end up after the last sample, so readers must not take the sizing head as the
  // offset of the first one.
  const std::uint64_t payload =
      checkedPayloadSize(kAdvisorWaveSizingHead, sizeof(QVAdvisorWaveSample), wave.samplecount);
  QVModuleEvent& event = updateEventSize(payload, chunkHeaderOf(chunk));
  auto head = startWave<QVAdvisorWave>(event, QV_VALUE_TYPE_ADVISOR_WAVE, wave);
  std::uint8_t* out = putRecord(event.data, head);
  const std::vector<double>& grid = wave.signal("grid");
  const std::vector<double>& x = wave.signal("x");
  const std::vector<double>& y = wave.signal("y");
  for (std::uint64_t i = 0; i < wave.samplecount; ++i) {
    out = putRecord(out, QVAdvisorWaveSample{signalAt(grid, i, kUnsetDouble),
                                             signalAt(x, i, kUnsetDouble),
                                             signalAt(y, i, kUnsetDouble)});
  }
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreSpectrumWave>& node) {
  auto& chunk = selectEventRecord(node, chunkIndex_);
  CoreSpectrumWave& wave = chunk.samples.front();
  const std::uint64_t payload =
      checkedPayloadSize(kSpectrumWaveSizingHead, sizeof(QVSpectrumWaveSample),
                         wave.samplecount);
  QVModuleEvent& event = updateEventSize(payload, chunkHeaderOf(chunk));
  auto head = startWave<QVSpectrumWave>(event, QV_VALUE_TYPE_SPECTRUM_WAVE, wave);
  head.spectrummode = wave.spectrummode;
  head.window = wave.window;
  head.bandwidth = wave.bandwidth;
  head.rate = wave.rate;
  head.center = wave.center;
  head.resolution = wave.resolution;
  head.aliasingreject = wave.aliasingreject;
  head.nenbw = wave.nenbw;
  head.overlap = wave.overlap;
  std::uint8_t* out = putRecord(event.data, head);
  // This order is the field order within one written sample. Five doubles make 40 bytes, and the
  // event was sized with sizeof(QVSpectrumWaveSample), so the list and that struct have to change
  // together.
  const std::vector<double>* signals[] = {&wave.signal("grid"), &wave.signal("filter"),
                                          &wave.signal("x"), &wave.signal("y"),
                                          &wave.signal("r")};
  for (std::uint64_t i = 0; i < wave.samplecount; ++i) {
    for (const std::vector<double>* signal : signals) {
      out = putRecord(out, signalAt(*signal, i, kUnsetDouble));
    }
  }
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreSweeperWave>& node) {
  auto& chunk = selectEventRecord(node, chunkIndex_);
  CoreSweeperWave& wave = chunk.samples.front();
  // Tested before the sizing, so a refused wave leaves the slot and the event's former contents as
  // they were.
  if (wave.sampleformat == 3 || wave.sampleformat == 4) {
    BOOST_THROW_EXCEPTION(QVAPIException("Unsupported conversion of WMB demodulator data."));
  }
  const SweeperLayout& layout = sweeperLayout(wave.sampleformat);
  const std::uint64_t payload =
      checkedPayloadSize(kSweeperWaveSizingHead, layout.elementSize(), wave.samplecount);
  QVModuleEvent& event = updateEventSize(payload, chunkHeaderOf(chunk));
  auto head = startWave<QVSweeperWave>(event, QV_VALUE_TYPE_SWEEPER_WAVE, wave);
  head.sweepmode = wave.sweepmode;
  head.bandwidthmode = wave.bandwidthmode;
  // The elements follow the head without a gap. For a format without elements nothing more is
  // written, and the event consists of the head with its declared samplecount.
  writeSweeperElements(putRecord(event.data, head), wave, layout);
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreTreeChange>& node) {
  // The node decides, not the chunk: it selects both the record layout and the value type, and a
  // reader has to check the value type to know whether a timestamp comes before the action.
  if (node.isTimestamped()) {
    copySeries<QVTreeChangeTS>(node, QV_VALUE_TYPE_TREE_CHANGE_DATA,
                               [](const CoreTreeChange& s, QVTreeChangeTS& r) {
                                 r.timestamp = s.timestamp;
                                 r.action = s.action;
                                 copyTreeChangeName(r.name, s.name);
                               });
  } else {
    copySeries<QVTreeChange>(node, QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD,
                             [](const CoreTreeChange& s, QVTreeChange& r) {
                               r.action = s.action;
                               copyTreeChangeName(r.name, s.name);
                             });
  }
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreScopeWave>& node) {
  auto& chunk = selectEventRecord(node, chunkIndex_);
  const CoreScopeWave& wave = chunk.samples.front();
  // Counts the channels switched on, any nonzero byte being on. With none the product below is 0
  // and the declared size is the head plus 8 bytes.
  const auto channels = static_cast<std::uint64_t>(
      std::count_if(wave.channelenable.begin(), wave.channelenable.end(),
                    [](std::uint8_t enabled) { return enabled != 0; }));
  const ScopeStore store = selectScopeStore(wave);
  // Sized for the store as well, in case it holds more than the head declares.
  const std::uint64_t declared =
      checkedPayloadSize(sizeof(QVScopeWave) + 8, 4,
                         checkedPayloadSize(0, channels, wave.totalsamples));
  const std::uint64_t held = checkedPayloadSize(sizeof(QVScopeWave), 1, store.size);
  QVModuleEvent& event = updateEventSize(std::max(declared, held), chunkHeaderOf(chunk));
  std::uint8_t* out = putRecord(event.data, scopeWaveHead(wave));
  if (!store.known) {
    // The event keeps its prepared head and says it holds no data.
    BOOST_THROW_EXCEPTION(ApiCommandException());
  }
  // Set after the format check, so an event with an unknown format keeps value type 0 and count 0
  // from the sizing.
  event.valueType = QV_VALUE_TYPE_SCOPE_WAVE_EX;
  event.count = 1;
  // An empty vector may return a null data pointer, which memcpy does not accept even for 0 bytes.
  if (store.size != 0) {
    std::memcpy(out, store.bytes, store.size);
  }
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CorePwaWave>& node) {
  auto& chunk = selectEventRecord(node, chunkIndex_);
  const CorePwaWave& wave = chunk.samples.front();
  // Sized for the bins held as well, in case there are more than samplecount.
  const std::uint64_t bins = std::max<std::uint64_t>(wave.samplecount, wave.bins.size());
  QVModuleEvent& event =
      updateEventSize(checkedPayloadSize(sizeof(QVPwaWave), sizeof(QVPwaBin), bins),
                      chunkHeaderOf(chunk));
  event.valueType = QV_VALUE_TYPE_PWA_WAVE;
  event.count = 1;
  auto head = zeroedRecord<QVPwaWave>();
  head.timestamp = wave.timestamp;
  head.samplecount = wave.samplecount;
  head.inputselect = wave.inputselect;
  head.oscselect = wave.oscselect;
  head.harmonic = wave.harmonic;
  // Reports the bins really held, which may differ from samplecount. With a samplecount of 1024
  // and 1000 bins, room for 1024 is reserved, 1000 are written and bincount is 1000. A number
  // beyond 32 bits is capped instead of wrapping.
  head.bincount =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(wave.bins.size(), kMaxEventCount));
  head.frequency = wave.frequency;
  head.type = wave.type;
  head.mode = wave.mode;
  head.overflow = wave.overflow;
  head.commensurable = wave.commensurable;
  std::uint8_t* out = putRecord(event.data, head);
  for (const CorePwaBin& bin : wave.bins) {
    auto record = zeroedRecord<QVPwaBin>();
    record.binphase = bin.binphase;
    record.x = bin.x;
    record.y = bin.y;
    record.countbin = bin.countbin;
    out = putRecord(out, record);
  }
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreComplex>& node) {
  copySeries<QVComplexDataTS>(node, QV_VALUE_TYPE_COMPLEX_DATA,
                              [](const CoreComplex& s, QVComplexDataTS& r) {
                                r.timestamp = s.timestamp;
                                r.real = s.value.real();
                                r.imag = s.value.imag();
                              });
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreDouble>& node) {
  // Without timestamps the payload is a bare array of doubles, so three samples take 24 bytes;
  // with them each value follows its own timestamp. Integer nodes are treated the same way below.
  if (node.isTimestamped()) {
    copySeries<QVDoubleDataTS>(node, QV_VALUE_TYPE_DOUBLE_DATA_TS,
                               [](const CoreDouble& s, QVDoubleDataTS& r) {
                                 r.timestamp = s.timestamp;
                                 r.value = s.value;
                               });
  } else {
    copySeries<double>(node, QV_VALUE_TYPE_DOUBLE_DATA,
                       [](const CoreDouble& s, double& r) { r = s.value; });
  }
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreDioSample>& node) {
  copySeries<QVDIOSample>(node, QV_VALUE_TYPE_DIO_SAMPLE,
                          [](const CoreDioSample& s, QVDIOSample& r) {
                            r.timestamp = s.timestamp;
                            r.bits = s.dio;
                          });
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreAuxInSample>& node) {
  copySeries<QVAuxInSample>(node, QV_VALUE_TYPE_AUXIN_SAMPLE,
                            [](const CoreAuxInSample& s, QVAuxInSample& r) {
                              r.timestamp = s.timestamp;
                              r.ch0 = s.ch0;
                              r.ch1 = s.ch1;
                            });
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreDemodSample>& node) {
  copySeries<QVDemodSample>(node, QV_VALUE_TYPE_DEMOD_SAMPLE,
                            [](const CoreDemodSample& s, QVDemodSample& r) {
                              r.timestamp = s.timestamp;
                              r.x = s.x;
                              r.y = s.y;
                              r.frequency = s.frequency;
                              r.phase = s.phase;
                              r.dio = s.dio;
                              r.trigger = s.trigger;
                              r.auxin0 = s.auxin0;
                              r.auxin1 = s.auxin1;
                            });
}

// Plain integers of this type have no event form here: the caller gets an event with the path and
// no data, not an error.
void CoreNodeToQVModuleEventVisitor::visit(qvData<std::uint64_t>&) { copyEmpty(); }

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreInteger>& node) {
  if (node.isTimestamped()) {
    copySeries<QVIntegerDataTS>(node, QV_VALUE_TYPE_INTEGER_DATA_TS,
                                [](const CoreInteger& s, QVIntegerDataTS& r) {
                                  r.timestamp = s.timestamp;
                                  r.value = s.value;
                                });
  } else {
    copySeries<std::int64_t>(node, QV_VALUE_TYPE_INTEGER_DATA,
                             [](const CoreInteger& s, std::int64_t& r) { r = s.value; });
  }
}

// These strings carry no time of their own, so a timestamped node takes it from the chunk's
// continuousTime. CoreString below brings its own timestamp.
void CoreNodeToQVModuleEventVisitor::visit(qvData<std::string>& node) {
  auto& chunk = selectEventRecord(node, chunkIndex_);
  // The whole value, also past a 0 byte: byte arrays are not texts.
  copyText(chunkHeaderOf(chunk), node.isTimestamped(), chunk.continuousTime, chunk.samples.front());
}

void CoreNodeToQVModuleEventVisitor::visit(qvData<CoreString>& node) {
  auto& chunk = selectEventRecord(node, chunkIndex_);
  const CoreString& text = chunk.samples.front();
  copyText(chunkHeaderOf(chunk), node.isTimestamped(), text.timestamp, text.value);
}

void CoreNodeToQVModuleEventVisitor::visit(QvNodeNone&) { copyEmpty(); }

void copyChunkToModuleEvent(const PathNodeMap::value_type& entry, std::uint64_t chunkIndex,
                            QVModuleEvent** eventSlot, PointerRepository& repository) {
  // The visitor lives for this one call. accept picks the visit method for the node's value type,
  // and the result is left in the slot; entry.second must point to a node.
  CoreNodeToQVModuleEventVisitor visitor(entry, chunkIndex, eventSlot, repository);
  entry.second->accept(visitor);
}

}  // namespace qvn
