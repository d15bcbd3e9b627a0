/*
 * Builds the Python exception classes of the errors submodule and turns C++ library exceptions
 * into them. Creation runs once and fills errorClasses; each call of addErrorsSubmodule then
 * publishes the same classes in its parent's submodule. When a bound function throws, translate
 * picks a class by exception type or error code, and raiseAs sets the Python error with the
 * arguments (message, code). The __str__ and code members of the classes read those two arguments
 * back by position, so both sides must agree on the order.
 */
#include "python/errors_module.hpp"

#include <Python.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/result_code.hpp"
#include "foundation/threading/interruption.hpp"

namespace qvn::python {

namespace py = pybind11;

namespace {

// The values index both errorClassEntries() and errorClasses, so the table must keep this order.
// kCoreError has to stay first: the other classes use it as a base and are made in ascending
// order.
enum ErrorClass {
  kCoreError,
  kTimeoutError,
  kConnectionError,
  kReadOnlyError,
  kWriteOnlyError,
  kNotFoundError,
  kDeviceInUseError,
  kDeviceNotFoundError,
  kInvalidArgumentError,
  kInvalidKeywordError,
  kDeviceInterfaceError,
  kSampleLossError,
  kErrorClassCount
};

struct ErrorClassEntry {
  const char* name;
  const char* doc;
  PyObject* builtinBase;  // besides CoreError; null for none
};

// The table is local to the function so that the PyExc_ pointers are read at the first call and
// not during static initialisation.
const std::array<ErrorClassEntry, kErrorClassCount>& errorClassEntries() {
  static const std::array<ErrorClassEntry, kErrorClassCount> entries{{
      {"CoreError", "Base error class for all qvn.core exceptions.", nullptr},
      {"TimeoutError", "Timeout expired.", PyExc_TimeoutError},
      {"ConnectionError", "Connection error.", PyExc_ConnectionError},
      {"ReadOnlyError", "Attempted to write to a read-only node.", nullptr},
      {"WriteOnlyError", "Attempted to get a write-only node.", nullptr},
      {"NotFoundError", "Value or node not found.", nullptr},
      {"DeviceInUseError", "Device is already in use.", nullptr},
      {"DeviceNotFoundError", "Device not found.", nullptr},
      {"InvalidArgumentError", "Invalid argument received.", nullptr},
      {"InvalidKeywordError", "Unknown keyword.", nullptr},
      {"DeviceInterfaceError", "Device does not support the specified interface.", nullptr},
      {"SampleLossError", "Sample loss found.", PyExc_EOFError},
  }};
  return entries;
}

// Process-wide and never released: translated exceptions may outlive any
// module object.
std::array<PyObject*, kErrorClassCount> errorClasses{};
std::once_flag classesMade;

// args[index], or null with the error cleared when args has no such element.
py::object argument(py::handle self, std::size_t index) {
  try {
    py::tuple args = self.attr("args");
    if (args.size() > index) {
      return args[index];
    }
  } catch (py::error_already_set&) {
  }
  return py::object();
}

// Makes one class and stores it in errorClasses. For any class but kCoreError,
// errorClasses[kCoreError] must be filled already.
void makeErrorClass(py::module_& errors, ErrorClass which) {
  const ErrorClassEntry& entry = errorClassEntries()[which];
  std::string qualified = py::str(errors.attr("__name__")).cast<std::string>() + "." + entry.name;
  py::object bases;
  if (which == kCoreError) {
    bases = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  } else if (entry.builtinBase != nullptr) {
    // With two bases, a handler for Python's own TimeoutError catches the library's timeout, and
    // so does one for CoreError.
    bases = py::make_tuple(py::handle(entry.builtinBase), py::handle(errorClasses[kCoreError]));
  } else {
    bases = py::reinterpret_borrow<py::object>(errorClasses[kCoreError]);
  }
  PyObject* made = PyErr_NewExceptionWithDoc(qualified.c_str(), entry.doc, bases.ptr(), nullptr);
  if (made == nullptr) {
    PyErr_Clear();
    // The Python error is cleared first because import_error sets its own when it reaches the
    // interpreter.
    throw py::import_error(std::string("Error creating exception \"") + entry.name + "\"");
  }
  py::handle cls(made);
  // Set on every class, since the inherited __str__ would show both arguments, not the message
  // alone. is_method makes the function bind self when it is looked up on an instance.
  cls.attr("__str__") = py::cpp_function(
      [](py::handle self) -> py::str {
        py::object first = argument(self, 0);
        if (!first) {
          return py::str("");
        }
        PyObject* text = PyObject_Str(first.ptr());
        if (text == nullptr) {
          // A message object whose own conversion fails gives an empty text, so that printing an
          // error does not raise another.
          PyErr_Clear();
          return py::str("");
        }
        return py::reinterpret_steal<py::str>(text);
      },
      py::name("__str__"), py::is_method(cls));
  py::cpp_function getter([](py::handle self) -> py::object {
    py::object code = argument(self, 1);
    // An exception raised from Python code with fewer than two arguments has None as its code.
    return code ? code : py::none();
  });
  cls.attr("code") = py::module_::import("builtins")
                         .attr("property")(getter, py::none(), py::none(), "Error code.\n\n:rtype: int");
  // The reference from PyErr_NewExceptionWithDoc is handed over to the array here.
  errorClasses[which] = made;
}

// Several codes may share a class: 0x800D and 0x8017 both give kTimeoutError. A code that is not
// listed falls back to kCoreError, and the number stays readable through the code property.
ErrorClass classOfCode(QVResult_enum code) {
  switch (code) {
    case 0x4003: return kNotFoundError;
    case 0x4005: return kInvalidKeywordError;
    case 0x800C: return kConnectionError;
    case 0x800D: return kTimeoutError;
    case 0x8013: return kReadOnlyError;
    case 0x8014: return kDeviceNotFoundError;
    case 0x8015: return kDeviceInUseError;
    case 0x8016: return kDeviceInterfaceError;
    case 0x8017: return kTimeoutError;
    case 0x801B: return kDeviceNotFoundError;
    case 0x801C: return kInvalidArgumentError;
    case 0x801D: return kConnectionError;
    case 0x801F: return kInvalidArgumentError;
    case 0x8020: return kWriteOnlyError;
    case 0x8021: return kSampleLossError;
    default: return kCoreError;
  }
}

// Leaves a Python error pending and returns normally, as pybind11 expects of a translator.
void raiseAs(ErrorClass which, const Exception& error) {
  const char* text = error.what();
  py::object message = py::none();
  if (*text != '\0') {
    // Server and file texts need not be UTF-8: a bad byte must not hide the error.
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (decoded == nullptr) {
      return;  // the decoding error stays pending
    }
    message = py::reinterpret_steal<py::object>(decoded);
  }
  // Python spreads a tuple given to PyErr_SetObject over the constructor's arguments, so the
  // message becomes args[0] and the code args[1].
  py::tuple args = py::make_tuple(message, static_cast<long>(error.errorCode()));
  PyErr_SetObject(errorClasses[which], args.ptr());
}

// An exception that matches no handler here leaves the function again, and pybind11 offers it to
// the next translator.
void translate(std::exception_ptr pending) {
  if (!pending) {
    return;
  }
  try {
    std::rethrow_exception(pending);
  } catch (const threading::InterruptedException&) {
    // The signal handler's exception is pending already.
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  } catch (const QVTimeoutException& error) {
    // Caught ahead of the general handler, so a timeout becomes TimeoutError whatever code it
    // carries.
    raiseAs(kTimeoutError, error);
  } catch (const Exception& error) {
    raiseAs(classOfCode(error.errorCode()), error);
  }
}

}  // namespace

void addErrorsSubmodule(py::module_& parent, bool moduleLocal) {
  std::string name = py::str(parent.attr("__name__")).cast<std::string>() + ".errors";
  // Also enters the module in sys.modules, which lets Python import it by its dotted name. The
  // reference returned is borrowed, hence reinterpret_borrow below.
  PyObject* added = PyImport_AddModule(name.c_str());
  if (added == nullptr) {
    throw py::error_already_set();
  }
  py::module_ errors = py::reinterpret_borrow<py::module_>(added);
  errors.doc() = "qvn.core exception classes.";
  parent.attr("errors") = errors;
  // If making a class throws, the flag stays unset and the next call starts over. The classes keep
  // the module name of the first parent.
  std::call_once(classesMade, [&errors, moduleLocal] {
    for (int which = 0; which < kErrorClassCount; ++which) {
      makeErrorClass(errors, static_cast<ErrorClass>(which));
    }
    if (moduleLocal) {
      py::register_local_exception_translator(&translate);
    } else {
      py::register_exception_translator(&translate);
    }
  });
  // Outside the call_once because each further parent has an errors module of its own to fill.
  for (int which = 0; which < kErrorClassCount; ++which) {
    errors.attr(errorClassEntries()[which].name) = py::handle(errorClasses[which]);
  }
}

}  // namespace qvn::python
