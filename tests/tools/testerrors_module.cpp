// Throws library and standard exceptions through the translator of qvn.core,
// registered for this module only so that qvn.core keeps its own classes.
#include <new>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "foundation/exception.hpp"
#include "python/errors_module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(qvn_testerrors, module) {
  qvn::python::addErrorsSubmodule(module, true);
  module.def("raise_error", [](const std::string& kind, std::int32_t code, const std::string& message) {
    if (kind == "library") {
      throw qvn::Exception(message, code);
    }
    if (kind == "timeout") {
      throw qvn::QVTimeoutException(message);
    }
    if (kind == "api_timeout") {
      throw qvn::ApiTimeoutException();
    }
    if (kind == "bad_alloc") {
      throw std::bad_alloc();
    }
    throw std::invalid_argument(message);
  });
}
