/*
 * Adds the setters and session commands to the Python class of a data server, as templates because
 * that class is local to another source file. A value takes the same path throughout: it is
 * converted from Python to C++ while the interpreter lock is held, and then handed to the session
 * inside Server::run, where no Python object may be touched. Single typed values go through
 * sessionSetter or setOne, lists of pairs are collected into operations and applied in one run,
 * and lists of paths get one run for each path.
 */
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "api/api_session.hpp"
#include "foundation/exception.hpp"
#include "python/call_spans.hpp"
#include "python/py_set_values.hpp"
#include "python/typed_objects.hpp"

// The setters and the session commands of qvDAQServer. Server is the class
// behind it: Server::run(call) runs call(ApiSession&) under the session's
// lock without the interpreter lock, as every method of the class does. A
// list of pairs is converted first and then applied in one run, so another
// thread's call never lands inside its transaction.

namespace qvn::python {

namespace detail {

// The typed setters: pybind11 converts the value to the parameter's type.
template <class Server, class Value, class Result>
auto sessionSetter(Result (ApiSession::*method)(const std::string&, Value), std::string_view spanName = {}) {
  // The value is taken by its decayed type, so a const std::string& parameter of the session
  // method becomes a string owned by this call, which stays valid while the interpreter lock is
  // given up. As the lambda keeps spanName as a view, the name has to be a literal.
  return [method, spanName](Server& self, const std::string& path, std::decay_t<Value> value) {
    CallSpan span = callSpan(spanName);
    return self.run([&](ApiSession& session) { return (session.*method)(path, value); });
  };
}

// Sets one node from a value whose type is known only at run time: classifyValue picks the
// alternative, and the matching branch makes the typed session call. Each branch has its C++ value
// ready before it calls set, since that runs without the interpreter lock.
template <class Server>
void setOne(Server& self, const std::string& path, const NodeValue& value) {
  CallSpan span = callSpan("qvDAQServer.set()");
  const auto set = [&](auto&& call) { self.run([&](ApiSession& session) { call(session); }); };
  // The typed set's span is a child of the one above.
  std::visit(Overloaded{[&](std::int64_t v) {
                          // Declared inside the branch, so it closes before the outer span does;
                          // the nesting in the trace depends on that.
                          CallSpan typed = callSpan("qvDAQServer.setInt()");
                          set([&](ApiSession& s) { s.setInt(path, v); });
                        },
                        [&](double v) {
                          CallSpan typed = callSpan("qvDAQServer.setDouble()");
                          set([&](ApiSession& s) { s.setDouble(path, v); });
                        },
                        [&](const std::complex<double>& v) {
                          CallSpan typed = callSpan("qvDAQServer.setComplex()");
                          set([&](ApiSession& s) { s.setComplex(path, v); });
                        },
                        [&](const py::str& v) {
                          CallSpan typed = callSpan("qvDAQServer.setString()");
                          // All of the str, also past a NUL.
                          const std::string whole = v.cast<std::string>();
                          set([&](ApiSession& s) { s.setString(path, whole); });
                        },
                        [&](const VectorCandidate& v) {
                          CallSpan typed = callSpan("qvDAQServer.setVector()");
                          // Kept as a local until the set has returned, because the session is
                          // given only its data, element type and count.
                          const VectorValue vector = pythonToQvVector(v.object);
                          set([&](ApiSession& s) { s.setVector(path, vector.data, vector.elementType, vector.count); });
                        }},
             classifyValue(value));
}

// Applies the operation to one path or to each path of a list, in order and each in its own run.
// It is no transaction: if the third path fails, the first two stay applied, and calls of other
// threads may come in between.
template <class Server, class Operation>
void forEachPath(Server& self, py::handle paths, Operation operation, std::string_view spanName) {
  CallSpan span = callSpan(spanName);
  const auto apply = [&](const std::string& path) {
    self.run([&](ApiSession& session) { (session.*operation)(path); });
  };
  // The text has to be tried first: a Python str also has a length and items, so the loop below
  // would take it apart into single characters.
  if (auto path = pathText(paths)) {
    apply(*path);
    return;
  }
  // Read once, before any run gives up the interpreter lock. An empty list has length 0 and does
  // nothing, without an error.
  const std::size_t count = py::len(paths);
  for (std::size_t i = 0; i < count; ++i) {
    // Fetched by index with the interpreter lock held again, as the previous run has returned. An
    // element that is no path ends the loop with an exception, after the ones before it have been
    // applied.
    auto path = pathText(paths[py::int_(i)]);
    if (!path) {
      BOOST_THROW_EXCEPTION(Exception("Illegal type"));
    }
    apply(*path);
  }
}

}  // namespace detail

// The name set is bound twice, and the number of arguments decides: one argument is a list of
// pairs, two are a path and a value.
template <class Server>
void addSetMethods(py::class_<Server>& server) {
  using detail::sessionSetter;
  server
      .def("syncSetDouble", sessionSetter<Server>(&ApiSession::syncSetDouble, "qvDAQServer.syncSetDouble()"), py::arg("path"),
           py::arg("value"),
           "Sets a double and blocks until the device has acknowledged; returns the acknowledged value.")
      .def("syncSetInt", sessionSetter<Server>(&ApiSession::syncSetInt, "qvDAQServer.syncSetInt()"), py::arg("path"), py::arg("value"),
           "Sets an integer and blocks until the device has acknowledged; returns the acknowledged "
           "value.")
      .def("syncSetString", sessionSetter<Server>(&ApiSession::syncSetString, "qvDAQServer.syncSetString()"), py::arg("path"),
           py::arg("value"), "Sets a string and blocks until the device has acknowledged.")
      .def("asyncSetDouble", sessionSetter<Server>(&ApiSession::asyncSetDouble), py::arg("path"),
           py::arg("value"),
           "Sets a double without waiting for the server's acknowledgement and without any error "
           "reporting.")
      .def("asyncSetInt", sessionSetter<Server>(&ApiSession::asyncSetInt), py::arg("path"),
           py::arg("value"), "Same for an integer.")
      .def("asyncSetString", sessionSetter<Server>(&ApiSession::asyncSetString), py::arg("path"),
           py::arg("value"), "Same for a string.")
      .def("setDouble", sessionSetter<Server>(&ApiSession::setDouble, "qvDAQServer.setDouble()"), py::arg("path"), py::arg("value"),
           "Sets a double; blocks until the server has acknowledged.")
      .def("setComplex", sessionSetter<Server>(&ApiSession::setComplex, "qvDAQServer.setComplex()"), py::arg("path"),
           py::arg("value"), "Same for a complex double.")
      .def("setInt", sessionSetter<Server>(&ApiSession::setInt, "qvDAQServer.setInt()"), py::arg("path"), py::arg("value"),
           "Same for an integer.")
      .def(
          "setByte",
          [](Server& self, const std::string& path, const std::string& value) {
            CallSpan span = callSpan("qvDAQServer.setByte()");
            // Copied by length, so zero bytes are kept. pybind11 passes a Python str as UTF-8,
            // which means that a character outside ASCII takes several bytes, while a bytes object
            // arrives unchanged.
            const std::vector<std::uint8_t> bytes(value.begin(), value.end());
            self.run([&](ApiSession& session) { session.setByteArray(path, bytes); });
          },
          py::arg("path"), py::arg("value"), "Same for a byte array (string).")
      .def("setString", sessionSetter<Server>(&ApiSession::setString, "qvDAQServer.setString()"), py::arg("path"),
           py::arg("value"), "Same for a string.")
      .def(
          "setVector",
          [](Server& self, const std::string& path, const VectorData& value) {
            CallSpan span = callSpan("qvDAQServer.setVector()");
            const VectorValue vector = pythonToQvVector(value);
            self.run([&](ApiSession& session) {
              session.setVector(path, vector.data, vector.elementType, vector.count);
            });
          },
          py::arg("path"), py::arg("value"),
          "Sets a vector node (elements (u)int8, (u)int16, (u)int32, (u)int64, float or double, or "
          "a string); blocks until the device has acknowledged the whole vector.")
      .def(
          "setDeprecated",
          [](Server& self, const SetItems& items) {
            // A pair that cannot be converted throws here, before the first one is applied. In
            // contrast to set, the pairs are applied without a transaction, however many there
            // are.
            const auto operations = collectSetOperations(items);
            self.run([&](ApiSession& session) { applySetOperations(operations, PlainSetVisitor{session}); });
          },
          py::arg("items"), "Deprecated, superseded by set: sets a list of path/value pairs.")
      .def(
          "set",
          [](Server& self, const SetItems& items) {
            CallSpan span = callSpan("qvDAQServer.set()");
            // With no pair or a single one there is nothing to group, so the list takes the plain
            // way of setDeprecated, without a transaction and without the check for reset nodes.
            if (py::len(items) < 2) {
              const auto operations = collectSetOperations(items);
              self.run([&](ApiSession& session) { applySetOperations(operations, PlainSetVisitor{session}); });
              return;
            }
            // Comes before the conversion and the transaction, so a refused list leaves the server
            // untouched.
            refuseDeviceResetNodes(items);
            const auto operations = collectSetOperations(items);
            // The whole transaction lies in a single run and thus under one hold of the session
            // lock; split over several runs, it could take in another thread's sets.
            self.run([&](ApiSession& session) { applyInTransaction(session, operations); });
          },
          py::arg("items"), "Sets a list of path/value pairs in one transaction.")
      .def("set", &detail::setOne<Server>, py::arg("path"), py::arg("value"), "Sets one node.");
}

// These commands carry no node values, so there is little to convert: the paths, device and file
// names reach the session as C++ strings.
template <class Server>
void addSessionCommands(py::class_<Server>& server) {
  server
      .def(
          "subscribe",
          [](Server& self, const PathList& path) { detail::forEachPath(self, path, &ApiSession::subscribe, "qvDAQServer.subscribe()"); },
          py::arg("path"),
          "Subscribes to one or several nodes: a path (wildcards allowed) or a list of paths; data "
          "is fetched with poll; a sync before subscribing avoids old buffered data.")
      .def(
          "unsubscribe",
          [](Server& self, const PathList& path) { detail::forEachPath(self, path, &ApiSession::unsubscribe, "qvDAQServer.unsubscribe()"); },
          py::arg("path"),
          "Unsubscribes a path or a list of paths; used after recording to avoid buffer overflows.")
      .def(
          "sync",
          [](Server& self) {
            CallSpan span = callSpan("qvDAQServer.sync()");
            // The wait happens without the interpreter lock, so other Python threads go on, while
            // calls on this same server object wait for the session lock until the sync is done.
            self.run([](ApiSession& session) { session.sync(); });
          },
          "Synchronises all data paths so that later get and poll calls return data recorded after "
          "the preceding settings; blocks until all devices of the server report ready, which can "
          "take up to a minute.")
      .def(
          "update", [](Server& self) { self.run([](ApiSession& session) { session.updateDevices(); }); },
          "Checks for newly attached devices; only relevant for a KRT data server.")
      .def(
          "programRT",
          [](Server& self, const std::string& dev, const std::string& filename) {
            self.run([&](ApiSession& session) { session.programRt(dev, filename); });
          },
          py::arg("dev"), py::arg("filename"), "Loads a real-time program; only relevant for a KRT device.");
}

}  // namespace qvn::python
