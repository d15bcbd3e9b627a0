#pragma once

#include <pybind11/pybind11.h>

namespace qvn::tracing::python {

// Adds the submodule _tracing to the module qvn.core.
void addTracingSubmodule(pybind11::module_& core);

}  // namespace qvn::tracing::python
