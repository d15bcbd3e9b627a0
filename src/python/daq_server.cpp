/*
 * Exposes a data server session to Python as the class qvDAQServer, with the enumeration
 * qvListEnum for its list flags. A bound method that needs the session has its arguments as C++
 * values, passes a lambda to PyDaqServer::run, which calls it under the session lock with the
 * interpreter lock given up, and builds the Python result once run has returned. Code inside such
 * a lambda must therefore not touch Python objects. The session sits in a shared holder, which
 * link() also hands to the module classes, and the destructor of the server ends it for them too.
 */
#include "python/daq_server.hpp"

#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <pybind11/complex.h>

#include "api/api_session.hpp"
#include "foundation/exception.hpp"
#include "foundation/filesystem/filesystem_locale.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/logging/log_setup.hpp"
#include "nodedata/qv_node.hpp"
#include "python/call_spans.hpp"
#include "python/daq_server_poll.hpp"
#include "python/daq_server_set.hpp"
#include "python/list_flags.hpp"
#include "python/node_collections.hpp"
#include "python/py_module.hpp"
#include "python/py_values.hpp"
#include "python/python_visitor.hpp"
#include "python/session_holder.hpp"
#include "python/typed_objects.hpp"

namespace qvn::python {

namespace {

// The fixed underlying type makes every 32-bit value a valid ListFlag, so a combination such as
// 0x1 | 0x8 = 0x9 can be held without an enumerator of its own.
enum ListFlag : std::uint32_t {};

constexpr const char* kApiLevelWarning =
    "Warning: Initializing a qvDAQServer without specifying the api level is not recommended. "
    "Use qvDAQServer(host, port, api_level) instead. To find more about API levels please refer "
    "to https://qvn.example.org/programming/api-levels";

// Python's warning filters may turn a warning into an error. PyErr_WarnEx then returns nonzero
// with the exception already set, and it has to be passed on as error_already_set; carrying on
// would leave an exception pending. Callers warn before they contact the server, so in that case
// nothing has been sent.
void warnDeprecated(const char* message) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) != 0) {
    throw py::error_already_set();
  }
}

// The comma separated path list without the blanks around its commas, which
// are no part of a path.
std::string trimmedPathList(const std::string& paths) {
  // "/a/x , /a/y" becomes "/a/x,/a/y". Only the ends of each piece are trimmed, so blanks inside a
  // path stay, and empty pieces are kept: "a,,b" comes back unchanged.
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, paths, boost::algorithm::is_any_of(","));
  for (std::string& piece : pieces) {
    boost::algorithm::trim(piece);
  }
  return boost::algorithm::join(pieces, ",");
}

// The object behind one Python qvDAQServer. It owns a share of the session holder and of the alive
// flag; the links given to module objects own the others, so both can outlive it. What ends with
// this object is the session inside the holder.
class PyDaqServer {
 public:
  // Runs one session call without the interpreter lock, which is given up
  // before the session lock is taken and taken back after it is returned.
  template <class Call>
  auto run(Call&& call) {
    // The call runs without the interpreter lock, so it may use only C++ data, and whatever it
    // returns must be a C++ value that is converted after run is done. The middle argument
    // supplies the error for a server object that was closed.
    return runOnSession(
        holder_, [] { BOOST_THROW_EXCEPTION(ApiConnectionException("The qvDAQServer object was closed.")); },
        std::forward<Call>(call));
  }

  PyDaqServer(const std::string& host, std::uint16_t port, QVAPIVersion_enum apiLevel) {
    // The holder already exists here through its member initializer. If connect throws, the
    // constructor fails and Python gets the exception instead of an object; the destructor does
    // not run then, and the members are released by themselves.
    run([&](ApiSession& session) { session.connect(host, port, apiLevel, ""); });
    initFilesystemLocale();
  }

  ~PyDaqServer() {
    // Cleared before the session goes and while the interpreter lock is still held, so that
    // holders of a link can see that the server is ending. The reset drops only this object's
    // share of the flag.
    alive_->value = false;
    alive_.reset();
    // Waits for a call in flight; the session disconnects under the lock.
    InterpreterLockReleased release;
    // Taken after the interpreter lock has been released, as in run; waiting here with that lock
    // held would stop every Python thread until the call in flight ends. The two locals are
    // destroyed in reverse order, so the mutex is free again before the interpreter lock is taken
    // back.
    std::lock_guard<std::timed_mutex> lock(holder_->mutex);
    // Empties the holder but does not destroy it: a link may still own it, and its mutex is locked
    // at this moment.
    holder_->session.reset();
  }

  // A copy would share the holder, and the destruction of either object would end the session of
  // both.
  PyDaqServer(const PyDaqServer&) = delete;
  PyDaqServer& operator=(const PyDaqServer&) = delete;

  // The optional positional arguments are flat and then flags; the same settings can come as
  // keywords, and a keyword flat overrides the positional one. Without flags the value is 8,
  // settings only. The arguments are fully checked before the session is asked, so a wrong call
  // fails without any traffic.
  TreeDict get(const std::string& paths, const py::args& args, py::kwargs kwargs) {
    CallSpan span = callSpan("qvDAQServer.get()");
    std::uint32_t flags = 8;
    bool flat = false;
    bool flagsGiven = false;
    if (!args.empty()) {
      // The strict test catches flags given in the wrong place: in get(path, 8) the 8 would
      // otherwise convert to flat = True without a word.
      if (!PyBool_Check(args[0].ptr())) {
        throw py::type_error("first optional positional argument of get() must be boolean");
      }
      flat = args[0].cast<bool>();
    }
    if (args.size() >= 2) {
      flags = args[1].cast<std::uint32_t>();
      flagsGiven = true;
    }
    if (args.size() > 2) {
      throw py::type_error("get() takes from 1 to 2 optional positional arguments but more were given");
    }
    if (kwargs.contains("flat")) {
      flat = kwargs["flat"].cast<bool>();
      // Taken out so that only flag keywords are left for the two lines below. With get(path,
      // flat=True) the dict is empty afterwards and the flags still count as not given.
      PyDict_DelItemString(kwargs.ptr(), "flat");
    }
    // Any keyword left counts as a choice of flags, whatever its value, so even settingsonly=True,
    // which names the default, turns off the check of the default result.
    flagsGiven = flagsGiven || !kwargs.empty();
    flags = parseListFlags(flags, kwargs, kAllListFlags);
    const std::string list = trimmedPathList(paths);
    auto nodes = run([&](ApiSession& session) { return session.get(list, flags); });
    // The check concerns the implicit 8 only: a caller who gave flags, even 8 itself, gets
    // whatever they select.
    if (!flagsGiven) {
      checkDefaultFlagsResult(nodes, list);
    }
    // The interpreter lock is held again here, as building the dict requires. The nodes are moved
    // because nothing uses them afterwards.
    return nodesToPython(std::move(nodes), flat, debug_);
  }

  // Unlike get, this passes the path on as it stands, without trimming, and returns a list of
  // [path, value] lists in the order in which the session delivered the nodes.
  PairList getList(const std::string& path, std::uint32_t flags) {
    warnDeprecated("getList(...) is deprecated in favor of get(...)");
    auto nodes = run([&](ApiSession& session) { return session.get(path, flags); });
    py::list result;
    for (const auto& node : nodes) {
      py::list pair;
      pair.append(py::str(node->path()));
      pair.append(PythonVisitor(*node, debug_).result());
      result.append(pair);
    }
    return result;
  }

  TextList listNodes(const std::string& path, const py::args& args, const py::kwargs& kwargs) {
    CallSpan span = callSpan("qvDAQServer.listNodes()");
    // The 2 is the value of qvListEnum.absolute, so a call without flags lists absolute paths and
    // does not recurse.
    std::uint32_t flags = listFlags(args, kwargs, 2, kAllListFlags, "listNodes");
    auto names = run([&](ApiSession& session) { return session.listNodes(path, flags); });
    py::list result;
    for (const std::string& name : names) {
      result.append(py::str(name));
    }
    return result;
  }

  py::str listNodesJson(const std::string& path, const py::args& args, const py::kwargs& kwargs) {
    CallSpan span = callSpan("qvDAQServer.listNodesJSON()");
    // Starts from 0 instead of 2 and allows only the flags in kJsonListFlags, so the defaults of
    // listNodes do not carry over.
    std::uint32_t flags = listFlags(args, kwargs, 0, kJsonListFlags, "listNodesJSON");
    return py::str(run([&](ApiSession& session) { return session.listNodesJson(path, flags); }));
  }

  void help(const std::string& path) {
    // The text is fetched first and printed after run has returned: py::print writes through
    // Python's own standard output and needs the interpreter lock. Output redirected in Python is
    // therefore followed.
    py::print(run([&](ApiSession& session) { return session.help(path); }));
  }

  void startLogging() {
    if (!loggingStarted_) {
      // The flag keeps the result of initLogging, so a false result lets the next call try again.
      // It belongs to this object only: a second qvDAQServer calls initLogging once more.
      loggingStarted_ = logging::initLogging("qvPython");
    }
  }

  // Gives away shares, not references, so a module object can keep its link after the server
  // object has gone; it then finds the holder without a session.
  ServerLink link() const { return {holder_, alive_}; }

  // Shared with every link and set to false by the destructor, which is how the others learn that
  // this object is gone even though they keep the flag itself alive.
  std::shared_ptr<PyDaqServerAlive> alive_ = std::make_shared<PyDaqServerAlive>();
  bool loggingStarted_ = false;
  // Set through the property _debug and read when results are converted, in both cases with the
  // interpreter lock held and outside run.
  bool debug_ = false;

 private:
  static std::uint32_t listFlags(const py::args& args, const py::kwargs& kwargs,
                                 std::uint32_t flags, std::uint32_t allowed, const std::string& method) {
    return listCallFlags(args, kwargs, flags, allowed, method, "argument");
  }

  // Shared because links may keep it longer than this object; it carries the session together with
  // the mutex that guards it.
  std::shared_ptr<SessionHolder> holder_ = std::make_shared<SessionHolder>();
};

// A method that runs one session call on the arguments.
template <class Result, class... Args>
auto sessionCall(Result (ApiSession::*method)(const std::string&, Args...), std::string_view spanName = {}) {
  // The lambda lives as long as the Python class and stores spanName as a view, so the name must
  // be a string literal or otherwise outlive the module. With the empty default no span is opened,
  // as for echoDevice.
  return [method, spanName](PyDaqServer& self, const std::string& path, Args... args) {
    // Declared outside run so that it opens before the interpreter lock is given up and closes
    // after it is back. Its duration thus includes the wait for the session lock.
    CallSpan span = callSpan(spanName);
    return self.run([&](ApiSession& session) { return (session.*method)(path, args...); });
  };
}

}  // namespace

// Registers the class and its methods first, since the helpers called further down add to the same
// class object, and the enumeration last. Overloads of one name, such as the two constructors, are
// told apart by pybind11 through their arguments.
void addDaqServer(py::module_& module) {
  using Server = PyDaqServer;
  // Bound under two names, getString and getStringUnicode; both show up in a trace as getString.
  auto readString = [](Server& self, const std::string& path) -> TextValue {
    CallSpan span = callSpan("qvDAQServer.getString()");
    return textToPython(self.run([&](ApiSession& session) { return session.getString(path); }));
  };
  py::class_<Server> server(module, "qvDAQServer", "Class to connect with a Quorvane data server.");
  server
      .def(py::init([](const std::string& host, std::uint16_t port) {
             CallSpan span = callSpan("qvDAQServer.__init__()");
             // Comes before the connection is made: where warnings are errors, the constructor
             // ends here and no server is contacted.
             warnDeprecated(kApiLevelWarning);
             return std::make_unique<Server>(host, port, static_cast<QVAPIVersion_enum>(6));
           }),
           py::arg("host"), py::arg("port"),
           "Connects to a data server; host such as '127.0.0.1' for the local host, port such as 8004.")
      .def(py::init([](const std::string& host, std::uint16_t port, int apiLevel) {
             // Reached when api_level is given: the overload above takes only host and port, so
             // pybind11 passes over it and no warning is issued.
             CallSpan span = callSpan("qvDAQServer.__init__()");
             return std::make_unique<Server>(host, port, static_cast<QVAPIVersion_enum>(apiLevel));
           }),
           py::arg("host"), py::arg("port"), py::arg("api_level"), "Same, with the API level number.")
      .def(
          "setDebugLevel",
          [](Server& self, int severity) {
            // Choosing a level is what enables the log. All three level setters start it this way,
            // whereas setDebugLogpath and writeDebugLog never do.
            self.startLogging();
            logging::setLogLevel(static_cast<logging::Severity>(severity));
          },
          py::arg("severity"),
          "Enables the debug log and sets the level; resets the levels of the individual sinks. "
          "Severity: trace 0, debug 1, info 2, status 3, warning 4, error 5, fatal 6.")
      .def(
          "setDebugLevelConsole",
          [](Server& self, int severity) {
            self.startLogging();
            logging::setConsoleLogLevel(static_cast<logging::Severity>(severity));
          },
          py::arg("severity"),
          "Enables the debug log and sets the level of the console output (same severities).")
      .def(
          "setDebugLevelFile",
          [](Server& self, int severity) {
            self.startLogging();
            logging::setFileLogLevel(static_cast<logging::Severity>(severity));
          },
          py::arg("severity"),
          "Enables the debug log and sets the level of the file output (same severities).")
      .def(
          "setDebugLogpath", [](Server&, const std::string& path) { logging::setLogPath(path); },
          py::arg("path"),
          "Sets the folder of the log files; restarts logging if it was already enabled through "
          "setDebugLevel.")
      .def(
          "getDebugLogpath", [](Server&) { return logging::getLogPath(); },
          "The folder of the log files; an empty string when no folder was set or logging was not "
          "enabled through setDebugLevel.")
      .def(
          "writeDebugLog",
          [](Server&, int severity, const std::string& message) {
            // The record is a temporary that ends with this statement, so one call makes one
            // complete record.
            logging::LogRecord(static_cast<logging::Severity>(severity)) << message;
          },
          py::arg("severity"), py::arg("message"), "Writes a message to the debug log if it is enabled.")
      .def(
          "logOn",
          [](Server& self, std::uint32_t flags, const std::string& filename, std::int32_t style) {
            self.run([&](ApiSession& session) { session.logOn(flags, filename, style); });
          },
          py::arg("flags"), py::arg("filename"), py::arg("style") = 2,
          "Enables the log of commands sent to the server. Flags: LOG_NONE 0x00000000, "
          "LOG_SET_DOUBLE 0x00000001, LOG_SET_INT 0x00000002, LOG_SET_BYTE 0x00000004, "
          "LOG_SET_STRING 0x00000008, LOG_SYNC_SET_DOUBLE 0x00000010, LOG_SYNC_SET_INT 0x00000020, "
          "LOG_SYNC_SET_BYTE 0x00000040, LOG_SYNC_SET_STRING 0x00000080, LOG_GET_DOUBLE 0x00000100, "
          "LOG_GET_INT 0x00000200, LOG_GET_BYTE 0x00000400, LOG_GET_STRING 0x00000800, "
          "LOG_GET_DEMOD 0x00001000, LOG_GET_DIO 0x00002000, LOG_GET_AUXIN 0x00004000, "
          "LOG_GET_COMPLEX 0x00008000, LOG_LISTNODES 0x00010000, LOG_SUBSCRIBE 0x00020000, "
          "LOG_UNSUBSCRIBE 0x00040000, LOG_GET_AS_EVENT 0x00080000, LOG_UPDATE 0x00100000, "
          "LOG_POLL_EVENT 0x00200000, LOG_POLL 0x00400000, LOG_ALL 0xffffffff. Styles: "
          "LOG_STYLE_TELNET 0, LOG_STYLE_MATLAB 1, LOG_STYLE_PYTHON 2 (the default).")
      .def(
          "logOff", [](Server& self) { self.run([](ApiSession& session) { session.logOff(); }); },
          "Disables the command log.")
      .def(
          "version", [](Server&) { return ApiSession::version(); },
          "The version text of the Python interface.")
      .def(
          "revision", [](Server&) { return ApiSession::revision(); },
          "The revision number of the Python interface.")
      .def("listNodes", &Server::listNodes, py::arg("path"),
           "The node names found at the path (wildcards allowed). Flags: a qvListEnum value or "
           "integer given as the second positional argument (there is no keyword argument flags), "
           "or the keyword arguments recursive (default False), absolute (default True), "
           "leavesonly, settingsonly, streamingonly, subscribedonly, basechannelonly, getonly, "
           "excludestreaming, excludevectors (the others default False).")
      .def("listNodesJSON", &Server::listNodesJson, py::arg("path"),
           "The nodes with their descriptions found at the path, as JSON text mapping node path "
           "to information; KRT devices do not support it. Flags as for listNodes (default 0), "
           "except that the keyword arguments recursive, absolute, leafsonly and leavesonly are "
           "refused.")
      .def("help", &Server::help, py::arg("path"),
           "Prints a well-formatted description of the nodes at the path; KRT devices do not "
           "support it.")
      .def("getDouble", sessionCall(&ApiSession::getDouble, "qvDAQServer.getDouble()"), py::arg("path"), "Reads a double value.")
      .def("getComplex", sessionCall(&ApiSession::getComplex, "qvDAQServer.getComplex()"), py::arg("path"),
           "Reads a complex double value.")
      .def("getInt", sessionCall(&ApiSession::getInt, "qvDAQServer.getInt()"), py::arg("path"), "Reads an integer value.")
      .def(
          "getByte",
          [](Server& self, const std::string& path) -> TextValue {
            CallSpan span = callSpan("qvDAQServer.getByte()");
            auto bytes = self.run([&](ApiSession& session) { return session.getByte(path); });
            // The view takes its length from the vector and not from a terminator, so zero bytes
            // within the data are kept. It only borrows the bytes, which is fine as the vector
            // lives until the conversion is done.
            return textToPython(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
          },
          py::arg("path"), "Reads a byte array (string) value.")
      .def("getString", readString, py::arg("path"), "Reads a string value.")
      .def("getStringUnicode", readString, py::arg("path"),
           "Reads a string value; deprecated in favour of getString.")
      .def("getAsEvent", sessionCall(&ApiSession::getAsEvent, "qvDAQServer.getAsEvent()"), py::arg("path"),
           "Triggers an event on the node whose data a later poll returns; wildcards and streaming "
           "nodes are not permitted.")
      .def(
          "asyncGetAsEvent",
          [](Server& self, const std::string& path) {
            // Immediate only as far as the server is concerned: run still waits for the session
            // lock while another thread's call on this object is in flight.
            self.run([&](ApiSession& session) { session.asyncGetAsEvent(path); });
          },
          py::arg("path"),
          "Same, returning immediately, before the server has received the request, without "
          "feedback when the request fails.")
      .def("get", &Server::get, py::arg("paths"),
           "A dict of all nodes of the sub-tree(s): several paths separated by commas, wildcards "
           "allowed; flat (default False) selects a flat dict instead of a nested tree; flags as "
           "for listNodes (settingsonly, subscribedonly, basechannelonly, excludevectors), default "
           "settings only; flags are ignored for paths naming leaf nodes, so flags must be given "
           "where the default would select nothing; high-speed streaming nodes are never returned.")
      .def("getList", &Server::getList, py::arg("path"), py::arg("flags") = 8,
           "Deprecated, superseded by get: a list of all nodes of the sub-tree; flags 0x08 "
           "settings only (default), 0x00 all nodes.")
      .def(
          "flush",
          [](Server& self) {
            CallSpan span = callSpan("qvDAQServer.flush()");
            // The same session call as sync, traced under its own name so that uses of the
            // deprecated method can be told apart.
            self.run([](ApiSession& session) { session.sync(); });
          },
          "Deprecated: identical to sync.")
      .def("echoDevice", sessionCall(&ApiSession::echoDevice), py::arg("dev"),
           "Deprecated in favour of sync: sends an echo command to a device and blocks until the "
           "answer.")
      .def(
          "getSample",
          [](Server& self, const std::string& path) -> SampleDict {
            CallSpan span = callSpan("qvDAQServer.getSample()");
            // The sample leaves run as a C++ value and becomes a dict only afterwards; getDIO and
            // getAuxInSample follow the same order.
            return demodSampleToPython(self.run([&](ApiSession& session) { return session.getSample(path); }));
          },
          py::arg("path"), "One demodulator sample (including DIO and auxiliary inputs).")
      .def(
          "getDIO",
          [](Server& self, const std::string& path) -> SampleDict {
            CallSpan span = callSpan("qvDAQServer.getDIO()");
            return dioSampleToPython(self.run([&](ApiSession& session) { return session.getDioSample(path); }));
          },
          py::arg("path"), "One DIO sample.")
      .def(
          "getAuxInSample",
          [](Server& self, const std::string& path) -> SampleDict {
            CallSpan span = callSpan("qvDAQServer.getAuxInSample()");
            return auxInSampleToPython(
                self.run([&](ApiSession& session) { return session.getAuxInSample(path); }));
          },
          py::arg("path"), "One averaged auxiliary-input sample.")
      .def(
          "connect", [](Server& self) { self.run([](ApiSession& session) { session.ensureConnected(); }); },
          "Re-establishes the connection after disconnect (construction already connects).")
      .def(
          "disconnect", [](Server& self) { self.run([](ApiSession& session) { session.disconnect(); }); },
          "Disconnects from the server (destruction does it as well).")
      .def(
          "connectDevice",
          [](Server& self, const std::string& dev, const std::string& interface, const std::string& params) {
            CallSpan span = callSpan("qvDAQServer.connectDevice()");
            // This can block for long. Other Python threads keep running meanwhile, but their
            // calls on the same server object queue for the session lock.
            self.run([&](ApiSession& session) { session.connectDevice(dev, interface, params); });
          },
          py::arg("dev"), py::arg("interface"), py::arg("params") = "",
          "Connects the server to a device visible to it; ignored when already connected; blocks "
          "until the device is ready.")
      .def("disconnectDevice", sessionCall(&ApiSession::disconnectDevice), py::arg("dev"),
           "Disconnects a device; returns at once, the disconnection may still be running.")
      .def("getConnectionAPILevel",
           [](Server& self) {
             // Handed out as a plain int, so that Python needs no enumeration type for the API
             // level; the property api_level does the same.
             return static_cast<int>(self.run([](ApiSession& session) { return session.getApiLevel(); }));
           },
           "Deprecated in favour of api_level: the API level of the connection.")
      .def_property_readonly("api_level",
                             [](Server& self) {
                               return static_cast<int>(
                                   self.run([](ApiSession& session) { return session.getApiLevel(); }));
                             },
                             "The API level of the active connection.")
      .def_property_readonly("host",
                             [](Server& self) { return self.run([](ApiSession& session) { return session.host(); }); },
                             "The host of the active connection.")
      .def_property_readonly("port",
                             [](Server& self) { return self.run([](ApiSession& session) { return session.port(); }); },
                             "The port of the active connection.");
  addPolling(server);
  addSetMethods(server);
  addSessionCommands(server);
  watchInterpreterExit();
  // Reduces a Python qvDAQServer to its link, so that module objects share the session without
  // owning the server object. The cast throws if the handle is of another type.
  addModuleClasses(module, server, [](py::handle self) { return self.cast<Server&>().link(); });

  py::enum_<ListFlag> listEnum(module, "qvListEnum", py::arithmetic(), "Enumeration for listNodes");
  // The binding library's own constructor returns a plain value, whose
  // instance it registers where a failed allocation cannot be raised and ends
  // the process; a factory's holder is registered where it can.
  py::delattr(listEnum, "__init__");
  // Defined only after the old __init__ has been removed, because def would otherwise append it as
  // a further overload, tried after the old one. Any 32-bit value is accepted, also a combination
  // without a name such as 0x9.
  listEnum.def(py::init([](std::uint32_t value) { return std::make_unique<ListFlag>(ListFlag(value)); }),
               py::arg("value"));
  // Two names may share one value and then compare equal: all and none are both 0, leavesonly and
  // leafsonly both 0x4. The numbers are passed on to the session as they are, and the defaults
  // used above refer to them: 2 is absolute, 8 is settingsonly.
  listEnum
      .value("all", ListFlag(0), "Default flag, returning a simple listing of the given node.")
      .value("none", ListFlag(0), "Alias for `qvn.core.qvListEnum.all`, no flags specified.")
      .value("recursive", ListFlag(0x1), "Returns the nodes recursively.")
      .value("absolute", ListFlag(0x2), "Returns absolute paths.")
      .value("leavesonly", ListFlag(0x4),
             "Returns only nodes that are leaves, which means the they are at\nthe outermost level of the tree.")
      .value("leafsonly", ListFlag(0x4), "Alias for qvn.core.qvListEnum.leavesonly, deprecated.")
      .value("settingsonly", ListFlag(0x8), "Returns only nodes which are marked as setting.")
      .value("streamingonly", ListFlag(0x10), "Returns only streaming nodes.")
      .value("subscribedonly", ListFlag(0x20), "Returns only subscribed nodes.")
      .value("basechannel", ListFlag(0x40), "Returns only one instance of a node in case of multiple\nchannels.")
      .value("getonly", ListFlag(0x80), "Returns only only nodes which can be used with the get command.")
      .value("excludestreaming", ListFlag(0x100000), "Excludes streaming nodes.")
      .value("excludevectors", ListFlag(0x1000000), "Excludes vector nodes.");
}

}  // namespace qvn::python
