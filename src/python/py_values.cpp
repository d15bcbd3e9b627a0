/*
 * Builds the Python objects that stand for C++ texts, vectors and samples. Text goes through
 * textToPython, which falls back to bytes, and numbers become NumPy arrays, single ones included.
 * The sample functions combine such one-element arrays into a new dict per call. Every function
 * creates Python objects, so the caller must hold the interpreter lock.
 */
#include "python/py_values.hpp"

#include <cstring>

#include "python/py_chunk_dict.hpp"

namespace qvn::python {

py::object textToPython(std::string_view text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), nullptr);
  if (decoded != nullptr) {
    return py::reinterpret_steal<py::object>(decoded);
  }
  // Only invalid UTF-8, such as a lone byte FF, leads to the bytes fallback; other errors, like
  // running out of memory, are passed on.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  return py::bytes(text.data(), text.size());
}

// Has no bytes fallback: invalid UTF-8 throws, so a caller always gets a str.
py::str nameToPython(std::string_view text) { return py::str(text.data(), text.size()); }

py::list textListToPython(const std::vector<std::string>& texts) {
  py::list list(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    list[i] = textToPython(texts[i]);
  }
  return list;
}

py::object textVectorToPython(const std::uint8_t* bytes, std::size_t size) {
  // The size test must come first, as it guards the reads of the first and last byte.
  if (size == 0 || bytes[0] == 0) {
    return py::str();
  }
  // Removes one terminator at most: "ab\0" gives "ab", while "ab\0\0" keeps one NUL.
  if (bytes[size - 1] == 0) {
    --size;
  }
  return textToPython(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

py::array_t<double> doubleVectorToArray(const std::vector<double>& values) {
  auto array = makeArray<double>({static_cast<py::ssize_t>(values.size())});
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!values.empty()) {
    std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
  }
  return array;
}

py::object typedVectorToArray(std::uint32_t elementType, const std::vector<std::uint8_t>* bytes) {
  static const std::vector<std::uint8_t> kNone;
  // A null pointer is treated as an empty vector, so the array is still built from its element
  // type.
  const std::vector<std::uint8_t>& buffer = bytes != nullptr ? *bytes : kNone;
  auto [object, copy] = makeVectorArray(elementType, buffer.data(), buffer.size());
  if (copy != 0) {
    std::memcpy(py::cast<py::array>(object).mutable_data(), buffer.data(), copy);
  }
  // object is a structured binding, which a plain return would copy rather than move.
  return std::move(object);
}

namespace {

template <class T>
py::array_t<T> oneElement(T value) {
  // Shape {1} makes a one-dimensional array of length 1, not a NumPy scalar.
  auto array = makeArray<T>({1});
  *array.mutable_data() = value;
  return array;
}

}  // namespace

py::array_t<double> doubleToArray(double value) { return oneElement(value); }
py::array_t<std::uint64_t> uint64ToArray(std::uint64_t value) { return oneElement(value); }
py::array_t<std::uint32_t> uint32ToArray(std::uint32_t value) { return oneElement(value); }

py::dict demodSampleToPython(const CoreDemodSample& sample) {
  py::dict dict;
  // Kept as uint64, since a double would round timestamps above 2^53.
  dict["timestamp"] = uint64ToArray(sample.timestamp);
  dict["x"] = doubleToArray(sample.x);
  dict["y"] = doubleToArray(sample.y);
  dict["frequency"] = doubleToArray(sample.frequency);
  dict["phase"] = doubleToArray(sample.phase);
  dict["dio"] = uint32ToArray(sample.dio);
  dict["trigger"] = uint32ToArray(sample.trigger);
  dict["auxin0"] = doubleToArray(sample.auxin0);
  dict["auxin1"] = doubleToArray(sample.auxin1);
  return dict;
}

py::dict auxInSampleToPython(const CoreAuxInSample& sample) {
  py::dict dict;
  dict["timestamp"] = uint64ToArray(sample.timestamp);
  dict["ch0"] = doubleToArray(sample.ch0);
  dict["ch1"] = doubleToArray(sample.ch1);
  return dict;
}

py::dict dioSampleToPython(const CoreDioSample& sample) {
  py::dict dict;
  dict["timestamp"] = uint64ToArray(sample.timestamp);
  dict["dio"] = uint32ToArray(sample.dio);
  return dict;
}

}  // namespace qvn::python
