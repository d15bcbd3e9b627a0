#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "nodedata/sample_records.hpp"

// Small value conversions shared by the node data conversions. Caller's
// thread, interpreter lock held.

namespace qvn::python {

namespace py = pybind11;

// A value text: a str when the bytes are valid UTF-8 (NUL bytes kept), else
// a bytes object holding exactly the bytes, so that one undecodable value
// never fails a whole result.
py::object textToPython(std::string_view text);
// A name (header name, signal name, path element): a str; bytes that are not
// valid UTF-8 raise Python's UnicodeDecodeError.
py::str nameToPython(std::string_view text);
py::list textListToPython(const std::vector<std::string>& texts);

// A NUL-terminated text vector: "" when empty or starting with NUL, else the
// bytes less one trailing NUL, as textToPython.
py::object textVectorToPython(const std::uint8_t* bytes, std::size_t size);

py::array_t<double> doubleVectorToArray(const std::vector<double>& values);
// makeVectorArray with the element bytes copied in.
py::object typedVectorToArray(std::uint32_t elementType, const std::vector<std::uint8_t>* bytes);
py::array_t<double> doubleToArray(double value);
py::array_t<std::uint64_t> uint64ToArray(std::uint64_t value);
py::array_t<std::uint32_t> uint32ToArray(std::uint32_t value);

// Single samples: dictionaries of one-element arrays, without "header" and
// "time"; the auxiliary inputs are "ch0" and "ch1" here.
py::dict demodSampleToPython(const CoreDemodSample& sample);
py::dict auxInSampleToPython(const CoreAuxInSample& sample);
py::dict dioSampleToPython(const CoreDioSample& sample);

}  // namespace qvn::python
