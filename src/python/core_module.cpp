#include <pybind11/pybind11.h>

PYBIND11_MODULE(core, module) {
  module.doc() = "Data server client core: sessions, node data and modules.";
}
