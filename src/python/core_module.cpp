#include <pybind11/pybind11.h>

#include "python/tracing_module.hpp"

PYBIND11_MODULE(core, module) {
  module.doc() = "Data server client core: sessions, node data and modules.";
  qvn::tracing::python::addTracingSubmodule(module);
}
