#pragma once

#include <cstdint>
#include <memory>

#include "nodedata/qv_node.hpp"
#include "qvn/qv_types.h"

namespace qvn {

// A new empty node (no chunk) of the qvData<T> and timestamped flag that a
// value-type code stands for. Code 38 gives byte arrays (std::string) below
// API level 6 and CoreString from level 6 on. Any other code, the module
// result waves' among them, throws Exception "Unknown node type (<code>).
// Consider to upgrade the Orvion API.".
std::unique_ptr<QvNode> makeEmptyNode(std::uint32_t valueType, int apiLevel);

// The same, holding one empty chunk.
std::unique_ptr<QvNode> makeEmptyNodeWithChunk(std::uint32_t valueType, int apiLevel);

// makeEmptyNodeWithChunk for the event's value type.
std::unique_ptr<QvNode> makeEmptyNodeForEvent(const QVEvent& event, int apiLevel);

// The newest value of a settings event (a number node's), as a double.
double eventValueAsDouble(const QVEvent& event, std::uint32_t apiLevel);

}  // namespace qvn
