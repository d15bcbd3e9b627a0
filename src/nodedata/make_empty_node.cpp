/*
 * Maps a value-type code to a new node of the matching qvData<T>. One code is decided by API
 * level, the others by a table searched from top to bottom, and a code found in neither throws.
 * The remaining functions build on makeEmptyNode, adding a first chunk and then, for
 * eventValueAsDouble, the event's data.
 */
#include "nodedata/make_empty_node.hpp"

#include <string>

#include "foundation/exception.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace {

constexpr int kFirstCoreStringApiLevel = 6;

template <class T>
std::unique_ptr<QvNode> makeNode(bool timestamped) {
  return std::make_unique<qvData<T>>(timestamped);
}

// `make` points to an instance of makeNode, which lets a run-time code select a compile-time type.
struct NodeKind {
  std::uint32_t code;
  std::unique_ptr<QvNode> (*make)(bool);
  bool timestamped;
};

// The flag belongs to the code and not to the type: CoreDouble and CoreInteger each appear once
// without timestamps and once with them. Codes must be unique, as the first match wins.
constexpr NodeKind kNodeKinds[] = {
    {QV_VALUE_TYPE_DOUBLE_DATA, makeNode<CoreDouble>, false},
    {QV_VALUE_TYPE_INTEGER_DATA, makeNode<CoreInteger>, false},
    {QV_VALUE_TYPE_DEMOD_SAMPLE, makeNode<CoreDemodSample>, true},
    {QV_VALUE_TYPE_SCOPE_WAVE_OLD, makeNode<CoreScopeWave>, false},
    {QV_VALUE_TYPE_AUXIN_SAMPLE, makeNode<CoreAuxInSample>, true},
    {QV_VALUE_TYPE_DIO_SAMPLE, makeNode<CoreDioSample>, true},
    {QV_VALUE_TYPE_BYTE_ARRAY, makeNode<std::string>, false},
    {QV_VALUE_TYPE_PWA_WAVE, makeNode<CorePwaWave>, true},
    {QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD, makeNode<CoreTreeChange>, false},
    {QV_VALUE_TYPE_DOUBLE_DATA_TS, makeNode<CoreDouble>, true},
    {QV_VALUE_TYPE_INTEGER_DATA_TS, makeNode<CoreInteger>, true},
    {QV_VALUE_TYPE_COMPLEX_DATA, makeNode<CoreComplex>, true},
    {QV_VALUE_TYPE_SCOPE_WAVE, makeNode<CoreScopeWave>, true},
    {QV_VALUE_TYPE_SCOPE_WAVE_EX, makeNode<CoreScopeWave>, true},
    {QV_VALUE_TYPE_CNT_SAMPLE, makeNode<CoreCounterSample>, true},
    {QV_VALUE_TYPE_TRIG_SAMPLE, makeNode<CoreTriggerSample>, true},
    {QV_VALUE_TYPE_TREE_CHANGE_DATA, makeNode<CoreTreeChange>, true},
    {QV_VALUE_TYPE_ASYNC_REPLY, makeNode<CoreAsyncReply>, true},
    {QV_VALUE_TYPE_VECTOR_DATA, makeNode<CoreVectorData>, true},
    {QV_VALUE_TYPE_IMPEDANCE_SAMPLE, makeNode<CoreImpedanceSample>, true},
    {QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR, makeNode<WmbWaveformVectorData>, true},
    {QV_VALUE_TYPE_WMB_RESULT_LOGGER_VECTOR, makeNode<WmbResultLoggerVectorData>, true},
    {QV_VALUE_TYPE_WMB_SCOPE_VECTOR, makeNode<WmbScopeVectorData>, true},
    {QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, makeNode<WmbDemodulatorVectorData>, true},
};

}  // namespace

std::unique_ptr<QvNode> makeEmptyNode(std::uint32_t valueType, int apiLevel) {
  // Handled before the table because the element type depends on the level: 5 gives std::string, 6
  // gives CoreString.
  if (valueType == QV_VALUE_TYPE_BYTE_ARRAY_TS) {
    return apiLevel < kFirstCoreStringApiLevel ? makeNode<std::string>(true)
                                               : makeNode<CoreString>(true);
  }
  for (const NodeKind& kind : kNodeKinds) {
    if (kind.code == valueType) {
      return kind.make(kind.timestamped);
    }
  }
  // The signed cast makes codes from 2^31 on print as negative numbers; 0xFFFFFFFF appears as -1.
  BOOST_THROW_EXCEPTION(Exception("Unknown node type (" +
                                  std::to_string(static_cast<std::int32_t>(valueType)) +
                                  "). Consider to upgrade the Orvion API."));
}

std::unique_ptr<QvNode> makeEmptyNodeWithChunk(std::uint32_t valueType, int apiLevel) {
  std::unique_ptr<QvNode> node = makeEmptyNode(valueType, apiLevel);
  // The node has no chunk to copy a status from, so this one starts with the default status.
  node->ensureChunkCount(1);
  return node;
}

std::unique_ptr<QvNode> makeEmptyNodeForEvent(const QVEvent& event, int apiLevel) {
  return makeEmptyNodeWithChunk(event.valueType, apiLevel);
}

// Builds a temporary node for each call and frees it on return. An unknown value type throws here
// just as in makeEmptyNode.
double eventValueAsDouble(const QVEvent& event, std::uint32_t apiLevel) {
  std::unique_ptr<QvNode> node = makeEmptyNodeForEvent(event, static_cast<int>(apiLevel));
  node->appendData(event);
  return node->lastValueAsDouble();
}

}  // namespace qvn
