#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "korl/common/awg_device_type.hpp"

namespace qvn::korl {

namespace node_value_kind {
// How a value is converted for a node. The 64-bit and floating-point kinds
// carry their width in the name, since long, float and double are keywords.
enum NodeValueKind : std::int32_t {
  integer = 0,
  int64 = 1,
  float32 = 2,
  float64 = 3,
  // 64-bit fixed point: Hz x 2^48 / sample rate.
  frequency = 4,
  // 23-bit two's-complement fraction of a turn.
  phase = 5,
};
}  // namespace node_value_kind
using node_value_kind::NodeValueKind;

// 32-bit words a value of the kind takes.
std::int32_t wordCount(NodeValueKind kind);

// The register behind one instrument node.
struct NodeRegisterEntry {
  std::uint32_t address = 0;
  NodeValueKind kind = node_value_kind::integer;
  // Written by the AWG core itself at directAddress, without a trap.
  bool direct = false;
  std::uint32_t directAddress = 0;
};

using NodeTable = std::map<std::string, NodeRegisterEntry>;

// The node table of the target's device family, keyed by the path relative to
// the device in lower case; an empty table for no kind. Expanded from the
// family's block rules on each call: callers keep the result.
std::unique_ptr<NodeTable> makeNodeTable(AwgDeviceType type);

}  // namespace qvn::korl
