#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "nodedata/qv_data.hpp"

// The Python object of one chunk, one overload per record type: a dict of
// column arrays, a bare array (values without time stamps) or a list (events,
// waves, vectors). The keys and dtypes of each are listed in conversions.md.
// Caller's thread, interpreter lock held.

namespace qvn::python {

namespace py = pybind11;

#define QVN_PY_DECLARE_CHUNK_TO_PYTHON(T) \
  py::object chunkToPython(const qvDataChunk<T>& chunk, bool timestamped, bool debug);
QVN_NODE_VALUE_TYPES(QVN_PY_DECLARE_CHUNK_TO_PYTHON)
QVN_PY_DECLARE_CHUNK_TO_PYTHON(std::uint64_t)
#undef QVN_PY_DECLARE_CHUNK_TO_PYTHON

}  // namespace qvn::python
