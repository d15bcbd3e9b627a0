#pragma once

#include <pybind11/pybind11.h>

namespace qvn::python {

// Creates the submodule errors of parent with the library's exception
// classes (once per loaded copy of this code; later calls reuse them) and
// puts the translator of library exceptions in front of the binding's
// translators: of all modules, or with moduleLocal of parent's only.
void addErrorsSubmodule(pybind11::module_& parent, bool moduleLocal = false);

}  // namespace qvn::python
