/*
 * Turns chunk metadata into Python objects: a dictionary with the shape of its field arrays, the
 * header and flags dictionaries, and arrays for vector data. makeChunkDict sets the sample count
 * first and passes the result to applyChunkHeader, which compares the header's grid with that
 * count and may make the shape two-dimensional; shape() then reports it for the arrays to be made.
 * makeVectorArray allocates numeric arrays without filling them and tells the caller how many
 * bytes to copy.
 */
#include "python/py_chunk_dict.hpp"

#include <cstdint>
#include <vector>

#include "foundation/logging/log_record.hpp"
#include "paths/vector_element_type.hpp"
#include "python/py_values.hpp"

namespace qvn::python {

std::vector<py::ssize_t> PyChunkDict::shape() const {
  if (ndim == 2) {
    return {static_cast<py::ssize_t>(dim0), static_cast<py::ssize_t>(dim1)};
  }
  return {static_cast<py::ssize_t>(dim0)};
}

PyChunkDict makeChunkDict(std::size_t n, const ChunkHeader* header) {
  PyChunkDict out;
  // Set before applyChunkHeader runs, which accepts a grid only if it holds exactly this many
  // samples.
  out.dim0 = n;
  if (header != nullptr) {
    applyChunkHeader(out, *header);
  }
  return out;
}

void applyChunkHeader(PyChunkDict& out, const ChunkHeader& header) {
  if (header.gridrows != 0 || header.gridcols != 0) {
    // Widened before multiplying so that large counts do not wrap: 65536 by 65536 in 32 bits would
    // give 0 and match an empty chunk.
    const std::uint64_t gridSize = std::uint64_t{header.gridrows} * header.gridcols;
    // A grid of 3 rows and 4 columns reshapes 12 samples to (3, 4), while 10 samples keep (10).
    // The ndim test keeps an already shaped result from being compared again by its row count.
    if (out.ndim == 1 && gridSize == out.dim0) {
      out.dim0 = header.gridrows;
      out.dim1 = header.gridcols;
      out.ndim = 2;
    }
  }
  if (header.hasHeaderInfo()) {
    out.dict["header"] = chunkHeaderToDict(header);
  }
}

py::dict chunkHeaderToDict(const ChunkHeader& header) {
  py::dict dict;
  dict["systemtime"] = uint64ToArray(header.systemtime);
  dict["createdtimestamp"] = uint64ToArray(header.createdtimestamp);
  dict["changedtimestamp"] = uint64ToArray(header.changedtimestamp);
  dict["flags"] = uint32ToArray(header.flags);
  dict["moduleflags"] = uint32ToArray(header.moduleflags);
  dict["chunksizebytes"] = uint64ToArray(header.chunksizebytes);
  dict["name"] = nameToPython(header.name);
  dict["status"] = uint32ToArray(header.status);
  dict["groupindex"] = uint32ToArray(header.groupindex);
  dict["color"] = uint32ToArray(header.color);
  dict["activerow"] = uint32ToArray(header.activerow);
  dict["triggernumber"] = uint64ToArray(header.triggernumber);
  dict["gridrows"] = uint32ToArray(header.gridrows);
  dict["gridcols"] = uint32ToArray(header.gridcols);
  dict["gridmode"] = uint32ToArray(header.gridmode);
  dict["gridoperation"] = uint32ToArray(header.gridoperation);
  dict["griddirection"] = uint32ToArray(header.griddirection);
  dict["gridrepetitions"] = uint32ToArray(header.gridrepetitions);
  dict["gridcoldelta"] = doubleToArray(header.gridcoldelta);
  dict["gridcoloffset"] = doubleToArray(header.gridcoloffset);
  dict["gridrowdelta"] = doubleToArray(header.gridrowdelta);
  dict["gridrowoffset"] = doubleToArray(header.gridrowoffset);
  dict["bandwidth"] = doubleToArray(header.bandwidth);
  dict["center"] = doubleToArray(header.center);
  dict["nenbw"] = doubleToArray(header.nenbw);
  return dict;
}

py::dict chunkFlagsToDict(const ChunkStatus& status) {
  py::dict dict;
  dict["trigger"] = py::int_(status.trigger);
  dict["dataloss"] = py::bool_(status.dataloss);
  dict["blockloss"] = py::bool_(status.blockloss);
  dict["ratechange"] = py::bool_(status.ratechange);
  dict["invalidtimestamp"] = py::bool_(status.invalidtimestamp);
  dict["mindelta"] = py::int_(status.mindelta);
  // Logged at each conversion, so every chunk converted with the flag set gives its own warning.
  if (status.dataloss) {
    logging::LogRecord(logging::warning) << "Data loss detected. Check data loss indicators.";
  }
  if (status.invalidtimestamp) {
    logging::LogRecord(logging::warning) << "Timestamp delta detected. Timestamp data may be invalid.";
  }
  return dict;
}

namespace {

template <class T>
std::pair<py::object, std::size_t> wholeElements(std::size_t size) {
  // Rounds down: 10 bytes of a 4-byte type give 2 elements and 8 bytes to copy, so the 2 trailing
  // bytes are neither allocated nor copied.
  const std::size_t count = size / sizeof(T);
  return {makeArray<T>({static_cast<py::ssize_t>(count)}), count * sizeof(T)};
}

}  // namespace

std::pair<py::object, std::size_t> makeVectorArray(std::uint32_t elementType,
                                                   const std::uint8_t* bytes, std::size_t size) {
  switch (elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8:
      return wholeElements<std::uint8_t>(size);
    case QV_VECTOR_ELEMENT_TYPE_UINT16:
      return wholeElements<std::uint16_t>(size);
    case QV_VECTOR_ELEMENT_TYPE_UINT32:
      return wholeElements<std::uint32_t>(size);
    case QV_VECTOR_ELEMENT_TYPE_UINT64:
      return wholeElements<std::uint64_t>(size);
    case QV_VECTOR_ELEMENT_TYPE_FLOAT:
      return wholeElements<float>(size);
    case QV_VECTOR_ELEMENT_TYPE_DOUBLE:
      return wholeElements<double>(size);
    case QV_VECTOR_ELEMENT_TYPE_ASCIIZ:
      // The text is already complete, so the 0 tells the caller to copy nothing. Only this case
      // reads `bytes`.
      return {textVectorToPython(bytes, size), 0};
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      return wholeElements<std::complex<float>>(size);
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return wholeElements<std::complex<double>>(size);
    default:
      // Throws for the unknown type, so no path leaves the switch without a result.
      elementTypeError(elementType);
  }
}

}  // namespace qvn::python
