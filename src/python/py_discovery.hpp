#pragma once

#include <pybind11/pybind11.h>

namespace qvn::python {

// The class qvDiscovery in the module.
void addDiscovery(pybind11::module_& module);

}  // namespace qvn::python
