/*
 * Offers the Korl compiler to Python as one function that stays interruptible while it compiles.
 * The binding first turns its Python arguments into C++ strings (options as text, keyword
 * arguments as JSON) while it holds the interpreter lock, then compiles without the lock, and
 * takes the lock back to build the result tuple. Python objects must therefore be touched only
 * before or after compileWithoutLock, never inside it. A tracing span covers the whole call from
 * the moment its attributes are ready.
 */
#include "python/py_compile_korl.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "api/compile_korl.hpp"
#include "foundation/threading/interruption.hpp"
#include "python/call_spans.hpp"
#include "python/session_holder.hpp"
#include "python/typed_objects.hpp"

namespace py = pybind11;

namespace qvn::python {
namespace {

// How often the waiting caller runs the signal handlers.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};
// How long a stopped compilation is given to end before it is left to end
// on its own thread.
constexpr std::chrono::milliseconds kStopGrace{100};

// One text of options: a string as it is, else every item followed by "\n".
// NumPy arrays of strings are iterated although they convert to a string.
std::string optionsText(const py::handle& options) {
  // A zero-dimensional value does not count as an array: a NumPy string scalar has `ndim` 0 and is
  // a str, so it is taken whole below and not split into characters.
  const bool array = py::hasattr(options, "ndim") && options.attr("ndim").cast<long>() != 0;
  if (!array && (py::isinstance<py::str>(options) || py::isinstance<py::bytes>(options))) {
    return options.cast<std::string>();
  }
  std::string text;
  // The items "a" and "b" give "a\nb\n", and an empty iterable gives an empty text. An item that
  // is no string makes the cast throw before anything is compiled.
  for (const py::handle item : options) {
    text += item.cast<std::string>();
    text += '\n';
  }
  return text;
}

// The compilation runs on its own thread; the caller waits without the
// interpreter lock and runs the signal handlers between slices, so Ctrl-C
// stops the compilation and raises KeyboardInterrupt at once.
std::pair<std::string, std::string> compileWithoutLock(const std::string& code,
                                                        const std::string& devtype,
                                                        const std::string& options,
                                                        std::uint64_t index,
                                                        const std::string& keywords) {
  // Declared first so that it is destroyed last: the compilation and the signal handling end
  // before the interpreter lock is taken back. Until then no Python object may be used, which is
  // why the parameters are plain C++ values.
  InterpreterLockReleased release;
  SignalsEndWaits signals;
  KorlCompilation compilation(code, devtype, options, index, keywords);
  try {
    while (!compilation.waitFor(kSignalCheckInterval)) threading::checkInterruption();
  } catch (const threading::InterruptedException&) {
    // Asks the compilation to stop, then waits at most 100 ms for it. The result of that wait is
    // ignored, since the interruption is passed on either way.
    compilation.cancel();
    compilation.waitFor(kStopGrace);
    throw;
  }
  return compilation.result();
}

CompiledImage compileKorlBinding(const std::string& code, const std::string& devtype,
                                 const OptionList& optionsArgument, std::uint64_t index,
                                 const py::kwargs& kwargs) {
  const py::object& options = optionsArgument;
  // Made for the span's attributes only; the compiler gets the text from optionsText instead.
  const std::string optionsShown = py::str(options).cast<std::string>();
  const std::string kwargsShown = py::str(py::handle(kwargs)).cast<std::string>();
  const tracing::python::CallAttributes attributes = {
      {"compileKorl.korlCode.sizeBytes", static_cast<std::int64_t>(code.size())},
      {"compileKorl.device.type", devtype},
      {"compileKorl.device.awgCore", static_cast<std::int64_t>(index)},
      {"compileKorl.options", optionsShown},
      {"compileKorl.kwargs", kwargsShown},
  };
  const CallSpan span = tracing::python::startCallSpan("qvn.core", "compile_korl()", attributes);
  const std::string text = optionsText(options);
  const py::module_ json = py::module_::import("json");
  // Values that JSON cannot express raise Python's own error here, before the compilation starts.
  // Without keyword arguments the text is "{}".
  const std::string keywords = json.attr("dumps")(kwargs).cast<std::string>();
  const std::pair<std::string, std::string> compiled =
      compileWithoutLock(code, devtype, text, index, keywords);
  // The second text of the result is JSON and becomes the dict of the returned tuple. The image
  // goes back as bytes because it is binary data that must not be decoded.
  py::object extra = json.attr("loads")(py::str(compiled.second));
  return py::make_tuple(py::bytes(compiled.first), std::move(extra));
}

}  // namespace

void addCompileKorl(py::module_& module) {
  module.def("compile_korl", &compileKorlBinding, py::arg("code"), py::arg("devtype"),
             py::arg("options") = "", py::arg("index") = 0,
             "Compiles a Korl sequencer program for one AWG core of a device type, without a "
             "connection.\n\n"
             "code: the program text. devtype: the device model, such as 'PLXLI'. options: the "
             "device's installed options as one text separated by line feeds, or an iterable of "
             "option names. index: the AWG core. Keyword arguments (sent as one JSON object): "
             "sequencer ('qa', 'sg' or 'auto'; mandatory for the WMBQC device type), samplerate "
             "(a float in Sa/s; mandatory for, and only respected for, NORAX devices; should "
             "match the device's sample clock frequency node), filename (the name of the "
             "embedded ELF file), wavepath (the waveform folder; defaults to the folder the "
             "Orvion user interface and the AWG module use), waveforms (';'-separated CSV "
             "waveform files in it; defaults to all CSV files in wavepath).\n\n"
             "Returns the tuple (ELF image as bytes, dict with the compiler 'messages' and "
             "'maxelfsize' in bytes). Raises InvalidArgumentError for a bad keyword argument, "
             "CoreError when the program does not compile, KeyboardInterrupt on Ctrl-C. Other "
             "threads run meanwhile.");
}

}  // namespace qvn::python
