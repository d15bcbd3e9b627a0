#pragma once

#include "binmsg/payload_reader.hpp"
#include "binmsg/session_raw_sequence.hpp"
#include "nodedata/event_path.hpp"
#include "qvn/qv_types.h"

// Turns the node values of received data messages into QVEvent records.

namespace qvn::binmsg {

// Fills the event from one data message: value type, count, the path as the
// server spelled it and the values. Refuses any other message type, a path
// above 255 bytes and payloads that do not fit their layout.
void fillEvent(const SessionRawSequence& sequence, QVEvent& event);

// Fills the event's data area from the cursor to the end of the payload; the
// caller has set value type, count and path. The count is checked against
// the bytes copied for every value type of known layout.
void setEventData(PayloadCursor cursor, PayloadCursor end, QVEvent& event);

// Unpacks one vector transfer frame into the QVVectorData that heads the
// event's data area.
void setEventVectorData(PayloadCursor cursor, PayloadCursor end, QVEvent& event);

}  // namespace qvn::binmsg
