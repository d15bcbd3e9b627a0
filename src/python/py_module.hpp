#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "python/session_holder.hpp"

namespace qvn::python {

namespace py = pybind11;

// What a module object keeps of the server object that made it.
struct ServerLink {
  std::shared_ptr<SessionHolder> holder;
  std::shared_ptr<PyDaqServerAlive> alive;
};
// The link of a server object (an instance of serverClass).
using ServerLinkOf = ServerLink (*)(py::handle server);

// ModuleBase and its twelve module classes, then the module factories and
// their deprecated overloads as methods of serverClass.
void addModuleClasses(py::module_& module, py::object serverClass, ServerLinkOf linkOf);

}  // namespace qvn::python
