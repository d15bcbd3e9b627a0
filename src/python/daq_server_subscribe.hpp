/*
 * Binds subscribe and unsubscribe to a server class passed in as a template argument. Both methods
 * go through forEachSubscribedPath, which turns the Python argument into path texts and hands each
 * to the operation in its own call of the server's run.
 */
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "foundation/exception.hpp"

// subscribe and unsubscribe of qvDAQServer: a path text or a sequence of
// path texts, one session call per path.

namespace qvn::python {

namespace py = pybind11;

template <class Server, class Operation>
void forEachSubscribedPath(Server& self, const py::object& paths, Operation operation) {
  // The session arrives as auto, so this header names no session type and works with whatever run
  // passes in.
  const auto apply = [&](const std::string& path) {
    self.run([&](auto& session) { operation(session, path); });
  };
  // Text is tested first because a str has a length and indexes too: "/a" would otherwise be taken
  // as the two paths "/" and "a".
  if (py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths)) {
    apply(paths.cast<std::string>());
    return;
  }
  // An object without a length makes py::len throw Python's own TypeError.
  const std::size_t count = py::len(paths);
  for (std::size_t i = 0; i < count; ++i) {
    const py::object path = paths[py::int_(i)];
    if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path)) {
      // Elements are checked as they are reached, so the paths before a bad one have been applied
      // already.
      BOOST_THROW_EXCEPTION(Exception("Illegal type"));
    }
    apply(path.cast<std::string>());
  }
}

template <class Server>
void addSubscribing(py::class_<Server>& server) {
  server
      .def(
          "subscribe",
          [](Server& self, const py::object& path) {
            forEachSubscribedPath(self, path, [](auto& session, const std::string& p) { session.subscribe(p); });
          },
          py::arg("path"),
          "Subscribes to one or several nodes: a path (wildcards allowed) or a list of paths; data "
          "is fetched with poll; a sync before subscribing avoids old buffered data.")
      .def(
          "unsubscribe",
          [](Server& self, const py::object& path) {
            forEachSubscribedPath(self, path, [](auto& session, const std::string& p) { session.unsubscribe(p); });
          },
          py::arg("path"),
          "Unsubscribes a path or a list of paths; used after recording to avoid buffer overflows.");
}

}  // namespace qvn::python
