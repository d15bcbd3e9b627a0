/*
 * Maps a node's chunks to one MAT element, with the node type deciding whether a last value may
 * stand in for missing samples. Each visit overload hands its node to nodeToMAT, which picks the
 * frame and leaves the sample layout to the chunkToMAT overloads. The outcome is left in result
 * and neverReceived, which the next visit overwrites, so they have to be read after each accept.
 */
#include "save/mat/mat_visitor.hpp"

#include "save/mat/mat_layouts.hpp"
#include "save/mat/mat_matrices.hpp"

namespace qvn {
namespace {

template <class T>
bool isDefaultLastValue(const T& sample) {
  if constexpr (std::is_same_v<T, std::string>) {
    return sample.empty();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // A bare integer carries no time stamp, so the value 0 itself counts as never received.
    return sample == 0;
  } else {
    return sample.timestamp == 0;
  }
}

// The layout of a chunk the node holds; sample records are read from it
// while the file is written rather than copied.
template <class T>
MATElement sharedLayout(const std::shared_ptr<qvDataChunk<T>>& chunk, bool timestamped) {
  if constexpr (HasSharedChunkLayout<T>::value) {
    // The shared pointer lets the layout keep the chunk alive until the file is written; the other
    // branch passes a plain reference and hands over no ownership.
    return chunkToMAT(std::shared_ptr<const qvDataChunk<T>>(chunk), timestamped);
  } else {
    return chunkToMAT(*chunk, timestamped);
  }
}

}  // namespace

template <class T>
MATElement nodeToMAT(const qvData<T>& node, bool useLastValue) {
  const auto& chunks = node.chunks();
  if (chunks.empty()) {
    return makeEmptyMatrix();
  }
  if (node.isMultiChunk()) {
    if (chunks.size() == 1 && chunks.front()->samples.empty()) {
      return std::make_shared<MATCell>("", 0, 0);
    }
    // An empty chunk among several still takes a cell, so cell k always matches chunk k.
    auto cell = std::make_shared<MATCell>("", 1, chunks.size());
    std::size_t k = 0;
    for (const auto& chunk : chunks) {
      cell->setCell(k++, sharedLayout(chunk, node.isTimestamped()));
    }
    return cell;
  }
  const qvDataChunk<T>& last = *chunks.back();
  if (last.samples.empty() && useLastValue) {
    if (isDefaultLastValue(node.lastSample())) {
      return nullptr;
    }
    // This chunk is a temporary that dies with the statement, so it takes the reference overload,
    // not sharedLayout.
    return chunkToMAT(qvDataChunk<T>(node.lastSample()), node.isTimestamped());
  }
  return sharedLayout(chunks.back(), node.isTimestamped());
}

#define QVN_MAT_VISIT(T, useLastValue)             \
  void MATVisitor::visit(qvData<T>& node) {        \
    result = nodeToMAT(node, useLastValue);        \
    neverReceived = result == nullptr;             \
  }                                                \
  template MATElement nodeToMAT(const qvData<T>&, bool);

QVN_MAT_VISIT(CoreTriggerSample, false)
QVN_MAT_VISIT(CoreCounterSample, false)
QVN_MAT_VISIT(CoreImpedanceSample, false)
QVN_MAT_VISIT(CoreVectorData, false)
QVN_MAT_VISIT(CoreAsyncReply, false)
QVN_MAT_VISIT(CoreAdvisorWave, false)
QVN_MAT_VISIT(CoreSpectrumWave, false)
QVN_MAT_VISIT(CoreSweeperWave, false)
QVN_MAT_VISIT(CoreTreeChange, false)
QVN_MAT_VISIT(CoreScopeWave, false)
QVN_MAT_VISIT(CorePwaWave, false)
QVN_MAT_VISIT(CoreComplex, true)
QVN_MAT_VISIT(CoreDouble, true)
QVN_MAT_VISIT(CoreDioSample, false)
QVN_MAT_VISIT(CoreAuxInSample, false)
QVN_MAT_VISIT(CoreDemodSample, false)
QVN_MAT_VISIT(std::uint64_t, true)
QVN_MAT_VISIT(CoreInteger, true)
QVN_MAT_VISIT(std::string, true)
QVN_MAT_VISIT(CoreString, true)

#undef QVN_MAT_VISIT

void MATVisitor::visit(QvNodeNone&) {
  result = makeEmptyMatrix();
  neverReceived = false;
}

}  // namespace qvn
