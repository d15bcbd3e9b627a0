/*
 * Builds the Python module core: numpy is imported first, then the attributes, submodules and
 * classes are added, and the registration guard is applied last.
 */
#include <pybind11/pybind11.h>

#include "foundation/front_end_kind.hpp"
#include "foundation/version.hpp"
#include "python/daq_server.hpp"
#include "python/errors_module.hpp"
#include "python/instance_registration.hpp"
#include "python/py_compile_korl.hpp"
#include "python/py_discovery.hpp"
#include "python/tracing_module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(core, module) {
  const qvn::python::InstanceRegistrationGuard registration;
  try {
    py::module_::import("numpy.core.multiarray");
  } catch (py::error_already_set& error) {
    // PyErr_Print needs the error back in the interpreter; it shows the real cause, which the
    // ImportError below does not carry.
    error.restore();
    PyErr_Print();
    throw py::import_error("Failed to import numpy. Is it installed?");
  }
  module.doc() = "Quorvane Orvion Python API Driver.";
  module.attr("__version__") = qvn::Version::current().toString();
  module.attr("__commit_hash__") = QVN_COMMIT_HASH;
  qvn::python::addErrorsSubmodule(module);
  qvn::tracing::python::addTracingSubmodule(module);
  qvn::recordFrontEndKind(qvn::kPythonFrontEnd);
  qvn::python::addDiscovery(module);
  qvn::python::addDaqServer(module);
  qvn::python::addCompileKorl(module);
  // Stays behind the last add call, so that the classes those calls create exist by now.
  registration.guardNewClasses();
}
