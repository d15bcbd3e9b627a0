#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "nodedata/chunk_header.hpp"
#include "nodedata/chunk_status.hpp"
#include "python/numpy_array_memory.hpp"

// Chunk metadata in Python results: the dictionary of one chunk with the
// shape of its field arrays, the "header" and the chunk flags dictionaries.
// Everything here runs on the caller's thread with the interpreter lock held.

namespace qvn::python {

namespace py = pybind11;

// The dictionary of one chunk and the shape its field arrays take: (dim0)
// or, for a module result on a grid, (dim0, dim1).
struct PyChunkDict {
  py::dict dict;
  std::size_t dim0 = 0;
  std::size_t dim1 = 1;
  int ndim = 1;

  std::vector<py::ssize_t> shape() const;
  std::size_t elementCount() const { return ndim == 2 ? dim0 * dim1 : dim0; }
};

// A new dictionary for `n` samples, shaped by the chunk's header when there
// is one (applyChunkHeader).
PyChunkDict makeChunkDict(std::size_t n, const ChunkHeader* header);

// Gives `out` the header's grid shape when it sets one and it holds exactly
// the `out.dim0` samples (any other grid would leave elements unfilled or
// lose samples, so the shape stays one-dimensional); adds "header" when the
// header carries its information flag.
void applyChunkHeader(PyChunkDict& out, const ChunkHeader& header);

// The 25 header fields, each a one-element array but "name" (a str).
py::dict chunkHeaderToDict(const ChunkHeader& header);

// "trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp",
// "mindelta"; logs a warning for data loss and for an invalid time stamp.
py::dict chunkFlagsToDict(const ChunkStatus& status);

// A new uninitialised array that NumPy owns; NumPy's error is raised when it
// cannot be made.
template <class T>
py::array_t<T> makeArray(const std::vector<py::ssize_t>& shape) {
  std::size_t bytes = sizeof(T);
  for (const py::ssize_t extent : shape) {
    if (extent < 0 || __builtin_mul_overflow(bytes, static_cast<std::size_t>(extent), &bytes)) {
      return py::array_t<T>(shape);
    }
  }
  if (bytes < kLargeArrayBytes) {
    return py::array_t<T>(shape);
  }
  const LargeArrayAllocation large;
  return py::array_t<T>(shape);
}

// The object for a vector of element type `elementType` over `size` bytes:
// an uninitialised one-dimensional array of whole elements, or for text
// vectors the finished text; second: the bytes to copy into the array.
// Unknown types throw QVTypeMismatchException "Unknown vector element type <t>".
std::pair<py::object, std::size_t> makeVectorArray(std::uint32_t elementType,
                                                   const std::uint8_t* bytes, std::size_t size);

}  // namespace qvn::python
