#pragma once

#include <cstdint>

#include "foundation/result_code.hpp"

namespace qvn {

// Loads a MEM file into buffer and returns a result code.
//
// The file holds tokens between blanks (space, tab, CR, LF) and comments
// ("//" to the line end, "/*" to the next "*/", where "/*/" already closes):
// a run of hex digits writes bytes at the write position (an odd count gives
// the first digit a byte of its own), "@" with hex digits moves the write
// position to that byte offset (saturating at 2^32 - 1). A token ends at a
// blank or at the "/" of a comment; one left open at the end of the file is
// dropped. At most 4095 digits a token.
//
// The buffer is zeroed first and bytes no token writes stay 0; usedSize (may
// be null) receives the end of the furthest byte written, also when reading
// stops at an error. Codes: success; fileError when the file cannot be opened
// or read; commandFailed for a byte the grammar does not allow there;
// bufferTooSmall for a byte beyond the buffer or a longer token;
// invalidArgument, before anything is touched but usedSize, for a null file
// name or buffer or a size above 2^31 - 1 (a negative size of a 32-bit caller).
QVResult_enum writeBuffer(const char* fileName, std::uint8_t* buffer, std::uint32_t bufferSize,
                          std::int32_t* usedSize = nullptr);

}  // namespace qvn
