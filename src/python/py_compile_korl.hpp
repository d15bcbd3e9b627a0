#pragma once

#include <pybind11/pybind11.h>

namespace qvn::python {

// The function compile_korl in the module.
void addCompileKorl(pybind11::module_& module);

}  // namespace qvn::python
