// Chunks of fixed-size samples and plain values: one array per field,
// allocated at its final shape and filled sample by sample.
#include <algorithm>
#include <functional>
#include <utility>

#include "python/chunk_to_python.hpp"
#include "python/py_chunk_dict.hpp"
#include "python/py_values.hpp"

namespace qvn::python {
namespace {

// Element k (row-major) of the array is field `get` of sample k. The shape
// holds the sample count (applyChunkHeader keeps it so).
template <class Out, class Record, class Get>
py::array_t<Out> column(const PyChunkDict& shape, const std::vector<Record>& samples, Get get) {
  auto array = makeArray<Out>(shape.shape());
  Out* out = array.mutable_data();
  // The smaller count bounds the loop, so neither the array nor the sample vector is overrun if
  // they differ: a 2 by 3 shape with 5 samples fills elements 0 to 4 and leaves the sixth as
  // makeArray made it.
  const std::size_t count = std::min(shape.elementCount(), samples.size());
  for (std::size_t k = 0; k < count; ++k) {
    // std::invoke lets `get` be either a pointer to a data member or a callable that takes the
    // sample.
    out[k] = static_cast<Out>(std::invoke(get, samples[k]));
  }
  return array;
}

// The arrays of several fields filled in one pass: each sample is read once,
// however many fields it has.
template <class Record, class... Out, class... Member>
void fillColumns(const PyChunkDict& shape, const std::vector<Record>& samples,
                 std::pair<Out*, Member Record::*>... fields) {
  // Each output pointer must address at least elementCount() elements, which holds when its array
  // was made from this same shape; the loop itself checks nothing more.
  const std::size_t count = std::min(shape.elementCount(), samples.size());
  for (std::size_t k = 0; k < count; ++k) {
    // The fold below writes element k of every column before the next sample is read.
    const Record& sample = samples[k];
    ((fields.first[k] = static_cast<Out>(sample.*fields.second)), ...);
  }
}

// The header may be null and is passed as a plain pointer, so it stays owned by the chunk.
template <class T>
PyChunkDict chunkDict(const qvDataChunk<T>& chunk) {
  return makeChunkDict(chunk.samples.size(), chunk.header.get());
}

// The null test comes first, so a chunk without a header counts as one without header information.
bool hasHeaderInfo(const std::shared_ptr<ChunkHeader>& header) {
  return header != nullptr && header->hasHeaderInfo();
}

// A dict with "timestamp" and "value", or the bare value array for nodes
// without time stamps.
template <class Out, class Record>
py::object timestampedValues(const qvDataChunk<Record>& chunk, bool timestamped) {
  // Needed even for the bare array, because column takes its shape from here; whatever
  // makeChunkDict put into the dictionary is then dropped.
  PyChunkDict d = chunkDict(chunk);
  if (!timestamped) {
    return column<Out>(d, chunk.samples, &Record::value);
  }
  d.dict["timestamp"] = column<std::uint64_t>(d, chunk.samples, &Record::timestamp);
  d.dict["value"] = column<Out>(d, chunk.samples, &Record::value);
  // A plain return of a member would copy the handle and count the reference up and down; the move
  // passes it on.
  return std::move(d.dict);
}

// One dictionary per record: the header first when the chunk has one, then
// what `fill` adds.
template <class Record, class Fill>
py::list recordList(const qvDataChunk<Record>& chunk, Fill fill) {
  // A list made with a size starts with empty slots, so every index must be assigned before the
  // list reaches Python code.
  py::list list(chunk.samples.size());
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    // The sample count is 1 because each record has a dictionary of its own: a chunk of 3 records
    // gives 3 dictionaries, each started from the same chunk header.
    PyChunkDict d = makeChunkDict(1, chunk.header.get());
    fill(d.dict, chunk.samples[i]);
    list[i] = std::move(d.dict);
  }
  return list;
}

}  // namespace

// The widest use of fillColumns: all arrays are allocated first, then filled in a single pass.
// Both flags are ignored, so the time stamps are present whatever the node says.
py::object chunkToPython(const qvDataChunk<CoreDemodSample>& chunk, bool, bool) {
  using S = CoreDemodSample;
  PyChunkDict d = chunkDict(chunk);
  // One shape serves all nine arrays, which gives them the equal element counts that fillColumns
  // relies on.
  const std::vector<py::ssize_t> shape = d.shape();
  auto timestamp = makeArray<std::uint64_t>(shape);
  auto x = makeArray<double>(shape);
  auto y = makeArray<double>(shape);
  auto frequency = makeArray<double>(shape);
  auto phase = makeArray<double>(shape);
  auto dio = makeArray<std::uint32_t>(shape);
  auto trigger = makeArray<std::uint32_t>(shape);
  auto auxin0 = makeArray<double>(shape);
  auto auxin1 = makeArray<double>(shape);
  // The data pointers are taken while the local handles still own the arrays; the moves below
  // leave those handles empty, so filling has to come first.
  fillColumns(d, chunk.samples, std::pair{timestamp.mutable_data(), &S::timestamp},
              std::pair{x.mutable_data(), &S::x}, std::pair{y.mutable_data(), &S::y},
              std::pair{frequency.mutable_data(), &S::frequency},
              std::pair{phase.mutable_data(), &S::phase}, std::pair{dio.mutable_data(), &S::dio},
              std::pair{trigger.mutable_data(), &S::trigger},
              std::pair{auxin0.mutable_data(), &S::auxin0},
              std::pair{auxin1.mutable_data(), &S::auxin1});
  d.dict["timestamp"] = std::move(timestamp);
  d.dict["x"] = std::move(x);
  d.dict["y"] = std::move(y);
  d.dict["frequency"] = std::move(frequency);
  d.dict["phase"] = std::move(phase);
  d.dict["dio"] = std::move(dio);
  d.dict["trigger"] = std::move(trigger);
  d.dict["auxin0"] = std::move(auxin0);
  d.dict["auxin1"] = std::move(auxin1);
  // Made from the chunk as a whole, so unlike the entries above it is not a column with one
  // element per sample.
  d.dict["time"] = chunkFlagsToDict(chunk);
  return std::move(d.dict);
}

// The fields ch0 and ch1 appear under the keys "auxin0" and "auxin1", the same keys as in
// demodulator chunks; only the single-sample dictionaries use "ch0" and "ch1".
py::object chunkToPython(const qvDataChunk<CoreAuxInSample>& chunk, bool, bool) {
  using S = CoreAuxInSample;
  PyChunkDict d = chunkDict(chunk);
  d.dict["timestamp"] = column<std::uint64_t>(d, chunk.samples, &S::timestamp);
  d.dict["auxin0"] = column<double>(d, chunk.samples, &S::ch0);
  d.dict["auxin1"] = column<double>(d, chunk.samples, &S::ch1);
  d.dict["time"] = chunkFlagsToDict(chunk);
  return std::move(d.dict);
}

py::object chunkToPython(const qvDataChunk<CoreDioSample>& chunk, bool, bool) {
  using S = CoreDioSample;
  PyChunkDict d = chunkDict(chunk);
  d.dict["timestamp"] = column<std::uint64_t>(d, chunk.samples, &S::timestamp);
  d.dict["dio"] = column<std::uint32_t>(d, chunk.samples, &S::dio);
  d.dict["time"] = chunkFlagsToDict(chunk);
  return std::move(d.dict);
}

// Each column call walks the samples once, so this makes ten passes where the demodulator overload
// makes one.
py::object chunkToPython(const qvDataChunk<CoreImpedanceSample>& chunk, bool, bool) {
  using S = CoreImpedanceSample;
  PyChunkDict d = chunkDict(chunk);
  const auto& s = chunk.samples;
  d.dict["timestamp"] = column<std::uint64_t>(d, s, &S::timestamp);
  d.dict["z"] = column<std::complex<double>>(d, s, &S::z);
  d.dict["frequency"] = column<double>(d, s, &S::frequency);
  d.dict["phase"] = column<double>(d, s, &S::phase);
  d.dict["flags"] = column<std::uint32_t>(d, s, &S::flags);
  d.dict["trigger"] = column<std::uint32_t>(d, s, &S::trigger);
  d.dict["param0"] = column<double>(d, s, &S::param0);
  d.dict["param1"] = column<double>(d, s, &S::param1);
  d.dict["drive"] = column<double>(d, s, &S::drive);
  d.dict["bias"] = column<double>(d, s, &S::bias);
  d.dict["time"] = chunkFlagsToDict(chunk);
  return std::move(d.dict);
}

// Both counter and trigger are signed 32-bit here, while the trigger columns of the other chunk
// types are unsigned. No "time" entry is added.
py::object chunkToPython(const qvDataChunk<CoreCounterSample>& chunk, bool, bool) {
  using S = CoreCounterSample;
  PyChunkDict d = chunkDict(chunk);
  d.dict["timestamp"] = column<std::uint64_t>(d, chunk.samples, &S::timestamp);
  d.dict["counter"] = column<std::int32_t>(d, chunk.samples, &S::counter);
  d.dict["trigger"] = column<std::int32_t>(d, chunk.samples, &S::trigger);
  return std::move(d.dict);
}

// Only timestamp and sampletick are 64-bit; the other five columns are unsigned 32-bit. As with
// counter chunks, there is no "time" entry.
py::object chunkToPython(const qvDataChunk<CoreTriggerSample>& chunk, bool, bool) {
  using S = CoreTriggerSample;
  PyChunkDict d = chunkDict(chunk);
  const auto& s = chunk.samples;
  d.dict["timestamp"] = column<std::uint64_t>(d, s, &S::timestamp);
  d.dict["sampletick"] = column<std::uint64_t>(d, s, &S::sampletick);
  d.dict["trigger"] = column<std::uint32_t>(d, s, &S::trigger);
  d.dict["missedtriggers"] = column<std::uint32_t>(d, s, &S::missedtriggers);
  d.dict["awgtrigger"] = column<std::uint32_t>(d, s, &S::awgtrigger);
  d.dict["dio"] = column<std::uint32_t>(d, s, &S::dio);
  d.dict["sequenceindex"] = column<std::uint32_t>(d, s, &S::sequenceindex);
  return std::move(d.dict);
}

// Keeps the dictionary form even for nodes without time stamps, unlike the double and integer
// overloads below, which then return the bare array.
py::object chunkToPython(const qvDataChunk<CoreComplex>& chunk, bool, bool) {
  PyChunkDict d = chunkDict(chunk);
  d.dict["timestamp"] = column<std::uint64_t>(d, chunk.samples, &CoreComplex::timestamp);
  d.dict["value"] = column<std::complex<double>>(d, chunk.samples, &CoreComplex::value);
  return std::move(d.dict);
}

py::object chunkToPython(const qvDataChunk<CoreDouble>& chunk, bool timestamped, bool) {
  return timestampedValues<double>(chunk, timestamped);
}

py::object chunkToPython(const qvDataChunk<CoreInteger>& chunk, bool timestamped, bool) {
  return timestampedValues<std::int64_t>(chunk, timestamped);
}

py::object chunkToPython(const qvDataChunk<CoreString>& chunk, bool, bool) {
  PyChunkDict d = chunkDict(chunk);
  d.dict["timestamp"] = column<std::uint64_t>(d, chunk.samples, &CoreString::timestamp);
  // An object array stores one Python reference per element, which column cannot produce, so the
  // cells are filled by hand as PyObject pointers.
  py::array values(py::dtype("O"), d.shape());
  auto** cells = static_cast<PyObject**>(values.mutable_data());
  const std::size_t count = std::min(d.elementCount(), chunk.samples.size());
  for (std::size_t k = 0; k < count; ++k) {
    // release() hands the new reference over without dropping it, and from then on the array owns
    // it. The text is made before the cell is touched, so an exception here leaves the cell with
    // its old, valid content.
    PyObject* text = textToPython(chunk.samples[k].value).release().ptr();
    // A freshly allocated cell may hold null or a reference to None; Py_XDECREF accepts null and
    // gives back the other.
    Py_XDECREF(cells[k]);
    cells[k] = text;
  }
  d.dict["value"] = std::move(values);
  return std::move(d.dict);
}

// These samples carry no time stamp of their own, so the result is a list, not a dictionary of
// columns: samples a and b give ["a", "b"], or two dictionaries with "header" and "value" when the
// header has information.
py::object chunkToPython(const qvDataChunk<std::string>& chunk, bool, bool) {
  const bool withHeader = hasHeaderInfo(chunk.header);
  py::list list(chunk.samples.size());
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    if (withHeader) {
      py::dict entry;
      // Dereferencing is valid because withHeader implies a header that is not null.
      entry["header"] = chunkHeaderToDict(*chunk.header);
      entry["value"] = textToPython(chunk.samples[i]);
      list[i] = std::move(entry);
    } else {
      list[i] = textToPython(chunk.samples[i]);
    }
  }
  return std::move(list);
}

// The fields are plain Python integers, not arrays, as each dictionary describes a single reply.
py::object chunkToPython(const qvDataChunk<CoreAsyncReply>& chunk, bool, bool) {
  return recordList(chunk, [](py::dict& dict, const CoreAsyncReply& reply) {
    dict["timestamp"] = py::int_(reply.timestamp);
    dict["sampletimestamp"] = py::int_(reply.sampletimestamp);
    dict["command"] = py::int_(reply.command);
    dict["resultcode"] = py::int_(reply.resultcode);
    dict["tag"] = py::int_(reply.tag);
  });
}

// A name that is not valid UTF-8 raises and so fails the whole chunk, whereas string values fall
// back to bytes.
py::object chunkToPython(const qvDataChunk<CoreTreeChange>& chunk, bool, bool) {
  return recordList(chunk, [](py::dict& dict, const CoreTreeChange& change) {
    dict["action"] = py::int_(change.action);
    dict["name"] = nameToPython(change.name);
  });
}

py::object chunkToPython(const qvDataChunk<std::uint64_t>& chunk, bool, bool) {
  PyChunkDict d = chunkDict(chunk);
  // The samples are bare integers with no member to point to, so an identity function takes the
  // place of the member pointer.
  auto values = column<std::uint64_t>(d, chunk.samples, [](std::uint64_t v) { return v; });
  // Only the wrapping depends on the header: without information the array is returned alone and
  // the dictionary is dropped.
  if (!hasHeaderInfo(chunk.header)) {
    return std::move(values);
  }
  d.dict["value"] = std::move(values);
  return std::move(d.dict);
}

}  // namespace qvn::python
