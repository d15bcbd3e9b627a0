/*
 * Computes an event's lower-case path once, when the holder is built.
 */
#include "nodedata/node_data.hpp"

#include "nodedata/event_path.hpp"

namespace qvn {

QvEventHolder::QvEventHolder(const QVEvent& event)
    : NodeData(eventPathLowerCase(event)), event_(&event) {}

}  // namespace qvn
