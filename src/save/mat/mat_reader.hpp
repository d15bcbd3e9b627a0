#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "save/mat/mat_base.hpp"
#include "save/mat/mat_elements.hpp"
#include "save/mat/mat_input.hpp"
#include "save/mat/mat_matrices.hpp"

// Reading level-5 data elements back into the writer's element classes. The
// 128-byte file header is the caller's: reading starts at an element tag.
// Each step logs what it read at status severity. Malformed input raises
// QVAPIException naming the offset; nothing is zero-filled or guessed.

namespace qvn {

// Reads one element: a matrix (MATArray, MATCell, MATStruct, MATString), a
// plain numeric data element (MATNumeric), the matrix held by a compressed
// element, or an empty pointer for a small data element at this level.
std::shared_ptr<MATBase> readElement(MATInput& in);

// A new, empty matrix of the flags' class; Exception "Not yet implemented."
// for sparse, object and unknown classes.
std::shared_ptr<MATBase> createElement(const MATFlags& flags);
// A new MATNumeric of the tag's data type; Exception "Not yet implemented."
// for other types.
std::shared_ptr<MATBase> createElement(const MATTag& tag);

// Inflates a zlib stream into `out`; throws QVAPIException for corrupt or
// truncated data and when the result would exceed `limit` bytes.
void decompressVector(const std::vector<char>& compressed, std::vector<char>& out,
                      std::uint64_t limit = mat::defaultInflateLimit);

}  // namespace qvn
