/*
 * Gives the node tests their shared tools: limit constants, two ways to get a node type's visitor
 * slot, a maker of recognisable samples, and two wrappers that turn a thrown exception into a
 * string. The slot is known at compile time from the type's place in VisitorOrder and at run time
 * from the number written in the matching SlotRecorder override. Both numberings must change
 * together when a value type is added or moved, or the comparison of the two loses its meaning.
 * The wrappers return "" when nothing is thrown, so success and refusal can be checked with one
 * string comparison.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/exception/get_error_info.hpp>

#include "foundation/exception.hpp"

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"

namespace qvn::test {

inline constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Compared as a whole string with the message of the thrown exception, so a change of wording in
// the nodes has to be made here too.
inline const std::string kNoChunk = "Accessing last data chunk on empty data.";

// The node types in the order of the visitor's operations (slot = index).
using VisitorOrder =
    std::tuple<qvData<WmbDemodulatorVectorData>, qvData<WmbScopeVectorData>,
               qvData<WmbResultLoggerVectorData>, qvData<WmbWaveformVectorData>,
               qvData<CoreTriggerSample>, qvData<CoreCounterSample>, qvData<CoreImpedanceSample>,
               qvData<CoreVectorData>, qvData<CoreAsyncReply>, qvData<CoreAdvisorWave>,
               qvData<CoreSpectrumWave>, qvData<CoreSweeperWave>, qvData<CoreTreeChange>,
               qvData<CoreScopeWave>, qvData<CorePwaWave>, qvData<CoreComplex>, qvData<CoreDouble>,
               qvData<CoreDioSample>, qvData<CoreAuxInSample>, qvData<CoreDemodSample>,
               qvData<std::uint64_t>, qvData<CoreInteger>, qvData<std::string>, qvData<CoreString>,
               QvNodeNone>;

template <class Node, std::size_t I = 0>
constexpr int visitorSlot() {
  if constexpr (std::is_same_v<Node, std::tuple_element_t<I, VisitorOrder>>) {
    return static_cast<int>(I);
  } else {
    return visitorSlot<Node, I + 1>();
  }
}

// Records which visitor operation was called last (-1: none).
class SlotRecorder : public CoreNodeVisitor {
 public:
  int slot = -1;
  void visit(qvData<WmbDemodulatorVectorData>&) override { slot = 0; }
  void visit(qvData<WmbScopeVectorData>&) override { slot = 1; }
  void visit(qvData<WmbResultLoggerVectorData>&) override { slot = 2; }
  void visit(qvData<WmbWaveformVectorData>&) override { slot = 3; }
  void visit(qvData<CoreTriggerSample>&) override { slot = 4; }
  void visit(qvData<CoreCounterSample>&) override { slot = 5; }
  void visit(qvData<CoreImpedanceSample>&) override { slot = 6; }
  void visit(qvData<CoreVectorData>&) override { slot = 7; }
  void visit(qvData<CoreAsyncReply>&) override { slot = 8; }
  void visit(qvData<CoreAdvisorWave>&) override { slot = 9; }
  void visit(qvData<CoreSpectrumWave>&) override { slot = 10; }
  void visit(qvData<CoreSweeperWave>&) override { slot = 11; }
  void visit(qvData<CoreTreeChange>&) override { slot = 12; }
  void visit(qvData<CoreScopeWave>&) override { slot = 13; }
  void visit(qvData<CorePwaWave>&) override { slot = 14; }
  void visit(qvData<CoreComplex>&) override { slot = 15; }
  void visit(qvData<CoreDouble>&) override { slot = 16; }
  void visit(qvData<CoreDioSample>&) override { slot = 17; }
  void visit(qvData<CoreAuxInSample>&) override { slot = 18; }
  void visit(qvData<CoreDemodSample>&) override { slot = 19; }
  void visit(qvData<std::uint64_t>&) override { slot = 20; }
  void visit(qvData<CoreInteger>&) override { slot = 21; }
  void visit(qvData<std::string>&) override { slot = 22; }
  void visit(qvData<CoreString>&) override { slot = 23; }
  void visit(QvNodeNone&) override { slot = 24; }
};

// A sample whose timestamp (or, for byte arrays, its text) identifies it.
template <class T>
T sampleAt(std::uint64_t timestamp) {
  // Byte arrays are plain strings without a timestamp member. The branch not taken is discarded at
  // compile time, so the assignment below is not compiled for them.
  if constexpr (std::is_same_v<T, std::string>) {
    return std::to_string(timestamp);
  } else {
    T record{};
    record.timestamp = timestamp;
    return record;
  }
}

// Runs `call` and returns the name of the function that threw the library
// exception it throws, or "" when it throws nothing.
template <class Call>
std::string throwSiteOf(Call&& call) {
  try {
    call();
  } catch (const Exception& e) {
    // The lookup gives a null pointer when the exception carries no function name. That case gets
    // a text of its own, because "" already means that nothing was thrown.
    const char* const* function = boost::get_error_info<boost::throw_function>(e);
    return function != nullptr ? *function : "no throw site";
  }
  return {};
}

// Runs `call` and returns the message of the exception it throws of type E,
// or "" when it throws nothing.
template <class E, class Call>
std::string messageOf(Call&& call) {
  try {
    // Only E and types derived from it are caught. An exception of another type leaves this
    // function and fails the test that called it.
    call();
  } catch (const E& e) {
    return e.what();
  }
  return {};
}

}  // namespace qvn::test
