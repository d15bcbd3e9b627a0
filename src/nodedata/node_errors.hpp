#pragma once

#include <cstdint>

namespace qvn {

// QVAPIException "Illegal signal index <index>." for a signal index that
// names no signal of a record.
[[noreturn]] void throwExceptionIllegalIndex(std::uint64_t index);

// QVAPIException "Accessing last data chunk on empty data.", raised by every
// node operation that needs the last chunk of a node without chunks.
[[noreturn]] void throwLastDataChunkNotFound();

}  // namespace qvn
