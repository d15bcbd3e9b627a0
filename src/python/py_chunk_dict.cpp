#include "python/py_chunk_dict.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/logging/log_record.hpp"
#include "foundation/utils/kept_blocks.hpp"
#include "paths/vector_element_type.hpp"
#include "python/py_values.hpp"

namespace qvn::python {

namespace {

constexpr std::size_t kSmallestArray = std::size_t{1} << 18;
constexpr std::size_t kHugePage = std::size_t{1} << 21;
// Room for the arrays of a few polls of fast streams; more freed memory goes
// back to the system, the memory kept longest first.
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

// Never destroyed: arrays may outlive every other object at exit.
KeptBlocks& keptArrayMemory() {
  static KeptBlocks* kept = new KeptBlocks({~std::size_t{0}, kKeptBytes, ~std::size_t{0}});
  return *kept;
}

// Powers of two, so that arrays of a steady stream that vary a little in
// length share one class.
std::size_t sizeClass(std::size_t bytes) {
  std::size_t capacity = kSmallestArray;
  while (capacity < bytes) {
    capacity *= 2;
  }
  return capacity;
}

void freeArrayMemory(void* data, std::size_t) { std::free(data); }

void giveArrayMemory(ArrayMemory memory) {
  if (!keptArrayMemory().keep(memory.data, memory.capacity, true, freeArrayMemory)) {
    std::free(memory.data);
  }
}

}  // namespace

ArrayMemory takeArrayMemory(std::size_t bytes) {
  if (bytes < kSmallestArray || bytes > (std::size_t{1} << 62)) {
    return {};
  }
  const std::size_t capacity = sizeClass(bytes);
  if (void* data = keptArrayMemory().take(capacity)) {
    return {data, capacity};
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* data = std::aligned_alloc(capacity >= kHugePage ? kHugePage : page, capacity);
  if (data == nullptr) {
    throw std::bad_alloc();
  }
  // Hints only, ignored where the system does not offer them.
  if (capacity >= kHugePage) {
    ::madvise(data, capacity, MADV_HUGEPAGE);
  }
  ::madvise(data, capacity, MADV_POPULATE_WRITE);
  return {data, capacity};
}

py::capsule arrayMemoryOwner(ArrayMemory memory) {
  try {
    auto held = std::make_unique<ArrayMemory>(memory);
    py::capsule owner(held.get(), [](void* owned) {
      const std::unique_ptr<ArrayMemory> given(static_cast<ArrayMemory*>(owned));
      giveArrayMemory(*given);
    });
    held.release();
    return owner;
  } catch (...) {
    giveArrayMemory(memory);
    throw;
  }
}

std::vector<py::ssize_t> PyChunkDict::shape() const {
  if (ndim == 2) {
    return {static_cast<py::ssize_t>(dim0), static_cast<py::ssize_t>(dim1)};
  }
  return {static_cast<py::ssize_t>(dim0)};
}

PyChunkDict makeChunkDict(std::size_t n, const ChunkHeader* header) {
  PyChunkDict out;
  out.dim0 = n;
  if (header != nullptr) {
    applyChunkHeader(out, *header);
  }
  return out;
}

void applyChunkHeader(PyChunkDict& out, const ChunkHeader& header) {
  if (header.gridrows != 0 || header.gridcols != 0) {
    const std::uint64_t gridSize = std::uint64_t{header.gridrows} * header.gridcols;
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
      return {textVectorToPython(bytes, size), 0};
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      return wholeElements<std::complex<float>>(size);
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return wholeElements<std::complex<double>>(size);
    default:
      elementTypeError(elementType);
  }
}

}  // namespace qvn::python
