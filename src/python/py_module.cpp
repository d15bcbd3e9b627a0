/*
 * Builds the Python classes of the asynchronous modules and the server methods that create them. A
 * factory gets the server's session through linkOf, creates a module there and wraps its handle in
 * a PyModule; each later method call goes through PyModuleBase::run, which checks that the server
 * is alive and makes one session call under the session lock without the interpreter lock. Python
 * values are therefore converted before run and results after it. Docstrings and the choice of
 * methods come from the ClassDocs table. Classes must be registered before factories, and
 * factories before their deprecated overloads.
 */
#include "python/py_module.hpp"

#include <complex>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>

#include "api/api_session.hpp"
#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/front_end_kind.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/factory/module_factory.hpp"
#include "nodedata/path_node_map.hpp"
#include "python/list_flags.hpp"
#include "python/node_collections.hpp"
#include "python/py_set_values.hpp"
#include "python/py_values.hpp"
#include "python/typed_objects.hpp"

namespace qvn::python {

namespace {

// The type check pybind11 makes for a ServerObject argument. It accepts any object, so a wrong
// self is found only when linkOf looks at it.
int anyObject(PyObject* /*object*/) { return 1; }

// A factory's self. The server class's own cast checks it; this type only
// names it in the factories' signatures, as the class it is.
class ServerObject : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(ServerObject, py::object, anyObject)
};

}  // namespace

}  // namespace qvn::python

template <>
struct pybind11::detail::handle_type_name<qvn::python::ServerObject> {
  // The text pybind11 prints for this argument type in signatures. The specialisation has to stand
  // in pybind11's namespace, hence the closed and reopened namespaces around it.
  static constexpr auto name = const_name("qvn.core.qvDAQServer");
};

namespace qvn::python {

namespace {

constexpr const char* kOrphaned = "Main qvn.core interface was removed. Calls to module are illegal.";

// A thin handle on a module of the server's session. Copies share the
// handle; only the last one to go ends the module.
class PyModuleBase {
  // The server dropped its session while this call waited for the lock.
  template <class Call>
  auto onSession(Call&& call) {
    // The second argument is the callable for a session that is gone; it throws, so the call never
    // returns without a result.
    return runOnSession(
        holder_, [] { BOOST_THROW_EXCEPTION(Exception(kOrphaned)); }, std::forward<Call>(call));
  }

 public:
  // Allocates the shared handle and so can throw; makeModule then clears the module, since no
  // object owns it yet.
  PyModuleBase(ServerLink link, ModuleHandle handle)
      : holder_(std::move(link.holder)),
        handle_(std::make_shared<ModuleHandle>(handle)),
        alive_(std::move(link.alive)) {}
  PyModuleBase(const PyModuleBase&) = default;
  PyModuleBase(PyModuleBase&&) = default;
  PyModuleBase& operator=(const PyModuleBase&) = delete;

  virtual ~PyModuleBase() {
    // Copies share handle_, so with two of them the first to go sees a count of 2 and leaves the
    // module running; the second sees 1 and ends it. After clear() or a move handle_ is empty, and
    // after the server's removal alive_ is false; in both cases there is nothing to do.
    if (alive_ && alive_->value && handle_ && handle_.use_count() == 1) {
      try {
        const ModuleHandle handle = *handle_;
        // The handle is captured by value, so the call does not depend on this object's members.
        runOnSession<false>(
            holder_, [] { BOOST_THROW_EXCEPTION(Exception(kOrphaned)); },
            [handle](ApiSession& session) { session.moduleClear(handle); });
        handle_.reset();
      } catch (...) {
        // Logged and dropped, because an exception leaving a destructor would end the process.
        logException(std::current_exception(), "PyModuleBase dtor");
      }
    }
  }

  void checkIsAlive() const {
    if (!alive_ || !alive_->value) {
      BOOST_THROW_EXCEPTION(Exception(kOrphaned));
    }
  }

  // Returns a copy of the handle. It throws once clear() has emptied handle_, so a cleared module
  // refuses further calls with "Illegal handle.".
  ModuleHandle getHandle() const {
    if (!handle_) {
      BOOST_THROW_EXCEPTION(Exception("Illegal handle."));
    }
    return *handle_;
  }

  // One session call with the module's handle, made like every server call:
  // without the interpreter lock, under the session lock.
  template <class Call>
  auto run(Call&& call) {
    // Checked before the handle, so that after the server's removal the caller reads the orphaned
    // message even if the module was cleared as well.
    checkIsAlive();
    // Copied while the interpreter lock is still held, so the session call does not read handle_
    // while another Python thread may be clearing it.
    const ModuleHandle handle = getHandle();
    return onSession([&](ApiSession& session) { return call(session, handle); });
  }

  // A second clear of the same object does nothing. The handle is dropped only after the session
  // call succeeded: if moduleClear throws, handle_ stays and the destructor tries again.
  void clear() {
    checkIsAlive();
    if (!handle_) {
      return;
    }
    run([](ApiSession& session, ModuleHandle handle) { session.moduleClear(handle); });
    handle_.reset();
  }

 private:
  std::shared_ptr<SessionHolder> holder_;
  std::shared_ptr<ModuleHandle> handle_;
  std::shared_ptr<PyDaqServerAlive> alive_;
};

// Adds nothing but a distinct C++ type per module code, which pybind11 needs to register a
// separate Python class for each.
template <ModuleType N>
class PyModule : public PyModuleBase {
 public:
  using PyModuleBase::PyModuleBase;
};

// Applies one path and value to the module, choosing the setModuleParameter overload by the kind
// of value held. It keeps only a reference to the session, so it must not outlive the run call in
// which it is made.
struct ModuleSetVisitor {
  ApiSession& session;
  ModuleHandle handle;
  void operator()(const std::string& path, const SetOperation::Value& value) const {
    std::visit(Overloaded{[&](const std::string& v) { session.setModuleParameter(handle, path, v); },
                          [&](double v) { session.setModuleParameter(handle, path, v); },
                          [&](const std::complex<double>& v) { session.setModuleParameter(handle, path, v); },
                          [&](std::int64_t v) { session.setModuleParameter(handle, path, v); },
                          [&](const VectorValue& v) {
                            // Held in a local so that it lives until the session call that is
                            // given its data has returned.
                            const VectorValue numbers = moduleVectorValue(v);
                            session.setModuleParameter(handle, path, numbers.data, numbers.elementType,
                                                       numbers.count);
                          }},
               value);
  }
};

// The methods a module class defines on itself.
enum class Methods { kAll, kAllButRead, kParameters, kNone };

// Docstrings: the ModuleBase text with the class's activity, unless the
// class words the method differently.
struct ClassDocs {
  const char* name;
  // The module type that docsOf searches for; it must equal the template argument the class is
  // registered with.
  ModuleType code;
  Methods methods;
  // A noun put into the general texts: "sweep" gives "Whether the sweep has finished.".
  std::string activity;
  // Texts that replace the general ones, by the key passed to `def` in defineMethods. The two
  // overloads of "set" therefore have the keys "set1" and "set2".
  std::map<std::string, std::string> own;
};

const char* const kReadTail = " flat selects a flat dict instead of a nested tree.";

// Gives the general text of a method with the activity filled in. The table is built anew at each
// call, which happens only while the classes are registered. An unknown key makes `at` throw
// std::out_of_range, so each key used in defineMethods needs an entry here.
std::string baseDoc(const std::string& method, const std::string& activity) {
  const std::map<std::string, std::string> docs = {
      {"execute", "Starts the " + activity +
                      "; subscribing and unsubscribing are not possible until it has finished."},
      {"trigger", "Executes a manual trigger, if applicable."},
      {"finished", "Whether the " + activity + " has finished."},
      {"finish", "Stops the " + activity + "; execute may restart it."},
      {"progress", "The progress of the " + activity + ", between 0 and 1."},
      {"clear", "Ends the module thread."},
      {"read", "The module's output data (a subset while the " + activity + " is still running);" +
                   kReadTail},
      {"get", "A dict of all module parameters of the sub-tree (wildcards allowed); flat selects "
              "a flat dict instead of a nested tree."},
      {"getInt", "Reads an integer parameter."},
      {"getDouble", "Reads a double parameter."},
      {"getString", "Reads a string parameter."},
      {"getStringUnicode", "Reads a string parameter; deprecated in favour of getString."},
      {"set1", "Sets one module parameter; help lists the parameters."},
      {"set2", "Sets a list of path/value pairs."},
      {"subscribe", "Subscribes to nodes before execute; not possible during the " + activity + "."},
      {"unsubscribe", "Unsubscribes; not possible during the " + activity + "."},
      {"save", "Saves the measured data to a file (name without extension)."},
      {"help", "Prints a well-formatted description of the module parameters at the path."},
      {"listNodes", "As qvDAQServer.listNodes, over the module's parameters."},
      {"listNodesJSON", "As qvDAQServer.listNodesJSON, returning a JSON dict of the nodes."}};
  return docs.at(method);
}

const std::string kNotApplicable = "Not applicable to this module.";

// A module that runs once started and takes no trigger, subscriptions or saves.
std::map<std::string, std::string> startedOnDemand(const std::string& name, const std::string& notRelevant) {
  // Methods left out here, such as finish and progress, fall back to baseDoc.
  return {{"execute", "Starts the " + name + " if not yet running."},
          {"trigger", kNotApplicable},
          {"subscribe", notRelevant},
          {"unsubscribe", notRelevant},
          {"save", notRelevant}};
}

std::vector<ClassDocs> moduleClasses() {
  // Takes the general subscribe text with the word "simulation". PrecompensationAdvisorModule uses
  // it as its own text, while its other methods say "execution".
  const std::string pidSubscribe = baseDoc("subscribe", "simulation");
  return {
      {"RecorderModule", 2, Methods::kAll, "recording",
       {{"execute", "Starts the recording; after it any trigger starts the measurement. Subscribing "
                    "is not possible until the recording is finished."},
        {"read", std::string("The recorded data (a subset while the recording is still running); call "
                             "it repeatedly when many triggers or huge data sets are recorded.") +
                     kReadTail}}},
      {"SweeperModule", 0, Methods::kAll, "sweep",
       {{"execute", "Starts the sweep; subscribing is not possible until the sweep is finished."},
        {"save", "Saves the sweeper data to a file (name without extension)."}}},
      {"ZoomFFTModule", 1, Methods::kAll, "zoom FFT",
       {{"execute",
         "Starts the zoom FFT; subscribing is not possible until the zoom FFT is finished."}}},
      {"DeviceSettingsModule", 5, Methods::kAll, "command",
       {{"execute", "Execute the save/load command."},
        {"trigger", kNotApplicable},
        {"finish", "Stops the load or save command."},
        {"read", "Only relevant for the save command."},
        {"subscribe", "Not relevant for the deviceSettings module."},
        {"unsubscribe", "Not relevant for the deviceSettings module."},
        {"save", "Not relevant for the deviceSettings module."}}},
      {"PidAdvisorModule", 4, Methods::kAll, "simulation",
       {{"execute", "Starts the pidAdvisor if not yet running."},
        {"trigger", kNotApplicable},
        {"save", "Saves the PID advisor data to a file (name without extension)."}}},
      {"PrecompensationAdvisorModule", 6, Methods::kParameters, "execution",
       {{"subscribe", pidSubscribe}}},
      {"AwgModule", 8, Methods::kAllButRead, "execution",
       startedOnDemand("awgModule", "Not relevant for the awgModule module.")},
      {"ImpedanceModule", 9, Methods::kAllButRead, "execution",
       startedOnDemand("ImpedanceModule", "Not relevant for the ImpedanceModule.")},
      {"MultiDeviceSyncModule", 10, Methods::kAllButRead, "execution",
       startedOnDemand("MultiDeviceSyncModule", "Not relevant for the multiDeviceSyncModule.")},
      {"ScopeModule", 11, Methods::kAll, "scope",
       {{"execute", "Starts the ScopeModule if not yet running."},
        {"trigger", kNotApplicable},
        {"finished", "Scope module is always running, use progress instead!"},
        {"save", "Saves the scope data to a file (name without extension)."}}},
      {"DataAcquisitionModule", 12, Methods::kAll, "acquisition",
       {{"execute", "Starts the acquisition; after it any trigger starts the measurement. "
                    "Subscribing is not possible until the acquisition is finished."},
        {"read", std::string("The acquired data (a subset while the acquisition is still running); "
                             "call it repeatedly when many triggers or huge data sets are "
                             "acquired.") +
                     kReadTail}}},
      {"QuantumAnalyzerModule", 13, Methods::kNone, "execution", {}},
  };
}

// Tells whether a class defines the method itself. One that it does not define is still callable,
// inherited from ModuleBase with that class's docstring; QuantumAnalyzerModule, with kNone,
// inherits them all.
bool defines(Methods methods, const std::string& method) {
  // Holds both "set1" and "set2" on purpose: a method defined on a derived class hides the
  // inherited one of that name with all its overloads, so defining just one would lose the other
  // form of set.
  static const std::set<std::string> parameterMethods = {
      "get", "getInt", "getDouble", "getString", "getStringUnicode", "set1", "set2",
      "subscribe", "unsubscribe", "help", "listNodes", "listNodesJSON"};
  switch (methods) {
    case Methods::kAll:
      return true;
    case Methods::kAllButRead:
      return method != "read";
    case Methods::kParameters:
      return parameterMethods.count(method) != 0;
    case Methods::kNone:
      break;
  }
  return false;
}

using Base = PyModuleBase;

// The methods of ModuleBase, again on a module class with its docstrings.
template <class Class>
void defineMethods(Class& cls, const ClassDocs& docs) {
  // `name` is the Python name, while `key` picks the docstring and is tested by defines. They
  // differ only for "set", where two definitions under one name become two overloads. `extra`
  // takes the argument descriptions.
  const auto def = [&](const char* name, const char* key, auto&& function, auto... extra) {
    if (!defines(docs.methods, key)) {
      return;
    }
    const auto own = docs.own.find(key);
    const std::string doc = own != docs.own.end() ? own->second : baseDoc(key, docs.activity);
    // The docstring is a local string; pybind11 keeps its own copy of it.
    cls.def(name, std::forward<decltype(function)>(function), extra..., doc.c_str());
  };
  // Makes a binding from a session method that takes just the handle, such as moduleExecute. The
  // member pointer is captured by value, as the binding outlives this function; pathCommand does
  // the same for methods that also take a path.
  const auto command = [](void (ApiSession::*operation)(ModuleHandle)) {
    return [operation](Base& self) { self.run([&](ApiSession& s, ModuleHandle h) { (s.*operation)(h); }); };
  };
  const auto pathCommand = [](void (ApiSession::*operation)(ModuleHandle, const std::string&)) {
    return [operation](Base& self, const std::string& path) {
      self.run([&](ApiSession& s, ModuleHandle h) { (s.*operation)(h, path); });
    };
  };
  // Shared by getString and getStringUnicode. The session call returns a C++ string, and
  // textToPython runs after run has returned, with the interpreter lock held again.
  const auto getString = [](Base& self, const std::string& path) -> TextValue {
    return textToPython(self.run([&](ApiSession& s, ModuleHandle h) { return s.moduleGetString(h, path); }));
  };
  def("execute", "execute", command(&ApiSession::moduleExecute));
  def("trigger", "trigger", command(&ApiSession::moduleTrigger));
  def("finished", "finished", [](Base& self) {
    return self.run([](ApiSession& s, ModuleHandle h) { return s.moduleFinished(h); });
  });
  def("finish", "finish", command(&ApiSession::moduleFinish));
  def("progress", "progress", [](Base& self) {
    const double progress = self.run([](ApiSession& s, ModuleHandle h) { return s.moduleProgress(h); });
    // Python gets the progress as an array of one element, not as a float.
    py::array_t<double> array(1);
    array.mutable_at(0) = progress;
    return array;
  });
  def("clear", "clear", [](Base& self) { self.clear(); });
  def(
      "read", "read",
      [](Base& self, bool flat) -> TreeDict {
        // Filled by the session call without the interpreter lock, so it has to be a C++
        // container; the Python dict is made from it afterwards.
        PathNodeMap results;
        self.run([&](ApiSession& s, ModuleHandle h) { s.moduleRead(h, results); });
        return nodeMapToPython(results, flat, false);
      },
      py::arg("flat") = false);
  def(
      "get", "get",
      [](Base& self, const std::string& path, bool flat) -> TreeDict {
        const PathNodeMap nodes = self.run([&](ApiSession& s, ModuleHandle h) { return s.moduleGet(h, path); });
        return nodeMapToPython(nodes, flat, false);
      },
      py::arg("path"), py::arg("flat") = false);
  def(
      "getInt", "getInt",
      [](Base& self, const std::string& path) {
        return self.run([&](ApiSession& s, ModuleHandle h) { return s.moduleGetInt(h, path); });
      },
      py::arg("path"));
  def(
      "getDouble", "getDouble",
      [](Base& self, const std::string& path) {
        return self.run([&](ApiSession& s, ModuleHandle h) { return s.moduleGetDouble(h, path); });
      },
      py::arg("path"));
  def("getString", "getString", getString, py::arg("path"));
  def("getStringUnicode", "getStringUnicode", getString, py::arg("path"));
  def(
      "set", "set1",
      [](Base& self, const std::string& path, const NodeValue& value) {
        // The kind of value first (an integer beyond 64 bits fails there),
        // the module then.
        const ClassifiedValue classified = classifyValue(value);
        self.checkIsAlive();
        // Alone, a str goes whole, as with qvDAQServer.set: the module refuses
        // what it cannot use (a save directory holding a NUL) instead of
        // finding it cut.
        const auto* text = std::get_if<py::str>(&classified);
        // Either way a C++ value is ready before run gives up the interpreter lock. Only the
        // single-value form treats a str this way; the list form takes its values from
        // collectSetOperations.
        const SetOperation::Value converted =
            text != nullptr ? SetOperation::Value(text->cast<std::string>()) : operationValue(classified);
        self.run([&](ApiSession& s, ModuleHandle h) { ModuleSetVisitor{s, h}(path, converted); });
      },
      py::arg("path"), py::arg("value"));
  def(
      "set", "set2",
      [](Base& self, const SetItems& items) {
        self.checkIsAlive();
        // All items are collected before the first one is applied, so an item that fails to
        // convert leaves the module's parameters unchanged. The operations are then applied within
        // one session call.
        const std::vector<SetOperation> operations = collectSetOperations(items);
        self.run([&](ApiSession& s, ModuleHandle h) { applySetOperations(operations, ModuleSetVisitor{s, h}); });
      },
      py::arg("items"));
  def("subscribe", "subscribe", pathCommand(&ApiSession::moduleSubscribe), py::arg("path"));
  def("unsubscribe", "unsubscribe", pathCommand(&ApiSession::moduleUnsubscribe), py::arg("path"));
  def("save", "save", pathCommand(&ApiSession::moduleSave), py::arg("filename"));
  def(
      "help", "help",
      [](Base& self, const std::string& path) {
        // Printed after run has returned: py::print writes through Python's sys.stdout and needs
        // the interpreter lock.
        py::print(self.run([&](ApiSession& s, ModuleHandle h) { return s.moduleHelp(h, path); }));
      },
      py::arg("path") = "*");
  def(
      "listNodes", "listNodes",
      [](Base& self, const std::string& path, const py::args& args, const py::kwargs& kwargs) -> TextList {
        self.checkIsAlive();
        // The flags are read from Python arguments and must be known before run gives up the
        // interpreter lock.
        const std::uint32_t flags = listCallFlags(args, kwargs, 2, kAllListFlags, "listNodes", "arguments");
        const auto names =
            self.run([&](ApiSession& s, ModuleHandle h) { return s.moduleListNodes(h, path, flags); });
        py::list result;
        for (const std::string& name : names) {
          result.append(py::str(name));
        }
        return result;
      },
      py::arg("path"));
  def(
      "listNodesJSON", "listNodesJSON",
      [](Base& self, const std::string& path, const py::args& args, const py::kwargs& kwargs) {
        self.checkIsAlive();
        const std::uint32_t flags =
            listCallFlags(args, kwargs, 0, kJsonListFlags, "listNodesJSON", "arguments");
        return py::str(
            self.run([&](ApiSession& s, ModuleHandle h) { return s.moduleListNodesJSON(h, path, flags); }));
      },
      py::arg("path"));
}

template <ModuleType N>
void addModuleClass(py::module_& module, const ClassDocs& docs) {
  // Naming PyModuleBase as the base gives the class the inherited methods, and requires ModuleBase
  // to be registered already. No constructor is defined, so Python code gets instances from the
  // server's factories only.
  py::class_<PyModule<N>, PyModuleBase> cls(module, docs.name);
  defineMethods(cls, docs);
}

// The module object of a module that create makes in the server's session,
// under its lock, without the interpreter lock. A daemon thread that the
// exiting interpreter would end while taking it back stays parked instead,
// as in destructors: it could not unwind out of the factory's result
// conversion.
template <ModuleType N, class Create>
PyModule<N> makeModule(py::handle server, ServerLinkOf linkOf, Create create) {
  ServerLink link = linkOf(server);
  // If creation throws, there is no module yet and nothing to clear, so this stands outside the
  // try block.
  const ModuleHandle handle = runOnSession(
      link.holder, [] { BOOST_THROW_EXCEPTION(Exception(kOrphaned)); }, create);
  try {
    // The object gets a copy of the link, because its constructor moves the members out; the
    // handler below still needs link.holder to clear the module.
    return PyModule<N>(ServerLink(link), handle);
  } catch (...) {
    // No object owns the module yet: cleared here, or its thread runs on
    // unreachable (running out of memory while the object is made).
    try {
      runOnSession<false>(
          link.holder, [] { BOOST_THROW_EXCEPTION(Exception(kOrphaned)); },
          [handle](ApiSession& session) { session.moduleClear(handle); });
    } catch (...) {
      // A failed clean-up is only logged, so that the caller gets the error that prevented the
      // object from being made.
      logException(std::current_exception(), "module factory");
    }
    // Rethrows the exception from making the object; one caught in the inner handler is already
    // finished with.
    throw;
  }
}

template <ModuleType N>
ModuleHandle createOfType(ApiSession& session) {
  return session.createModule(N);
}

template <ModuleType N>
void addFactory(py::object serverClass, ServerLinkOf linkOf) {
  const std::string name = moduleTypeName(N, kPythonFrontEnd);
  // Asks pybind11 for the registered Python class, which throws if addModuleClass has not run for
  // this code.
  const std::string className = py::type::of<PyModule<N>>().attr("__name__").template cast<std::string>();
  const std::string doc = "Create a " + className +
                          " object.\n\nThis will start a thread for running an asynchronous module.\n\n"
                          "Returns:\n    Created module instance.";
  // serverClass is a plain object here, so the method is put together by hand: name, owning class
  // and sibling are what pybind11 needs to bind it as a method. With None as the sibling it starts
  // a new method, and with an existing one it becomes a further overload.
  serverClass.attr(name.c_str()) = py::cpp_function(
      [linkOf](const ServerObject& server) { return makeModule<N>(server, linkOf, createOfType<N>); },
      py::name(name.c_str()), py::is_method(serverClass),
      py::sibling(py::getattr(serverClass, name.c_str(), py::none())), doc.c_str());
}

constexpr const char* kDeprecatedArguments =
    "Use of arguments during module creation is deprecated, timeout value ignored.";

void warnDeprecatedArguments(bool recorder) {
  const std::string warning = std::string("Warning: ") + kDeprecatedArguments;
  // A nonzero result means the Python warning filters turned the warning into an exception. It is
  // passed on, and as the factories warn before they call makeModule, no module has been created
  // by then.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, warning.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
  // Read once, so both messages take the same way: always to the log record, and also to standard
  // error when logging is off.
  const bool logging = logging::isLoggingEnabled();
  logging::LogRecord(logging::warning) << kDeprecatedArguments;
  if (!logging) {
    std::cerr << warning << std::endl;
  }
  if (recorder) {
    const char* const settings =
        "For duration and flags set 'buffersize' and 'flags' params on the created module.";
    logging::LogRecord(logging::warning) << settings;
    if (!logging) {
      std::cerr << warning << "\n         " << settings << std::endl;
    }
  }
}

// sweep(timeout_ms) and its kind, defined after the factory of the name.
template <ModuleType N>
void addDeprecatedFactory(py::object serverClass, ServerLinkOf linkOf) {
  // The same name as the plain factory, so the sibling lookup below finds that one and adds this
  // as an overload: sweep() and sweep(500) both work.
  const std::string name = moduleTypeName(N, kPythonFrontEnd);
  serverClass.attr(name.c_str()) = py::cpp_function(
      [linkOf](const ServerObject& server, std::int64_t) {
        // The unnamed integer is the timeout, accepted so that old calls still match and then
        // ignored.
        warnDeprecatedArguments(false);
        return makeModule<N>(server, linkOf, createOfType<N>);
      },
      py::name(name.c_str()), py::is_method(serverClass),
      py::sibling(py::getattr(serverClass, name.c_str(), py::none())), py::arg("timeout_ms"),
      "Deprecated: the timeout is ignored; same as the factory without arguments.");
}

void addDeprecatedRecorder(py::object serverClass, ServerLinkOf linkOf) {
  // Kept apart from addDeprecatedFactory because the recorder takes a duration and flags, which
  // are still passed on to the session; just the timeout is dropped.
  serverClass.attr("record") = py::cpp_function(
      [linkOf](const ServerObject& server, double duration, std::int64_t, int flags) {
        warnDeprecatedArguments(true);
        // Captures by reference are enough, since makeModule calls this callable before it
        // returns.
        return makeModule<2>(server, linkOf, [&](ApiSession& session) {
          return session.createRecorder(duration, flags);
        });
      },
      py::name("record"), py::is_method(serverClass),
      py::sibling(py::getattr(serverClass, "record", py::none())), py::arg("duration_s"),
      py::arg("timeout_ms"), py::arg("flags") = 1,
      "Deprecated: the timeout is ignored; set 'buffersize' and 'flags' on the created module instead.");
}

template <class DocsOf, ModuleType... Codes>
void addClasses(py::module_& module, const DocsOf& docsOf, std::integer_sequence<ModuleType, Codes...>) {
  (addModuleClass<Codes>(module, docsOf(Codes)), ...);
}

template <ModuleType... Codes>
void addFactories(py::object serverClass, ServerLinkOf linkOf, std::integer_sequence<ModuleType, Codes...>) {
  (addFactory<Codes>(serverClass, linkOf), ...);
}

template <ModuleType... Codes>
void addDeprecatedFactories(py::object serverClass, ServerLinkOf linkOf,
                            std::integer_sequence<ModuleType, Codes...>) {
  (addDeprecatedFactory<Codes>(serverClass, linkOf), ...);
}

}  // namespace

// Registers everything in a fixed order: the base class, the module classes, the factories, then
// the deprecated overloads. Each step relies on what the earlier ones registered.
void addModuleClasses(py::module_& module, py::object serverClass, ServerLinkOf linkOf) {
  py::class_<PyModuleBase> base(module, "ModuleBase");
  // The code -1 belongs to no module class; defineMethods does not read it. The own execute text
  // says "module execution" where the others say "execution".
  const ClassDocs baseDocs{"ModuleBase", -1, Methods::kAll, "execution", {{"execute", baseDoc("execute", "module execution")}}};
  defineMethods(base, baseDocs);

  const std::vector<ClassDocs> classes = moduleClasses();
  // Looks up the table entry by code, so the order of the table has no effect. The returned
  // reference points into `classes`, which lives until this function ends.
  const auto docsOf = [&](ModuleType code) -> const ClassDocs& {
    for (const ClassDocs& docs : classes) {
      if (docs.code == code) {
        return docs;
      }
    }
    // A code in the list below without a table entry throws while the module is being set up, not
    // at a later call.
    BOOST_THROW_EXCEPTION(Exception("Request to create unknown module (type " + std::to_string(code) + ")."));
  };
  // In the order of the class list, then of the module-type list.
  addClasses(module, docsOf, std::integer_sequence<ModuleType, 2, 0, 1, 5, 4, 6, 8, 9, 10, 11, 12, 13>());
  // The folds expand with the comma operator, which runs from left to right, so the order of the
  // codes is the order of registration. The sequence must hold only codes whose class was added
  // above.
  addFactories(serverClass, linkOf, std::integer_sequence<ModuleType, 0, 1, 2, 4, 6, 5, 8, 9, 10, 11, 12, 13>());

  addDeprecatedRecorder(serverClass, linkOf);
  // These codes are the modules whose factories also accept a timeout. The recorder, code 2, is
  // left out because addDeprecatedRecorder handles it.
  addDeprecatedFactories(serverClass, linkOf, std::integer_sequence<ModuleType, 0, 1, 5, 4>());
}

}  // namespace qvn::python
