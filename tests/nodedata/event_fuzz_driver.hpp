#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::test {

// Feeds one arbitrary input to the parsers of received events: as the head
// and data of an event appended (once or more) to a node of the value type
// it names, with detection settings it chooses, and as a raw scope event
// area of exactly its own size. Refusals (qvn::Exception) are expected;
// anything else escapes to the caller.
void feedEventInput(const std::uint8_t* input, std::size_t size);

}  // namespace qvn::test
