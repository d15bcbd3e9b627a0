#pragma once

#include <pybind11/pybind11.h>

namespace qvn::python {

// The class qvDAQServer and the enumeration qvListEnum in the module.
void addDaqServer(pybind11::module_& module);

}  // namespace qvn::python
