#pragma once

#include <pybind11/pybind11.h>

#include "discovery/discovered_device_properties.hpp"

namespace qvn::python {

namespace py = pybind11;

// The properties of one discovered device as a dict in field order; texts
// that are not valid UTF-8 raise UnicodeDecodeError, list elements that are
// not come back as bytes.
py::dict discoveryPropertiesToPython(const DiscoveredDeviceProperties& properties);

}  // namespace qvn::python
